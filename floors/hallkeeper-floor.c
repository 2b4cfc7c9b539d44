/* The floor for the benchmarks: the same bus work as the daemon, in the
 * least code GLib allows. An event thread with its own connection and main
 * context receives the button's events; on a press a 2000 ms timer is
 * added to the main loop; on a release that finds the timer pending, the
 * timer is removed and a fresh buzzer proxy makes one SetAlarm call; when
 * the timer fires, a fresh buzzer proxy makes one Beep call. The proxies
 * are made on the process's shared system-bus connection, held from the
 * start so that GLib keeps it between requests. Stops on SIGTERM. */
#include "buzzer.h"
#include "floor-bus.h"

#include <glib-unix.h>
#include <signal.h>
#include <string.h>

static GMainLoop *loop;
static GMutex timer_lock;
static guint timer_id;

static DbusBuzzer *buzzer(void)
{
    return dbus_buzzer_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                              BUZZER_BUS_NAME, BUZZER_OBJECT_PATH, NULL, NULL);
}

static gboolean timer_cb(gpointer data)
{
    (void)data;
    g_mutex_lock(&timer_lock);
    timer_id = 0;
    g_mutex_unlock(&timer_lock);
    DbusBuzzer *proxy = buzzer();
    if (proxy) {
        dbus_buzzer_call_beep_sync(proxy, NULL, NULL);
        g_object_unref(proxy);
    }
    return G_SOURCE_REMOVE;
}

static void event_cb(GDBusConnection *connection, const gchar *sender, const gchar *path,
                     const gchar *interface, const gchar *signal_name, GVariant *parameters,
                     gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)signal_name, (void)data;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{ss})")))
        return;
    GVariant *values = g_variant_get_child_value(parameters, 0);
    const gchar *button = NULL;
    const gchar *pressed = NULL;
    g_variant_lookup(values, "button", "&s", &button);
    g_variant_lookup(values, "pressed", "&s", &pressed);
    if (g_strcmp0(button, "1") == 0 && pressed) {
        gboolean was_pending = FALSE;
        g_mutex_lock(&timer_lock);
        if (strcmp(pressed, "1") == 0) {
            if (!timer_id)
                timer_id = g_timeout_add(2000, timer_cb, NULL);
        } else if (timer_id) {
            g_source_remove(timer_id);
            timer_id = 0;
            was_pending = TRUE;
        }
        g_mutex_unlock(&timer_lock);
        if (was_pending) {
            DbusBuzzer *proxy = buzzer();
            if (proxy) {
                dbus_buzzer_call_set_alarm_sync(proxy, FALSE, NULL, NULL);
                g_object_unref(proxy);
            }
        }
    }
    g_variant_unref(values);
}

static gpointer event_thread(gpointer data)
{
    GMainContext *context = data;
    g_main_context_push_thread_default(context);
    for (;;)
        g_main_context_iteration(context, TRUE);
    return NULL;
}

static gboolean quit_cb(gpointer data)
{
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(void)
{
    GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    if (!shared)
        return 1;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, NULL);
    g_free(address);
    if (!connection)
        return 1;

    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    floor_subscribe(connection, FLOOR_EVENT_BUS_NAME, FLOOR_EVENT_BUS_PATH, event_cb);
    g_main_context_pop_thread_default(context);
    g_thread_unref(g_thread_new("floor-events", event_thread, context));

    loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, quit_cb, NULL);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(shared);
    return 0;
}
