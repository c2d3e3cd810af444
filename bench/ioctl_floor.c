/* The floor of one GPIO call: a bare GPIO_V2_LINE_SET_VALUES_IOCTL or
 * GPIO_V2_LINE_GET_VALUES_IOCTL loop on one requested line, nothing else.
 *
 *   ioctl_floor CHIP LINE set|get CALLS [BATCHES]
 *
 * Requests LINE of CHIP (an output driven high for "set", an input for
 * "get"), then times BATCHES (default 7) batches of CALLS calls and prints
 *   ns_per_call=MEDIAN batches=B1,B2,...
 * (ns per call of each batch; MEDIAN is their median). "set" writes high on
 * every call, as the callers it is compared with do. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int cmp_i64(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s CHIP LINE set|get CALLS [BATCHES]\n", argv[0]);
        return 2;
    }
    unsigned line = (unsigned)atoi(argv[2]);
    int set = strcmp(argv[3], "set") == 0;
    long calls = atol(argv[4]);
    int batches = argc > 5 ? atoi(argv[5]) : 7;
    if (calls <= 0 || batches <= 0 || batches > 1000) return 2;

    int chip = open(argv[1], O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        perror(argv[1]);
        return 1;
    }
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = line;
    req.num_lines = 1;
    strcpy(req.consumer, "ioctl-floor");
    if (set) {
        req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = 1;
        req.config.attrs[0].mask = 1;
    } else {
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    }
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
        perror("GPIO_V2_GET_LINE_IOCTL");
        return 1;
    }
    int fd = req.fd;
    unsigned long cmd = set ? GPIO_V2_LINE_SET_VALUES_IOCTL : GPIO_V2_LINE_GET_VALUES_IOCTL;

    int64_t per_call[1000];
    for (int b = 0; b < batches; ++b) {
        int64_t t0 = now_ns();
        for (long i = 0; i < calls; ++i) {
            struct gpio_v2_line_values v = {.bits = 1, .mask = 1};
            if (ioctl(fd, cmd, &v) < 0) {
                perror("ioctl");
                return 1;
            }
        }
        per_call[b] = (now_ns() - t0) / calls;
    }
    int64_t sorted[1000];
    memcpy(sorted, per_call, sizeof(int64_t) * batches);
    qsort(sorted, batches, sizeof(int64_t), cmp_i64);
    printf("ns_per_call=%lld batches=", (long long)sorted[batches / 2]);
    for (int b = 0; b < batches; ++b) printf("%s%lld", b ? "," : "", (long long)per_call[b]);
    printf("\n");
    close(fd);
    close(chip);
    return 0;
}
