// The connection to the device event bus; see event-bus.h.
#include "event-bus.h"

#ifndef HK_EVENT_BUS_SOCKET
#error "HK_EVENT_BUS_SOCKET names the event bus socket of the device"
#endif

namespace hk::event_bus
{

// The string belongs to the environment or is a literal, so callers must not free it. The variable
// is read afresh on each call.
const char *address()
{
    const char *from_environment = g_getenv("HALLKEEPER_EVENT_BUS_ADDRESS");
    if (from_environment && *from_environment)
        return from_environment;
    return "unix:path=" HK_EVENT_BUS_SOCKET;
}

hk::GObjectPtr<GDBusConnection> connect(bool exit_on_close, GCancellable *cancellable,
                                        GError **error)
{
    // The message-bus flag makes GIO send the Hello call that gives the connection its unique
    // name. On failure the result is empty and error is set.
    hk::GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error));
    if (connection)
        g_dbus_connection_set_exit_on_close(connection.get(), exit_on_close);
    return connection;
}

hk::GVariantPtr call_driver(GDBusConnection *connection, const char *method, GVariant *parameters,
                            const char *reply_type, GCancellable *cancellable, GError **error)
{
    // kDriver serves as both bus name and interface. A floating parameters value is consumed, -1
    // selects the default timeout, and a reply not of reply_type counts as an error.
    return hk::GVariantPtr(g_dbus_connection_call_sync(
        connection, kDriver, "/org/freedesktop/DBus", kDriver, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error));
}

} // namespace hk::event_bus
