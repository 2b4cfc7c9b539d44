/* The evdev floor of the key chain on the test device: the least a reader
 * of a key device does. Takes the device for itself (EVIOCGRAB), prints
 * "ready", then one line per key event as it is read: the CLOCK_MONOTONIC
 * time in seconds, the key code and the value.
 *
 *   hk-floor-evdev /dev/input/eventN */
#include "floor.h"

#include <stdio.h>

static void print_key(const struct input_event *event, const struct timespec *read_at, void *data)
{
    (void)data;
    printf("%lld.%09ld %u %d\n", (long long)read_at->tv_sec, read_at->tv_nsec, event->code,
           event->value);
}

int main(int argc, char **argv)
{
    int status = 0;
    int fd = floor_open_keys(argc, argv, "hk-floor-evdev", &status);
    if (fd < 0)
        return status;
    floor_ready();
    return floor_read_keys(fd, print_key, NULL);
}
