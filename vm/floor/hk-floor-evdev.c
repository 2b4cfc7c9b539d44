/* The evdev floor of the key chain on the test device: the least a reader
 * of a key device does. Takes the device for itself (EVIOCGRAB), prints
 * "ready", then one line per key event as it is read: the CLOCK_MONOTONIC
 * time in seconds, the key code and the value.
 *
 *   hk-floor-evdev /dev/input/eventN */
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: hk-floor-evdev /dev/input/eventN\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, EVIOCGRAB, 1) != 0) {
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
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (size_t i = 0; i < (size_t)n / sizeof events[0]; i++) {
            if (events[i].type == EV_KEY)
                printf("%lld.%09ld %u %d\n", (long long)now.tv_sec, now.tv_nsec, events[i].code,
                       events[i].value);
        }
    }
}
