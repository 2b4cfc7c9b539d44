/*
 * Subscribes a callback to a bus signal and confirms the subscription with a round trip, then
 * keeps the process in the default main loop.
 */
#include "floor-bus.h"

#include "floor.h"

void floor_subscribe(GDBusConnection *connection, const char *name, const char *path,
                     GDBusSignalCallback on_event)
{
    g_dbus_connection_signal_subscribe(connection, name, name, "Event", path, NULL,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_event, NULL, NULL);
    /* The bus handles one connection's messages in order, so any answer to GetId shows that the
       earlier match request was processed. */
    GVariant *reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    if (reply)
        g_variant_unref(reply);
}

int floor_run(void)
{
    floor_ready();
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
