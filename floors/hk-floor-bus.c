/* The bus floor of the key chain on the test device: one signal and one
 * method call between two minimal GDBus processes on the system bus, as the
 * publisher's event and the daemon's buzzer request go.
 *
 *   hk-floor-bus serve   owns com.quelt.Bench.Floor; for each line on its
 *                        input it broadcasts the signal Event, and when the
 *                        client's Ping comes it prints the time from just
 *                        before the signal to the call, in ms
 *   hk-floor-bus client  on each Event, calls Ping and waits for the reply
 *   hk-floor-bus listen  prints the CLOCK_MONOTONIC time, in seconds, of
 *                        each button event of com.quelt.EventBus1 as it
 *                        comes: where the key chain's time goes
 *
 * Each prints "ready" once it is in place. */
#include "floor-bus.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NAME "com.quelt.Bench.Floor"
#define PATH "/com/quelt/Bench/Floor"

static gint64 sent_at;

static void ping_cb(GDBusConnection *connection, const gchar *sender, const gchar *path,
                    const gchar *interface, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)method, (void)parameters,
        (void)data;
    gint64 now = g_get_monotonic_time();
    printf("%.3f\n", (now - sent_at) / 1000.0);
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static gboolean line_cb(GIOChannel *channel, GIOCondition condition, gpointer data)
{
    GDBusConnection *connection = data;
    gchar *line = NULL;
    if ((condition & G_IO_IN) == 0 ||
        g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL)
        exit(0);
    g_free(line);
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&values, "{ss}", "button", "1");
    g_variant_builder_add(&values, "{ss}", "pressed", "0");
    sent_at = g_get_monotonic_time();
    g_dbus_connection_emit_signal(connection, NULL, PATH, NAME, "Event",
                                  g_variant_new("(a{ss})", &values), NULL);
    g_dbus_connection_flush_sync(connection, NULL, NULL);
    return G_SOURCE_CONTINUE;
}

static int serve(GDBusConnection *connection)
{
    static const char xml[] = "<node><interface name='" NAME "'><method name='Ping'/>"
                              "</interface></node>";
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, NULL);
    static const GDBusInterfaceVTable vtable = {ping_cb, NULL, NULL, {0}};
    g_dbus_connection_register_object(connection, PATH, node->interfaces[0], &vtable, NULL, NULL,
                                      NULL);
    GVariant *reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", NAME, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1)
        return 1;
    GIOChannel *in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, line_cb, connection);
    return floor_run();
}

static void event_cb(GDBusConnection *connection, const gchar *sender, const gchar *path,
                     const gchar *interface, const gchar *signal, GVariant *parameters,
                     gpointer data)
{
    (void)sender, (void)path, (void)interface, (void)signal, (void)parameters, (void)data;
    GVariant *reply = g_dbus_connection_call_sync(connection, NAME, PATH, NAME, "Ping", NULL, NULL,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    if (reply)
        g_variant_unref(reply);
}

static int client(GDBusConnection *connection)
{
    floor_subscribe(connection, NAME, PATH, event_cb);
    return floor_run();
}

static void button_event_cb(GDBusConnection *connection, const gchar *sender, const gchar *path,
                            const gchar *interface, const gchar *signal, GVariant *parameters,
                            gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)signal, (void)parameters,
        (void)data;
    printf("%.6f\n", g_get_monotonic_time() / 1e6);
}

static int listen_events(GDBusConnection *connection)
{
    floor_subscribe(connection, FLOOR_EVENT_BUS_NAME, FLOOR_EVENT_BUS_PATH, button_event_cb);
    return floor_run();
}

int main(int argc, char **argv)
{
    /* The listener goes where the button events travel: the device event
     * bus when HALLKEEPER_EVENT_BUS_ADDRESS names it, else the system bus. */
    const char *events = getenv("HALLKEEPER_EVENT_BUS_ADDRESS");
    GDBusConnection *connection = argc == 2 && strcmp(argv[1], "listen") == 0 && events && *events
                                      ? g_dbus_connection_new_for_address_sync(
                                            events,
                                            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                            NULL, NULL, NULL)
                                      : g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    if (!connection || argc != 2)
        return 1;
    if (strcmp(argv[1], "serve") == 0)
        return serve(connection);
    if (strcmp(argv[1], "client") == 0)
        return client(connection);
    if (strcmp(argv[1], "listen") == 0)
        return listen_events(connection);
    return 2;
}
