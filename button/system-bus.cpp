#include "system-bus.h"

#include "glib-ptr.h"

#include <atomic>

namespace hk
{

namespace
{

std::atomic<GDBusConnection *> kept_bus{nullptr};
std::atomic<SystemBusClosedFunc> closed_func{nullptr};
gulong closed_handler = 0; // written by the thread that kept the connection

void bus_closed_cb(GDBusConnection *, gboolean, GError *, gpointer)
{
    SystemBusClosedFunc closed = closed_func.load();
    if (closed)
        closed();
}

} // namespace

void system_bus_keep_at_start(SystemBusClosedFunc closed)
{
    closed_func.store(closed);
    ErrorHolder error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    system_bus_keep(bus.get());
}

void system_bus_keep(GDBusConnection *connection)
{
    if (!connection || kept_bus.load() != nullptr)
        return;
    g_object_ref(connection);
    GDBusConnection *none = nullptr;
    if (!kept_bus.compare_exchange_strong(none, connection)) {
        g_object_unref(connection);
        return;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(bus_closed_cb), nullptr);
    // Closed before the handler was there: its signal may have gone by.
    if (g_dbus_connection_is_closed(connection))
        bus_closed_cb(connection, TRUE, nullptr, nullptr);
}

void system_bus_release()
{
    GDBusConnection *connection = kept_bus.exchange(nullptr);
    if (!connection)
        return;
    g_signal_handler_disconnect(connection, closed_handler);
    closed_handler = 0;
    g_object_unref(connection);
}

} // namespace hk
