#include "buzzer-request.h"

#include "buzzer.h"
#include "glib-ptr.h"

#include <cstdint>

namespace hk
{

namespace
{

using BuzzerPtr = GObjectPtr<DbusBuzzer>;

// A fresh buzzer proxy; why it could not be made goes to error.
BuzzerPtr make_buzzer_proxy(ErrorHolder &error)
{
    return BuzzerPtr(dbus_buzzer_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                        BUZZER_BUS_NAME, BUZZER_OBJECT_PATH,
                                                        nullptr, error.out()));
}

// The error, if any, is not read: a buzzer that cannot be reached only
// means no sound.
BuzzerPtr make_buzzer_proxy()
{
    ErrorHolder error;
    return make_buzzer_proxy(error);
}

} // namespace

void buzzer_beep()
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_beep_sync(buzzer.get(), nullptr, error.out());
}

void buzzer_set_alarm(bool enabled)
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), enabled ? TRUE : FALSE, nullptr, error.out());
}

namespace
{

// How often an alarm-off request is tried while the bus gives no answer at
// all before it is sent: each try waits GLib's 25 s call timeout, so the
// request outlasts about 100 s of a bus that another user's connection
// flood keeps busy, and then comes late rather than never.
constexpr int kAlarmOffTries = 4;

// One alarm-off request. False only when nothing was sent: the proxy could
// not be made because the bus did not answer within the call timeout (the
// name's owner was never learned). A call that was sent is never made
// twice, whatever its answer; a buzzer that is absent or fails is no
// reason to try again.
bool try_alarm_off()
{
    ErrorHolder proxy_error;
    BuzzerPtr buzzer = make_buzzer_proxy(proxy_error);
    if (!buzzer)
        return !g_error_matches(proxy_error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), FALSE, nullptr, error.out());
    return true;
}

// The request thread's state; guarded by lock, but for thread, which only
// the queuing and the ending thread touch (never at once: requests are
// queued by the event callbacks, and the end comes once those have
// stopped).
struct AlarmRequests {
    GMutex lock;
    GCond changed;
    uint64_t asked = 0; // requests queued since the start
    uint64_t made = 0;  // of them, the ones made
    bool ending = false;
    GThread *thread = nullptr;
};

AlarmRequests alarm_requests;

// Makes one request on a main context of the thread's own: what the proxy
// leaves queued there when it goes (GDBus's destroy notifications) is run
// before the next. Once the daemon is stopping, a request is tried once.
void make_alarm_off_request(GMainContext *context)
{
    g_main_context_push_thread_default(context);
    for (int tries = 1;; tries++) {
        bool sent = try_alarm_off();
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (sent || tries >= kAlarmOffTries)
            break;
        MutexGuard guard(alarm_requests.lock);
        if (alarm_requests.ending)
            break;
    }
    g_main_context_pop_thread_default(context);
}

gpointer alarm_request_thread(gpointer)
{
    AlarmRequests &r = alarm_requests;
    GMainContext *context = g_main_context_new();
    g_mutex_lock(&r.lock);
    for (;;) {
        while (r.made == r.asked && !r.ending)
            g_cond_wait(&r.changed, &r.lock);
        if (r.made == r.asked)
            break;
        g_mutex_unlock(&r.lock);
        make_alarm_off_request(context);
        g_mutex_lock(&r.lock);
        r.made++;
        g_cond_broadcast(&r.changed);
    }
    g_mutex_unlock(&r.lock);
    g_main_context_unref(context);
    return nullptr;
}

} // namespace

void queue_alarm_off()
{
    AlarmRequests &r = alarm_requests;
    if (!r.thread) {
        ErrorHolder error;
        r.thread = g_thread_try_new("AlarmRequests", alarm_request_thread, nullptr, error.out());
        if (!r.thread) {
            buzzer_set_alarm(false);
            return;
        }
    }
    MutexGuard guard(r.lock);
    r.asked++;
    g_cond_broadcast(&r.changed);
}

void wait_for_alarm_requests()
{
    AlarmRequests &r = alarm_requests;
    MutexGuard guard(r.lock);
    const uint64_t target = r.asked;
    while (r.made < target)
        g_cond_wait(&r.changed, &r.lock);
}

void end_alarm_requests()
{
    AlarmRequests &r = alarm_requests;
    if (!r.thread)
        return;
    {
        MutexGuard guard(r.lock);
        r.ending = true;
        g_cond_broadcast(&r.changed);
    }
    g_thread_join(r.thread);
    r.thread = nullptr;
    MutexGuard guard(r.lock);
    r.ending = false;
}

} // namespace hk
