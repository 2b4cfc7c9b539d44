/* What the floors share: the "ready" line and the key-device read loop of
 * the evdev floors. Plain libc; the bus steps are in floor-bus.h. */
#ifndef HK_FLOOR_H
#define HK_FLOOR_H

#include <linux/input.h>
#include <time.h>

/* Makes stdout line-buffered and prints "ready": the floor is in place. */
void floor_ready(void);

/* The key device of "NAME /dev/input/eventN" (argc, argv), opened and
 * taken for this process alone (EVIOCGRAB): its descriptor, or -1 after a
 * message (2: the usage, 1: the device's error) in *status. */
int floor_open_keys(int argc, char **argv, const char *name, int *status);

/* Called for each key event (EV_KEY) read, with the CLOCK_MONOTONIC time
 * its read returned. */
typedef void (*floor_key_fn)(const struct input_event *event, const struct timespec *read_at,
                             void *data);

/* Reads the key device for good; returns 1 once a read fails. */
int floor_read_keys(int fd, floor_key_fn on_key, void *data);

#endif
