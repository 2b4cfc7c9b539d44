#include "system-bus.h"

#include "glib-ptr.h"

#include <algorithm>
#include <atomic>

namespace hk
{

namespace
{

std::atomic<gint64> stop_time{0};

GCancellable *make_stop_cancellable()
{
    // Lives as long as the process: requests on any thread may hold it up
    // to the exit.
    return g_cancellable_new();
}

} // namespace

GCancellable *stop_cancellable()
{
    static GCancellable *const cancellable = make_stop_cancellable();
    return cancellable;
}

void begin_stop()
{
    gint64 none = 0;
    if (stop_time.compare_exchange_strong(none, g_get_monotonic_time()))
        g_cancellable_cancel(stop_cancellable());
}

gint64 stop_began_at()
{
    return stop_time.load();
}

BusAnswer ask_bus(GDBusConnection *bus, int timeout_ms, GCancellable *cancellable, GError **error)
{
    ErrorHolder failure;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, failure.out()));
    if (reply)
        return BusAnswer::Answered;
    // An error from the bus, or from a peer in its name, is an answer too:
    // the bus read the message.
    if (g_dbus_error_is_remote_error(failure.get()))
        return BusAnswer::Answered;
    bool silent = g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (error)
        *error = failure.release();
    return silent ? BusAnswer::Silent : BusAnswer::Failed;
}

BusAnswer wait_for_bus(GDBusConnection *bus, gint64 until, GCancellable *cancellable,
                       GError **error)
{
    for (;;) {
        const gint64 left = until - g_get_monotonic_time();
        if (left <= 0)
            return BusAnswer::Silent;
        const int try_ms = int(std::min<gint64>(left / 1000 + 1, bus_answer_try_ms));
        const BusAnswer answer = ask_bus(bus, try_ms, cancellable, error);
        if (answer != BusAnswer::Silent)
            return answer;
        if (error)
            g_clear_error(error);
    }
}

} // namespace hk
