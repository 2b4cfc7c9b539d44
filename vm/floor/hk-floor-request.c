/* The request floor of the key chain on the test device: a minimal evdev
 * reader that, on each key-up, makes the request the daemon makes (a fresh
 * buzzer proxy with G_DBUS_PROXY_FLAGS_NONE, then SetAlarm(false)), on one
 * system-bus connection kept for its life. Takes the device for itself
 * (EVIOCGRAB), prints "ready", then for each key-up one line: "done" and
 * the CLOCK_MONOTONIC time, in seconds, when the call returned ("failed"
 * when it did not).
 *
 *   hk-floor-request /dev/input/eventN */
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: hk-floor-request /dev/input/eventN\n");
        return 2;
    }
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (!connection || fd < 0 || ioctl(fd, EVIOCGRAB, 1) != 0) {
        perror(argv[1]);
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
    struct input_event events[16];
    for (;;) {
        ssize_t n = read(fd, events, sizeof events);
        if (n <= 0)
            return 1;
        for (size_t i = 0; i < (size_t)n / sizeof events[0]; i++) {
            if (events[i].type != EV_KEY || events[i].value != 0)
                continue;
            gboolean ok = set_alarm(connection);
            printf("%s %.6f\n", ok ? "done" : "failed", g_get_monotonic_time() / 1e6);
        }
    }
}
