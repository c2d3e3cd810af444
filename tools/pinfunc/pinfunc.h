/* pinfunc: sets and reads the function and pull of a Raspberry Pi GPIO through the
 * kernel's GPIO memory device.
 *
 * The register logic (pinfunc_regs.c) only sees a register window through struct
 * pf_io, so that it can run against the mapped device or against a recording window
 * in the tests. Offsets are byte offsets into the window; every access is 32 bits. */
#ifndef PINFUNC_H
#define PINFUNC_H

#include <stdint.h>

enum pf_soc {
    PF_SOC_RP1,     /* Pi 5, CM5, Pi 500: /dev/gpiomem0, 0x30000 bytes */
    PF_SOC_BCM2711, /* Pi 4, Pi 400, CM4: /dev/gpiomem, 0x1000 bytes */
    PF_SOC_BCM2835, /* Pi 0-3 (BCM2835/6/7): /dev/gpiomem, 0x1000 bytes */
};

enum pf_pull { PF_PULL_NONE, PF_PULL_DOWN, PF_PULL_UP, PF_PULL_UNKNOWN };

struct pf_io {
    void *ctx;
    uint32_t (*rd)(void *ctx, uint32_t offset);
    void (*wr)(void *ctx, uint32_t offset, uint32_t value);
    void (*delay_us)(void *ctx, unsigned us);
};

struct pf_state {
    int function; /* 0..8 for a0..a8, -1 input, -2 output, -3 no function, -4 other */
    int raw;      /* the raw function-select field */
    enum pf_pull pull;
};

/* Number of GPIOs of the SoC's main bank and the size of its window. */
unsigned pf_num_gpios(enum pf_soc soc);
uint32_t pf_window_size(enum pf_soc soc);

/* Selects alternate function `alt` (0..8) of `gpio` and sets its pull
 * (PF_PULL_UNKNOWN leaves the pull as it is). Each register is read first and
 * written only when its value changes: a pin that already has the function and
 * the pull gets no write at all (except for a BCM2835 pull, which cannot be read).
 * Returns 0, or -1 when the SoC has no such function or GPIO (nothing written). */
int pf_set(const struct pf_io *io, enum pf_soc soc, unsigned gpio, int alt, enum pf_pull pull);

/* Reads the function and pull of `gpio`; -1 for a GPIO the SoC does not have. */
int pf_get(const struct pf_io *io, enum pf_soc soc, unsigned gpio, struct pf_state *out);

#endif
