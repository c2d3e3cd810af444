/* Runs the pin-function tool's register logic against a recording register window.
 *
 *     pinfunc_check rp1|bcm2711|bcm2835 set GPIO ALT PULL [OFFSET=VALUE ...]
 *     pinfunc_check rp1|bcm2711|bcm2835 get GPIO [OFFSET=VALUE ...]
 *
 * PULL is pu, pd, pn or - (leave it). OFFSET=VALUE presets registers (hex); every
 * other register reads 0. Prints every access in order: "R off value", "W off value",
 * "D microseconds", then "result N" (and for get "state function raw pull"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pinfunc.h"

#define MAX_REGS 64

struct window {
    unsigned n;
    uint32_t off[MAX_REGS], val[MAX_REGS];
};

static uint32_t *slot(struct window *w, uint32_t off)
{
    for (unsigned i = 0; i < w->n; i++)
        if (w->off[i] == off)
            return &w->val[i];
    if (w->n == MAX_REGS) {
        fprintf(stderr, "too many registers\n");
        exit(3);
    }
    w->off[w->n] = off;
    w->val[w->n] = 0;
    return &w->val[w->n++];
}

static uint32_t rec_rd(void *ctx, uint32_t off)
{
    uint32_t v = *slot(ctx, off);
    printf("R 0x%x 0x%x\n", off, v);
    return v;
}

static void rec_wr(void *ctx, uint32_t off, uint32_t v)
{
    *slot(ctx, off) = v;
    printf("W 0x%x 0x%x\n", off, v);
}

static void rec_delay(void *ctx, unsigned us)
{
    (void)ctx;
    printf("D %u\n", us);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    enum pf_soc soc = strcmp(argv[1], "rp1") == 0       ? PF_SOC_RP1
                      : strcmp(argv[1], "bcm2711") == 0 ? PF_SOC_BCM2711
                                                        : PF_SOC_BCM2835;
    int set = strcmp(argv[2], "set") == 0;
    unsigned gpio = (unsigned)strtoul(argv[3], NULL, 10);
    int first = set ? 6 : 4;
    if (argc < first)
        return 2;
    struct window w = {0};
    for (int i = first; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (!eq)
            return 2;
        *slot(&w, (uint32_t)strtoul(argv[i], NULL, 16)) = (uint32_t)strtoul(eq + 1, NULL, 16);
    }
    struct pf_io io = {&w, rec_rd, rec_wr, rec_delay};
    if (set) {
        int alt = atoi(argv[4] + 1);
        const char *p = argv[5];
        enum pf_pull pull = strcmp(p, "pu") == 0   ? PF_PULL_UP
                            : strcmp(p, "pd") == 0 ? PF_PULL_DOWN
                            : strcmp(p, "pn") == 0 ? PF_PULL_NONE
                                                   : PF_PULL_UNKNOWN;
        printf("result %d\n", pf_set(&io, soc, gpio, alt, pull));
        return 0;
    }
    struct pf_state st;
    int r = pf_get(&io, soc, gpio, &st);
    printf("result %d\n", r);
    if (r == 0)
        printf("state %d %d %d\n", st.function, st.raw, (int)st.pull);
    return 0;
}
