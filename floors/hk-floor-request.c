/* The request floor of the key chain on the test device: a minimal evdev
 * reader that, on each key-up, makes the request the daemon makes (a fresh
 * buzzer proxy with G_DBUS_PROXY_FLAGS_NONE, then SetAlarm(false)), on one
 * system-bus connection kept for its life. Takes the device for itself
 * (EVIOCGRAB), prints "ready", then for each key-up one line: "done" and
 * the CLOCK_MONOTONIC time, in seconds, when the call returned ("failed"
 * when it did not).
 *
 *   hk-floor-request /dev/input/eventN */
#include "floor.h"

#include <gio/gio.h>
#include <stdio.h>

static gboolean set_alarm(GDBusConnection *connection)
{
    GDBusProxy *proxy =
        g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, NULL, "com.quelt.NVR.Buzzer",
                              "/com/quelt/NVR/Buzzer", "com.quelt.NVR.Buzzer", NULL, NULL);
    if (!proxy)
        return FALSE;
    GVariant *reply = g_dbus_proxy_call_sync(proxy, "SetAlarm", g_variant_new("(b)", FALSE),
                                             G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    g_object_unref(proxy);
    if (!reply)
        return FALSE;
    g_variant_unref(reply);
    return TRUE;
}

static void key_cb(const struct input_event *event, const struct timespec *read_at, void *data)
{
    (void)read_at;
    if (event->value != 0)
        return;
    gboolean ok = set_alarm(data);
    printf("%s %.6f\n", ok ? "done" : "failed", g_get_monotonic_time() / 1e6);
}

int main(int argc, char **argv)
{
    int status = 0;
    int fd = floor_open_keys(argc, argv, "hk-floor-request", &status);
    if (fd < 0)
        return status;
    GError *error = NULL;
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!connection) {
        fprintf(stderr, "hk-floor-request: no system bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    floor_ready();
    return floor_read_keys(fd, key_cb, connection);
}
