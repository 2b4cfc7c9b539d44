#include "buzzer-request.h"

#include "buzzer.h"
#include "glib-ptr.h"

#include <cstdint>

namespace hk
{

namespace
{

using BuzzerPtr = GObjectPtr<DbusBuzzer>;

// The error, if any, is not read: a buzzer that cannot be reached only
// means no sound.
BuzzerPtr make_buzzer_proxy()
{
    ErrorHolder error;
    return BuzzerPtr(dbus_buzzer_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                        BUZZER_BUS_NAME, BUZZER_OBJECT_PATH,
                                                        nullptr, error.out()));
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
// before the next.
void make_alarm_off_request(GMainContext *context)
{
    g_main_context_push_thread_default(context);
    buzzer_set_alarm(false);
    while (g_main_context_iteration(context, FALSE)) {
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
