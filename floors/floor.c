/*
 * Grabs an input device and passes its key events to a callback, each with the time its read
 * returned.
 */
#include "floor.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

void floor_ready(void)
{
    /* Buffering is set before the first output; otherwise "ready" could stay in the buffer when
       stdout is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
}

int floor_open_keys(int argc, char **argv, const char *name, int *status)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s /dev/input/eventN\n", name);
        *status = 2;
        return -1;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, EVIOCGRAB, 1) != 0) {
        perror(argv[1]);
        if (fd >= 0)
            close(fd);
        *status = 1;
        return -1;
    }
    return fd;
}

int floor_read_keys(int fd, floor_key_fn on_key, void *data)
{
    struct input_event events[16];
    for (;;) {
        /* One read may return up to 16 events, which then share one read_at. End of file ends the
           loop as an error does. */
        ssize_t n = read(fd, events, sizeof events);
        if (n <= 0)
            return 1;
        struct timespec read_at;
        clock_gettime(CLOCK_MONOTONIC, &read_at);
        for (size_t i = 0; i < (size_t)n / sizeof events[0]; i++) {
            if (events[i].type == EV_KEY)
                on_key(&events[i], &read_at, data);
        }
    }
}
