/* Register logic of pinfunc: what is read and written, in which order. */
#include "pinfunc.h"

/* ---- RP1 ------------------------------------------------------------------
 * Three IO banks (GPIO 0-27, 28-33, 34-53). Per GPIO: CTRL at the bank's IO block
 * + n*8 + 4, its pad register at the bank's pads block + 4 + n*4. */
#define RP1_FUNCSEL 0x1fu
#define RP1_OUTOVER (3u << 12)
#define RP1_OEOVER (3u << 14)
#define RP1_FSEL_GPIO 5u
#define RP1_FSEL_NONE 0x1fu
#define RP1_PAD_PDE (1u << 2)
#define RP1_PAD_PUE (1u << 3)
#define RP1_PAD_IE (1u << 6)
#define RP1_PAD_OD (1u << 7)
#define RP1_RIO_OE 0x4u

static const uint32_t rp1_io[3] = {0x00000, 0x04000, 0x08000};
static const uint32_t rp1_rio[3] = {0x10000, 0x14000, 0x18000};
static const uint32_t rp1_pads[3] = {0x20000, 0x24000, 0x28000};

static void rp1_place(unsigned gpio, unsigned *bank, unsigned *n)
{
    if (gpio < 28) {
        *bank = 0;
        *n = gpio;
    } else if (gpio < 34) {
        *bank = 1;
        *n = gpio - 28;
    } else {
        *bank = 2;
        *n = gpio - 34;
    }
}

static uint32_t rp1_ctrl(unsigned bank, unsigned n) { return rp1_io[bank] + n * 8 + 4; }
static uint32_t rp1_pad(unsigned bank, unsigned n) { return rp1_pads[bank] + 4 + n * 4; }

/* One read-modify-write: only the bits in `clear` and `set` can change, and the
 * register is written only when that changes it. The function and pull registers
 * are shared with other pins and with the kernel's own pin control, which does not
 * know about us: a write that changes nothing is still a chance to lose someone
 * else's change made between our read and our write. */
static void rmw(const struct pf_io *io, uint32_t off, uint32_t clear, uint32_t set)
{
    uint32_t v = io->rd(io->ctx, off);
    uint32_t next = (v & ~clear) | set;
    if (next != v)
        io->wr(io->ctx, off, next);
}

/* As the kernel muxes a pin: input enabled and output not disabled in the pad, the
 * output and output-enable overrides back to the peripheral's, then the function. */
static void rp1_set(const struct pf_io *io, unsigned gpio, int alt, enum pf_pull pull)
{
    unsigned bank, n;
    rp1_place(gpio, &bank, &n);
    uint32_t pad = rp1_pad(bank, n), ctrl = rp1_ctrl(bank, n);
    rmw(io, pad, RP1_PAD_OD, RP1_PAD_IE);
    rmw(io, ctrl, RP1_OUTOVER | RP1_OEOVER | RP1_FUNCSEL, (uint32_t)alt);
    if (pull == PF_PULL_UNKNOWN)
        return;
    uint32_t bits = pull == PF_PULL_DOWN ? RP1_PAD_PDE : pull == PF_PULL_UP ? RP1_PAD_PUE : 0;
    rmw(io, pad, RP1_PAD_PDE | RP1_PAD_PUE, bits);
}

static void rp1_get(const struct pf_io *io, unsigned gpio, struct pf_state *out)
{
    unsigned bank, n;
    rp1_place(gpio, &bank, &n);
    uint32_t ctrl = io->rd(io->ctx, rp1_ctrl(bank, n));
    uint32_t fsel = ctrl & RP1_FUNCSEL;
    out->raw = (int)fsel;
    if (fsel == RP1_FSEL_NONE)
        out->function = -3;
    else if (fsel == RP1_FSEL_GPIO)
        out->function = (io->rd(io->ctx, rp1_rio[bank] + RP1_RIO_OE) >> n) & 1 ? -2 : -1;
    else if (fsel <= 8)
        out->function = (int)fsel;
    else
        out->function = -4;
    switch ((io->rd(io->ctx, rp1_pad(bank, n)) >> 2) & 3) {
    case 0: out->pull = PF_PULL_NONE; break;
    case 1: out->pull = PF_PULL_DOWN; break;
    case 2: out->pull = PF_PULL_UP; break;
    default: out->pull = PF_PULL_UNKNOWN; break;
    }
}

/* ---- BCM2835 / BCM2711 ------------------------------------------------------
 * GPFSELn: ten GPIOs per register, three bits each. The alternate functions are
 * not numbered in order: a0..a5 are 4, 5, 6, 7, 3, 2 (0 input, 1 output). */
#define BCM_GPPUD 0x94u
#define BCM_GPPUDCLK0 0x98u
#define BCM2711_PUP_PDN0 0xe4u

static const uint32_t bcm_alt_code[6] = {4, 5, 6, 7, 3, 2};

static uint32_t fsel_reg(unsigned gpio) { return (gpio / 10) * 4; }
static unsigned fsel_shift(unsigned gpio) { return (gpio % 10) * 3; }

static void bcm_set_function(const struct pf_io *io, unsigned gpio, int alt)
{
    rmw(io, fsel_reg(gpio), 7u << fsel_shift(gpio), bcm_alt_code[alt] << fsel_shift(gpio));
}

/* BCM2711: two bits per GPIO, 0 none, 1 up, 2 down. */
static void bcm2711_set_pull(const struct pf_io *io, unsigned gpio, enum pf_pull pull)
{
    uint32_t code = pull == PF_PULL_UP ? 1 : pull == PF_PULL_DOWN ? 2 : 0;
    unsigned shift = (gpio % 16) * 2;
    rmw(io, BCM2711_PUP_PDN0 + (gpio / 16) * 4, 3u << shift, code << shift);
}

/* BCM2835: the pull (0 off, 1 down, 2 up) is latched into the GPIOs whose bit is
 * clocked while GPPUD holds it; both registers are cleared again afterwards. The
 * latched pull cannot be read back, so a pull asked for is always latched. */
static void bcm2835_set_pull(const struct pf_io *io, unsigned gpio, enum pf_pull pull)
{
    uint32_t code = pull == PF_PULL_DOWN ? 1 : pull == PF_PULL_UP ? 2 : 0;
    uint32_t clk = BCM_GPPUDCLK0 + (gpio / 32) * 4;
    io->wr(io->ctx, BCM_GPPUD, code);
    io->delay_us(io->ctx, 10);
    io->wr(io->ctx, clk, 1u << (gpio % 32));
    io->delay_us(io->ctx, 10);
    io->wr(io->ctx, BCM_GPPUD, 0);
    io->delay_us(io->ctx, 10);
    io->wr(io->ctx, clk, 0);
    io->delay_us(io->ctx, 10);
}

static void bcm_get(const struct pf_io *io, enum pf_soc soc, unsigned gpio, struct pf_state *out)
{
    uint32_t code = (io->rd(io->ctx, fsel_reg(gpio)) >> fsel_shift(gpio)) & 7;
    out->raw = (int)code;
    out->function = code == 0 ? -1 : code == 1 ? -2 : -4;
    for (int a = 0; a < 6; a++)
        if (bcm_alt_code[a] == code)
            out->function = a;
    out->pull = PF_PULL_UNKNOWN; /* a BCM2835 pull cannot be read back */
    if (soc == PF_SOC_BCM2711) {
        unsigned shift = (gpio % 16) * 2;
        switch ((io->rd(io->ctx, BCM2711_PUP_PDN0 + (gpio / 16) * 4) >> shift) & 3) {
        case 0: out->pull = PF_PULL_NONE; break;
        case 1: out->pull = PF_PULL_UP; break;
        case 2: out->pull = PF_PULL_DOWN; break;
        default: break;
        }
    }
}

/* ---- entry points ------------------------------------------------------------ */

unsigned pf_num_gpios(enum pf_soc soc)
{
    switch (soc) {
    case PF_SOC_RP1: return 54;
    case PF_SOC_BCM2711: return 58;
    case PF_SOC_BCM2835: return 54;
    }
    return 0;
}

uint32_t pf_window_size(enum pf_soc soc) { return soc == PF_SOC_RP1 ? 0x30000 : 0x1000; }

int pf_set(const struct pf_io *io, enum pf_soc soc, unsigned gpio, int alt, enum pf_pull pull)
{
    if (gpio >= pf_num_gpios(soc) || alt < 0)
        return -1;
    if (soc == PF_SOC_RP1) {
        if (alt > 8)
            return -1;
        rp1_set(io, gpio, alt, pull);
        return 0;
    }
    if (alt > 5)
        return -1;
    /* function first, then the pull, as the pin-control tools do */
    bcm_set_function(io, gpio, alt);
    if (pull == PF_PULL_UNKNOWN)
        return 0;
    if (soc == PF_SOC_BCM2711)
        bcm2711_set_pull(io, gpio, pull);
    else
        bcm2835_set_pull(io, gpio, pull);
    return 0;
}

int pf_get(const struct pf_io *io, enum pf_soc soc, unsigned gpio, struct pf_state *out)
{
    if (gpio >= pf_num_gpios(soc))
        return -1;
    if (soc == PF_SOC_RP1)
        rp1_get(io, gpio, out);
    else
        bcm_get(io, soc, gpio, out);
    return 0;
}
