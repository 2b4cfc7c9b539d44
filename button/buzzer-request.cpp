#include "buzzer-request.h"

#include "buzzer.h"
#include "glib-ptr.h"
#include "system-bus.h"

#include <cstdint>
#include <utility>

namespace hk
{

namespace
{

using BuzzerPtr = GObjectPtr<DbusBuzzer>;

// A fresh buzzer proxy, made once the bus answers (make_once_bus_answers).
// The error of a proxy that could not be made is not read: a buzzer that
// cannot be reached only means no sound.
BuzzerPtr make_buzzer_proxy(GDBusConnection *bus, const Deadline &until, GCancellable *cancellable,
                            BusAnswer &after)
{
    ErrorHolder error;
    return make_once_bus_answers<BuzzerPtr>(
        bus, until, cancellable, error.out(), after, [cancellable](GError **failure) {
            return BuzzerPtr(dbus_buzzer_proxy_new_for_bus_sync(
                G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, BUZZER_BUS_NAME, BUZZER_OBJECT_PATH,
                cancellable, failure));
        });
}

// A call made before the deadline waits for its answer no later than it,
// and never longer than GLib would.
void bound_calls(DbusBuzzer *buzzer, const Deadline &until)
{
    if (!until.is_never())
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(buzzer), until.left_ms(glib_call_timeout_ms));
}

} // namespace

BusAnswer buzzer_beep(const Deadline &until)
{
    GObjectPtr<GDBusConnection> bus = shared_system_bus();
    BusAnswer answer = BusAnswer::Answered;
    BuzzerPtr buzzer = make_buzzer_proxy(bus.get(), until, stop_cancellable(), answer);
    if (!buzzer || until.passed())
        return answer;
    bound_calls(buzzer.get(), until);
    ErrorHolder error;
    dbus_buzzer_call_beep_sync(buzzer.get(), stop_cancellable(), error.out());
    return answer;
}

void buzzer_set_alarm(bool enabled)
{
    GObjectPtr<GDBusConnection> bus = shared_system_bus();
    BusAnswer answer = BusAnswer::Answered;
    BuzzerPtr buzzer = make_buzzer_proxy(bus.get(), Deadline::never(), stop_cancellable(), answer);
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), enabled ? TRUE : FALSE, stop_cancellable(),
                                    error.out());
}

namespace
{

// What a request under way may still use of the daemon's stop, counted
// from its start: the whole stop is over within a few seconds more.
constexpr gint64 kStopGraceUs = gint64{3} * G_USEC_PER_SEC;

// The request thread's state; guarded by lock, but for thread, which only
// the queuing and the ending thread touch (never at once: requests are
// queued by the event callbacks, and the end comes once those have
// stopped).
//
// Setting the alarm off twice does what doing it once does, so at most one
// request waits behind the one under way, and it stands for every release
// that came since that one began.
struct AlarmRequests {
    GMutex lock;
    GCond changed;
    bool under_way = false; // a request is being made
    bool waiting = false;   // one more request is to be made after it
    bool ending = false;
    // For wait_for_alarm_requests: the releases queued since the start,
    // and how many of them a finished request stands for (those queued
    // before it began), or the stop dropped.
    uint64_t queued = 0;
    uint64_t answered = 0;
    // Ends the request under way when the stop's time is up.
    GObjectPtr<GCancellable> cancellable;
    GThread *thread = nullptr;
};

AlarmRequests alarm_requests;

// Runs what a request left queued on the thread's own context (GDBus's
// destroy notifications of the proxy).
void drain(GMainContext *context)
{
    while (g_main_context_iteration(context, FALSE)) {
    }
}

// Makes one request on a main context of the thread's own. However long
// the bus holds it back, only the stop ends it; a call that went out is
// never made twice, whatever its answer.
void make_alarm_off_request(GDBusConnection *bus, GCancellable *cancellable, GMainContext *context)
{
    g_main_context_push_thread_default(context);
    {
        BusAnswer answer = BusAnswer::Answered;
        BuzzerPtr buzzer = make_buzzer_proxy(bus, Deadline::never(), cancellable, answer);
        if (buzzer) {
            ErrorHolder error;
            dbus_buzzer_call_set_alarm_sync(buzzer.get(), FALSE, cancellable, error.out());
        }
    }
    drain(context);
    g_main_context_pop_thread_default(context);
}

// Holds the process's shared system-bus connection (data) while it runs,
// so that every request, also one made during the stop, finds it open.
gpointer alarm_request_thread(gpointer data)
{
    AlarmRequests &r = alarm_requests;
    GObjectPtr<GDBusConnection> bus(static_cast<GDBusConnection *>(data));
    GMainContext *context = g_main_context_new();
    g_mutex_lock(&r.lock);
    for (;;) {
        while (!r.waiting && !r.ending)
            g_cond_wait(&r.changed, &r.lock);
        // Once the stop has begun, no queued request is started.
        if (r.ending)
            break;
        r.waiting = false;
        r.under_way = true;
        const uint64_t stands_for = r.queued;
        GCancellable *cancellable = r.cancellable.get();
        g_mutex_unlock(&r.lock);
        make_alarm_off_request(bus.get(), cancellable, context);
        g_mutex_lock(&r.lock);
        r.under_way = false;
        r.answered = stands_for;
        g_cond_broadcast(&r.changed);
    }
    r.waiting = false;
    r.answered = r.queued;
    g_cond_broadcast(&r.changed);
    g_mutex_unlock(&r.lock);
    bus.reset();
    drain(context);
    g_main_context_unref(context);
    return nullptr;
}

} // namespace

void queue_alarm_off()
{
    AlarmRequests &r = alarm_requests;
    if (!r.thread) {
        GObjectPtr<GDBusConnection> bus = shared_system_bus();
        if (!bus)
            return;
        ErrorHolder error;
        r.cancellable.reset(g_cancellable_new());
        r.thread = g_thread_try_new("AlarmRequests", alarm_request_thread, bus.get(), error.out());
        if (!r.thread) {
            r.cancellable.reset();
            buzzer_set_alarm(false);
            return;
        }
        // The thread holds it now.
        static_cast<void>(bus.release());
    }
    MutexGuard guard(r.lock);
    r.queued++;
    r.waiting = true;
    g_cond_broadcast(&r.changed);
}

void wait_for_alarm_requests()
{
    AlarmRequests &r = alarm_requests;
    MutexGuard guard(r.lock);
    const uint64_t target = r.queued;
    while (r.answered < target)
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
        const gint64 began = stop_began_at() ? stop_began_at() : g_get_monotonic_time();
        const gint64 deadline = began + kStopGraceUs;
        while (r.under_way && g_cond_wait_until(&r.changed, &r.lock, deadline)) {
        }
        if (r.under_way)
            g_cancellable_cancel(r.cancellable.get());
    }
    g_thread_join(r.thread);
    r.thread = nullptr;
    MutexGuard guard(r.lock);
    r.cancellable.reset();
    r.ending = false;
}

} // namespace hk
