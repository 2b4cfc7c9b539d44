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

GObjectPtr<GDBusConnection> shared_system_bus(GError **error)
{
    return GObjectPtr<GDBusConnection>(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, stop_cancellable(), error));
}

int Deadline::left_ms(int cap_ms) const
{
    if (is_never())
        return cap_ms;
    const gint64 left = (at_ - g_get_monotonic_time() + 999) / 1000;
    return int(std::clamp<gint64>(left, 1, cap_ms));
}

bool bus_timed_out(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

BusAnswer wait_for_bus(GDBusConnection *bus, const Deadline &deadline, GCancellable *cancellable,
                       GError **error)
{
    if (deadline.passed())
        return BusAnswer::Silent;
    ErrorHolder failure;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, deadline.left_ms(G_MAXINT), cancellable,
        failure.out()));
    // An error from the bus, or from a peer in its name, is an answer too:
    // the bus read the message.
    if (reply || g_dbus_error_is_remote_error(failure.get()))
        return BusAnswer::Answered;
    const bool silent = bus_timed_out(failure.get());
    if (error)
        *error = failure.release();
    return silent ? BusAnswer::Silent : BusAnswer::Failed;
}

} // namespace hk
