/* The floor of one I2CManager call: the same two ioctls/system calls per call
 * that korvane makes, in a bare C loop, nothing else.
 *
 *   i2c_floor DEV ADDR read_byte|block_read|write_read CALLS [BATCHES [each|once]]
 *
 * Every call sets the slave address (I2C_SLAVE_FORCE; with `once`, it is set
 * once before the loop, as a binding that remembers the address it set does), then
 *   read_byte   read() of one byte;
 *   block_read  I2C_SMBUS I2C-block read of 32 bytes after command 0;
 *   write_read  I2C_RDWR: write one byte (0), repeated START, read two bytes.
 * Times BATCHES (default 7) batches of CALLS calls and prints
 *   ns_per_call=MEDIAN batches=B1,B2,... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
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

static int one_call(int fd, unsigned long addr, int mode, int set_address) {
    if (set_address && ioctl(fd, I2C_SLAVE_FORCE, addr) < 0) return -1;
    if (mode == 0) {
        uint8_t b = 0;
        return read(fd, &b, 1) < 0 ? -1 : 0;
    }
    if (mode == 1) {
        union i2c_smbus_data data;
        data.block[0] = 32;
        struct i2c_smbus_ioctl_data args = {I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data};
        return ioctl(fd, I2C_SMBUS, &args) < 0 ? -1 : 0;
    }
    uint8_t w = 0, r[2];
    struct i2c_msg msgs[2] = {{(uint16_t)addr, 0, 1, &w}, {(uint16_t)addr, I2C_M_RD, 2, r}};
    struct i2c_rdwr_ioctl_data rdwr = {msgs, 2};
    return ioctl(fd, I2C_RDWR, &rdwr) < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s DEV ADDR read_byte|block_read|write_read CALLS [BATCHES [each|once]]\n", argv[0]);
        return 2;
    }
    unsigned long addr = strtoul(argv[2], NULL, 0);
    int mode = strcmp(argv[3], "read_byte") == 0 ? 0 : strcmp(argv[3], "block_read") == 0 ? 1
             : strcmp(argv[3], "write_read") == 0 ? 2 : -1;
    long calls = atol(argv[4]);
    int batches = argc > 5 ? atoi(argv[5]) : 7;
    int once = argc > 6 && strcmp(argv[6], "once") == 0;
    if (mode < 0 || calls <= 0 || batches <= 0 || batches > 1000) return 2;
    if (argc > 6 && !once && strcmp(argv[6], "each") != 0) return 2;
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (once && ioctl(fd, I2C_SLAVE_FORCE, addr) < 0) {
        perror("I2C_SLAVE_FORCE");
        return 1;
    }
    int64_t per[1000];
    for (int b = 0; b < batches; b++) {
        int64_t t0 = now_ns();
        for (long i = 0; i < calls; i++) {
            if (one_call(fd, addr, mode, !once) < 0) {
                perror("i2c");
                return 1;
            }
        }
        per[b] = (now_ns() - t0) / calls;
    }
    int64_t sorted[1000];
    memcpy(sorted, per, sizeof(int64_t) * (size_t)batches);
    qsort(sorted, (size_t)batches, sizeof(int64_t), cmp_i64);
    printf("ns_per_call=%lld batches=", (long long)sorted[batches / 2]);
    for (int b = 0; b < batches; b++) printf("%s%lld", b ? "," : "", (long long)per[b]);
    printf("\n");
    close(fd);
    return 0;
}
