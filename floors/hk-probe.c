/* A timing probe for the daemon on the test device, loaded with
 * LD_PRELOAD through a drop-in of the measuring run only. The daemon's
 * button callback compares each event's "pressed" value with "1" first,
 * on the event consumer's thread ("HallKeeper"): this g_strcmp0 stands in
 * for GLib's (same result for every call) and, for those calls alone,
 * appends "<CLOCK_MONOTONIC seconds> <value>" to HK_PROBE_FILE (one
 * write(2) a line, O_APPEND). Nothing goes through the daemon's log.
 *
 * Built beside the floors (floors/meson.build); no GLib needed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int g_strcmp0(const char *str1, const char *str2);

static int probe_fd = -1;

__attribute__((constructor)) static void probe_open(void)
{
    const char *path = getenv("HK_PROBE_FILE");
    if (path)
        probe_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void probe_stamp(const char *value)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char name[17] = "";
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || strcmp(name, "HallKeeper") != 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%lld.%09ld %s\n", (long long)now.tv_sec, now.tv_nsec,
                     value ? value : "(null)");
    if (n > 0 && (size_t)n < sizeof line && write(probe_fd, line, (size_t)n) < 0)
        probe_fd = -1;
}

int g_strcmp0(const char *str1, const char *str2)
{
    /* The callback's comparison: the value of "pressed" ("1", "0", or none)
     * against "1". */
    if (probe_fd >= 0 && str2 && str2[0] == '1' && str2[1] == '\0' &&
        (!str1 || (str1[0] != '\0' && str1[1] == '\0')))
        probe_stamp(str1);
    if (!str1)
        return -(str1 != str2);
    if (!str2)
        return str1 != str2;
    return strcmp(str1, str2);
}
