#include "buzzer-request.h"

#include "buzzer.h"
#include "glib-ptr.h"
#include "system-bus.h"

#include <cstdint>

namespace hk
{

namespace
{

using BuzzerPtr = GObjectPtr<DbusBuzzer>;

// A fresh buzzer proxy; why it could not be made goes to error.
BuzzerPtr make_buzzer_proxy(ErrorHolder &error, GCancellable *cancellable)
{
    return BuzzerPtr(dbus_buzzer_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                        BUZZER_BUS_NAME, BUZZER_OBJECT_PATH,
                                                        cancellable, error.out()));
}

// The error, if any, is not read: a buzzer that cannot be reached only
// means no sound. The request gives up once the daemon is stopping.
BuzzerPtr make_buzzer_proxy()
{
    ErrorHolder error;
    return make_buzzer_proxy(error, stop_cancellable());
}

} // namespace

void buzzer_beep()
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_beep_sync(buzzer.get(), stop_cancellable(), error.out());
}

void buzzer_set_alarm(bool enabled)
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), enabled ? TRUE : FALSE, stop_cancellable(),
                                    error.out());
}

namespace
{

// Longer than a request to a working bus and buzzer ever takes: a request
// under way for longer waited on a stalled bus or a silent buzzer, and the
// releases that came meanwhile are all answered by one more request.
constexpr gint64 kWaitedUs = G_USEC_PER_SEC;

// What a request under way may still use of the daemon's stop, counted
// from its start: the whole stop is over within a few seconds more.
constexpr gint64 kStopGraceUs = gint64{3} * G_USEC_PER_SEC;

// The request thread's state; guarded by lock, but for thread, which only
// the queuing and the ending thread touch (never at once: requests are
// queued by the event callbacks, and the end comes once those have
// stopped).
struct AlarmRequests {
    GMutex lock;
    GCond changed;
    uint64_t asked = 0; // requests queued since the start
    uint64_t made = 0;  // of them, the ones made or answered by a later one
    bool busy = false;  // a request is under way
    bool ending = false;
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

// One try at the request. False when nothing was sent because the proxy's
// lookups timed out (the bus stalled again), and it is worth trying
// again; true once the call
// went out, or when it cannot be made at all (no buzzer, the connection
// gone, the stop's time up). A call that was sent is never made twice,
// whatever its answer.
bool try_alarm_off(GDBusConnection *bus, GCancellable *cancellable)
{
    // Short round trips first, until the bus answers: the proxy's own
    // lookups wait GLib's 25 s for a bus that is stalled, and the request
    // must go out soon after the bus is back.
    if (wait_for_bus(bus, G_MAXINT64, cancellable) != BusAnswer::Answered)
        return true;
    ErrorHolder proxy_error;
    BuzzerPtr buzzer = make_buzzer_proxy(proxy_error, cancellable);
    if (!buzzer)
        return !g_error_matches(proxy_error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), FALSE, cancellable, error.out());
    return true;
}

// Makes one request on a main context of the thread's own, trying until
// the bus answers: only the stop ends a request that the bus holds back.
void make_alarm_off_request(GDBusConnection *bus, GCancellable *cancellable, GMainContext *context)
{
    g_main_context_push_thread_default(context);
    for (;;) {
        bool done = try_alarm_off(bus, cancellable);
        drain(context);
        if (done)
            break;
    }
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
        while (r.made == r.asked && !r.ending)
            g_cond_wait(&r.changed, &r.lock);
        // Once the stop has begun, no queued request is started.
        if (r.ending)
            break;
        r.busy = true;
        GCancellable *cancellable = r.cancellable.get();
        g_mutex_unlock(&r.lock);
        const gint64 started = g_get_monotonic_time();
        make_alarm_off_request(bus.get(), cancellable, context);
        const bool waited = g_get_monotonic_time() - started > kWaitedUs;
        g_mutex_lock(&r.lock);
        r.busy = false;
        r.made++;
        // Setting the alarm off twice does what doing it once does: after
        // a wait, one request stands for every release that came during it.
        if (waited && r.asked - r.made > 1)
            r.made = r.asked - 1;
        g_cond_broadcast(&r.changed);
    }
    r.made = r.asked;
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
        // The consumer holds the shared connection: this is a reference to
        // it, not a connection of its own.
        ErrorHolder error;
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, stop_cancellable(), error.out());
        if (!bus)
            return;
        r.cancellable.reset(g_cancellable_new());
        r.thread = g_thread_try_new("AlarmRequests", alarm_request_thread, bus, error.out());
        if (!r.thread) {
            g_object_unref(bus);
            r.cancellable.reset();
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
        const gint64 began = stop_began_at() ? stop_began_at() : g_get_monotonic_time();
        const gint64 deadline = began + kStopGraceUs;
        while (r.busy && g_cond_wait_until(&r.changed, &r.lock, deadline)) {
        }
        if (r.busy)
            g_cancellable_cancel(r.cancellable.get());
    }
    g_thread_join(r.thread);
    r.thread = nullptr;
    MutexGuard guard(r.lock);
    r.cancellable.reset();
    r.ending = false;
}

} // namespace hk
