/* pinfunc: set or show the function and pull of a Raspberry Pi GPIO.
 *
 *     pinfunc set GPIO FUNCTION [PULL]     FUNCTION a0..a8, PULL pu, pd or pn
 *     pinfunc get GPIO
 *
 * The SoC is told by the device tree's root `compatible`; the registers are reached
 * through the kernel's GPIO memory device (/dev/gpiomem0 on the RP1 of a Pi 5,
 * /dev/gpiomem on the BCM2711 and BCM2835 family). Exit status 0 on success, 1 on a
 * failure (one line on stderr says why), 2 for a command line it does not take. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pinfunc.h"

#define PROG "pinfunc"

/* Tried in order by identify(); the second path is used only when the first cannot be opened or
   read. */
static const char *const compatible_paths[] = {
    "/proc/device-tree/compatible",
    "/sys/firmware/devicetree/base/compatible",
};

/* Prints the accepted forms on stderr and returns 2, the exit status for a command line the tool
   does not take. */
static int usage(void)
{
    fputs("usage: " PROG " set GPIO FUNCTION [PULL]\n"
          "       " PROG " get GPIO\n"
          "  FUNCTION  a0 .. a8: alternate function 0 to 8\n"
          "  PULL      pu: pull-up, pd: pull-down, pn: no pull\n",
          stderr);
    return 2;
}

static int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Prefixes the program name, adds the newline and returns 1, so callers can write `return
   fail(...)` to exit with status 1. */
static int fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs(PROG ": ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

/* The SoC from the first compatible entry that names one. */
static int identify(enum pf_soc *soc)
{
    char buf[1024];
    int last_errno = ENOENT;
    for (size_t i = 0; i < sizeof compatible_paths / sizeof *compatible_paths; i++) {
        int fd = open(compatible_paths[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        /* At most 1023 bytes are read, leaving room for the terminator written below; a longer
           compatible is cut off there. */
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n < 0) {
            last_errno = errno;
            continue;
        }
        buf[n] = '\0';
        /* The property is a list of NUL-separated strings; p steps from one to the next, and the
           terminator written at buf[n] stops strlen on a truncated last entry. */
        for (char *p = buf; p < buf + n; p += strlen(p) + 1) {
            /* A prefix match, so any entry beginning with these twelve characters counts as RP1;
               the others must match exactly. */
            if (strncmp(p, "brcm,bcm2712", 12) == 0) {
                *soc = PF_SOC_RP1;
                return 0;
            }
            if (strcmp(p, "brcm,bcm2711") == 0) {
                *soc = PF_SOC_BCM2711;
                return 0;
            }
            if (strcmp(p, "brcm,bcm2835") == 0 || strcmp(p, "brcm,bcm2836") == 0 ||
                strcmp(p, "brcm,bcm2837") == 0) {
                *soc = PF_SOC_BCM2835;
                return 0;
            }
        }
        /* Turns the separators into spaces for the message, e.g. "a\0b\0" becomes "a b"; stopping
           before the last byte keeps the final terminator. */
        for (char *p = buf; p < buf + n - 1; p++)
            if (*p == '\0')
                *p = ' ';
        /* The first file that reads settles the answer: an unknown compatible there fails without
           trying the second path. */
        return fail("not a Raspberry Pi this tool knows: the device tree's compatible is \"%s\"", buf);
    }
    return fail("cannot tell which Raspberry Pi this is: no device tree compatible in %s or %s (%s)",
                compatible_paths[0], compatible_paths[1], strerror(last_errno));
}

/* Why `path` cannot be opened, in words that say what to do about it. */
static int open_failure(const char *path, int err)
{
    struct stat st;
    if (err == ENOENT)
        return fail("cannot open %s: it does not exist (the kernel's GPIO memory driver, rpi-gpiomem, "
                    "provides it)", path);
    /* On a permission error the device's group and mode are looked up so the message can say
       whether joining that group would be enough. */
    if ((err == EACCES || err == EPERM) && stat(path, &st) == 0) {
        struct group *g = getgrgid(st.st_gid);
        char gname[64];
        if (g)
            snprintf(gname, sizeof gname, "%s", g->gr_name);
        else
            snprintf(gname, sizeof gname, "%u", (unsigned)st.st_gid);
        if (st.st_mode & S_IWGRP)
            return fail("cannot open %s: %s: run as root or as a member of group '%s', which may write it",
                        path, strerror(err), gname);
        return fail("cannot open %s: %s: it is mode %03o, group '%s': only its owner may write it; run as root",
                    path, strerror(err), (unsigned)(st.st_mode & 0777), gname);
    }
    return fail("cannot open %s: %s", path, strerror(err));
}

struct window {
    volatile uint32_t *base;
};

/* Offsets are in bytes and the window is an array of 32-bit words, so offset 0x94 is word 0x25. */
static uint32_t win_rd(void *ctx, uint32_t off) { return ((struct window *)ctx)->base[off / 4]; }
static void win_wr(void *ctx, uint32_t off, uint32_t v) { ((struct window *)ctx)->base[off / 4] = v; }
/* nanosleep leaves the time still to sleep in ts when a signal interrupts it, so the loop resumes
   with the remainder instead of starting over. */
static void win_delay(void *ctx, unsigned us)
{
    (void)ctx;
    struct timespec ts = {0, (long)us * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int map_window(enum pf_soc soc, struct window *w)
{
    const char *path = soc == PF_SOC_RP1 ? "/dev/gpiomem0" : "/dev/gpiomem";
    uint32_t size = pf_window_size(soc);
    int fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
        return open_failure(path, errno);
    struct stat st;
    /* The size check only applies when the path is a regular file; a device node reports no useful
       size and goes straight to mmap. */
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (off_t)size) {
        close(fd);
        return fail("cannot use %s: it holds %lld bytes, fewer than the 0x%x bytes of the GPIO registers", path,
                    (long long)st.st_size, size);
    }
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* errno is saved before close, which could overwrite it, so the mmap failure is reported. */
    int err = errno;
    close(fd);
    if (p == MAP_FAILED)
        return fail("cannot map 0x%x bytes of %s: %s", size, path, strerror(err));
    w->base = p;
    return 0;
}

/* A decimal GPIO number with nothing after it. */
static int parse_gpio(const char *s, unsigned *out)
{
    char *end;
    /* Requiring a leading digit rejects the signs and whitespace strtoul would otherwise accept,
       e.g. "-1" or " 3". */
    if (*s < '0' || *s > '9')
        return -1;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    /* Trailing characters, overflow and values above 1000 are refused; the real per-SoC limit is
       checked after identification. */
    if (*end || errno || v > 1000)
        return -1;
    *out = (unsigned)v;
    return 0;
}

static const char *function_name(const struct pf_state *st, char *buf, size_t len)
{
    /* Maps the negative codes of struct pf_state to two-letter names; "other" shows the raw field,
       e.g. raw 9 gives "?9". */
    switch (st->function) {
    case -1: return "ip";
    case -2: return "op";
    case -3: return "no";
    case -4: snprintf(buf, len, "?%d", st->raw); return buf;
    default: snprintf(buf, len, "a%d", st->function); return buf;
    }
}

static const char *pull_name(enum pf_pull p)
{
    switch (p) {
    case PF_PULL_NONE: return "pn";
    case PF_PULL_DOWN: return "pd";
    case PF_PULL_UP: return "pu";
    default: return "p?";
    }
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    int set = strcmp(argv[1], "set") == 0;
    if (!set && strcmp(argv[1], "get") != 0)
        return usage();
    /* set takes GPIO, FUNCTION and an optional PULL (argc 4 or 5); get takes only GPIO (argc 3). */
    if ((set && (argc < 4 || argc > 5)) || (!set && argc != 3))
        return usage();
    unsigned gpio;
    if (parse_gpio(argv[2], &gpio) != 0)
        return usage();
    int alt = -1;
    /* PF_PULL_UNKNOWN tells pf_set to leave the pull as it is when none is given. */
    enum pf_pull pull = PF_PULL_UNKNOWN;
    if (set) {
        const char *f = argv[3];
        /* Exactly two characters, "a" and one digit 0 to 8; "a9" or "a10" go to usage. */
        if (f[0] != 'a' || f[1] < '0' || f[1] > '8' || f[2] != '\0')
            return usage();
        alt = f[1] - '0';
        if (argc == 5) {
            if (strcmp(argv[4], "pu") == 0)
                pull = PF_PULL_UP;
            else if (strcmp(argv[4], "pd") == 0)
                pull = PF_PULL_DOWN;
            else if (strcmp(argv[4], "pn") == 0)
                pull = PF_PULL_NONE;
            else
                return usage();
        }
    }

    enum pf_soc soc;
    if (identify(&soc) != 0)
        return 1;
    const char *soc_name = soc == PF_SOC_RP1 ? "RP1" : soc == PF_SOC_BCM2711 ? "BCM2711" : "BCM2835";
    if (gpio >= pf_num_gpios(soc))
        return fail("GPIO %u does not exist on the %s (GPIO 0 to %u)", gpio, soc_name, pf_num_gpios(soc) - 1);
    /* The BCM parts have a0 to a5 only; refused here with a message, before the device is opened. */
    if (set && soc != PF_SOC_RP1 && alt > 5)
        return fail("the %s has no alternate function a%d (a0 to a5)", soc_name, alt);

    struct window w;
    if (map_window(soc, &w) != 0)
        return 1;
    /* Binds the mapped window to the callbacks the register logic uses, in the field order of
       struct pf_io. */
    struct pf_io io = {&w, win_rd, win_wr, win_delay};
    if (set)
        return pf_set(&io, soc, gpio, alt, pull) == 0 ? 0 : fail("cannot set GPIO %u", gpio);
    struct pf_state st;
    if (pf_get(&io, soc, gpio, &st) != 0)
        return fail("cannot read GPIO %u", gpio);
    char buf[16];
    printf("%u: %s %s\n", gpio, function_name(&st, buf, sizeof buf), pull_name(st.pull));
    /* A write error buffered in stdout (e.g. a closed pipe) only appears at the flush, so the exit
       status reflects it. */
    return fflush(stdout) == 0 ? 0 : fail("cannot write to standard output: %s", strerror(errno));
}
