/* The floor of software PWM timing: a minimal loop toggling one line with
 * GPIO_V2_LINE_SET_VALUES_IOCTL on absolute CLOCK_MONOTONIC deadlines
 * (clock_nanosleep TIMER_ABSTIME), high at the start of each period. Like
 * korvane's generator it sets its timer slack to 1 ns (the default 50 µs would
 * be added to every wake-up) and, when it finds itself more than a period
 * behind, starts the next period from now instead of catching up.
 *
 *   pwm_floor CHIP LINE FREQUENCY_HZ DUTY_PERCENT DURATION_MS
 *
 * Requests LINE of CHIP as an output (low), generates for DURATION_MS, then
 * leaves the line low and prints the CPU time it used (user+system, ns). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static int64_t ts_ns(const struct timespec* ts) { return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec; }

static struct timespec ns_ts(int64_t ns) {
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    return ts;
}

static void sleep_until(int64_t deadline) {
    struct timespec ts = ns_ts(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

static void set_level(int fd, int high) {
    struct gpio_v2_line_values v = {.bits = (uint64_t)high, .mask = 1};
    if (ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0) {
        perror("GPIO_V2_LINE_SET_VALUES_IOCTL");
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s CHIP LINE FREQUENCY_HZ DUTY_PERCENT DURATION_MS\n", argv[0]);
        return 2;
    }
    unsigned line = (unsigned)atoi(argv[2]);
    double freq = atof(argv[3]), duty = atof(argv[4]);
    int64_t duration = (int64_t)atol(argv[5]) * 1000000;
    if (freq <= 0 || duty <= 0 || duty >= 100) return 2;
    int64_t period = (int64_t)(1e9 / freq);
    int64_t pulse = (int64_t)(period * duty / 100);

    int chip = open(argv[1], O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        perror(argv[1]);
        return 1;
    }
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = line;
    req.num_lines = 1;
    strcpy(req.consumer, "pwm-floor");
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
        perror("GPIO_V2_GET_LINE_IOCTL");
        return 1;
    }
    int fd = req.fd;

    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t t = ts_ns(&now), end = t + duration;
    while (t < end) {
        set_level(fd, 1);
        sleep_until(t + pulse);
        set_level(fd, 0);
        sleep_until(t + period);
        t += period;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ts_ns(&now) - t > period) t = ts_ns(&now);
    }
    struct timespec cpu;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    printf("%lld\n", (long long)ts_ns(&cpu));
    close(fd);
    close(chip);
    return 0;
}
