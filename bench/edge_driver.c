/* Drives edges on a simulated input line from outside the process under test.
 *
 *   edge_driver SIM_LINE_DIR COUNT INTERVAL_US
 *
 * Writes COUNT times to SIM_LINE_DIR/pull, alternating "pull-up" and
 * "pull-down" (starting with the opposite of SIM_LINE_DIR/value), one write
 * every INTERVAL_US on absolute CLOCK_MONOTONIC deadlines. Each write is one
 * edge. Then waits 100 ms more before it ends, so that its exit (and the
 * wake-up of whoever waits for it) does not fall on the last edge's handling.
 * Prints the number of writes made. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SIM_LINE_DIR COUNT INTERVAL_US\n", argv[0]);
        return 2;
    }
    char path[512];
    long count = atol(argv[2]);
    long interval_ns = atol(argv[3]) * 1000;

    snprintf(path, sizeof path, "%s/value", argv[1]);
    char buf[8] = {0};
    int vfd = open(path, O_RDONLY);
    if (vfd < 0 || read(vfd, buf, sizeof buf - 1) <= 0) {
        perror(path);
        return 1;
    }
    close(vfd);
    int high = buf[0] == '1';

    snprintf(path, sizeof path, "%s/pull", argv[1]);
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long made = 0;
    for (long i = 0; i < count; ++i) {
        next.tv_nsec += interval_ns;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
        high = !high;
        const char* text = high ? "pull-up" : "pull-down";
        if (pwrite(fd, text, strlen(text), 0) < 0) {
            perror("write pull");
            return 1;
        }
        ++made;
    }
    struct timespec tail = {0, 100000000};
    nanosleep(&tail, NULL);
    printf("%ld\n", made);
    return 0;
}
