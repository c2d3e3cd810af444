/* Floors for the hardware PWM benchmark: the least a program can do to the same
 * sysfs files.
 *
 *   hw_pwm_floor duty CHANNEL_DIR N        N writes of duty_cycle (two values in turn)
 *   hw_pwm_floor read-duty CHANNEL_DIR N   N times: read period, write duty_cycle
 *   hw_pwm_floor setup CHIP_DIR CHANNEL N  N times: export, open the four files,
 *                                          program 1 kHz disabled, close, unexport
 *
 * Prints the nanoseconds per round. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int open_rw(const char *dir, const char *name)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    for (int i = 0; i < 2000; i++) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        usleep(1000);
    }
    perror(path);
    exit(1);
}

static void put(int fd, const char *text)
{
    if (pwrite(fd, text, strlen(text), 0) < 0) {
        perror("write");
        exit(1);
    }
}

static void write_file(const char *dir, const char *name, const char *text)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text, strlen(text)) < 0) {
        perror(path);
        exit(1);
    }
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const char *mode = argv[1];
    long n = atol(argv[argc - 1]);
    long long t0 = now_ns();
    if (strcmp(mode, "duty") == 0 || strcmp(mode, "read-duty") == 0) {
        int read_period = mode[0] == 'r';
        int duty = open_rw(argv[2], "duty_cycle");
        int period = open_rw(argv[2], "period");
        char buf[64];
        t0 = now_ns();
        for (long i = 0; i < n; i++) {
            if (read_period && pread(period, buf, sizeof buf, 0) < 0) {
                perror("read");
                return 1;
            }
            put(duty, i & 1 ? "250000" : "500000");
        }
    } else if (strcmp(mode, "setup") == 0 && argc == 5) {
        char dir[512];
        snprintf(dir, sizeof dir, "%s/pwm%s", argv[2], argv[3]);
        for (long i = 0; i < n; i++) {
            write_file(argv[2], "export", argv[3]);
            int fds[4] = {open_rw(dir, "period"), open_rw(dir, "duty_cycle"), open_rw(dir, "enable"),
                          open_rw(dir, "polarity")};
            put(fds[2], "0");
            put(fds[1], "0");
            put(fds[0], "1000000");
            put(fds[1], "0");
            put(fds[3], "normal");
            put(fds[2], "0");
            for (int k = 0; k < 4; k++)
                close(fds[k]);
            write_file(argv[2], "unexport", argv[3]);
        }
    } else {
        return 2;
    }
    printf("%lld\n", (now_ns() - t0) / n);
    return 0;
}
