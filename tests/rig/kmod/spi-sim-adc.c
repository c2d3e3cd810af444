// SPDX-License-Identifier: GPL-2.0
/*
 * An MCP3008-like ADC on CE0 of the simulated SPI bus (included by spi-sim.c; every
 * function runs with spi_sim_lock held, except the debugfs callbacks, which take it).
 *
 * 10 bits, 8 channels, Vref = VDD = 3.3 V: result = round(1024 * Vin / Vref), clipped to
 * 0-1023.  Driven clock by clock, as the datasheet's serial interface draws it:
 *   - CS falling starts afresh; while CS is high the part ignores the clock and DOUT is
 *     high-impedance (the bus then reads 0: MISO, GPIO 9, has its reset pull-down);
 *   - the first rising edge with DIN high is the start bit (leading zeros are allowed);
 *     the next four rising edges clock in SGL/DIFF and D2 D1 D0;
 *   - one more clock samples the input; on its falling edge DOUT drives a null bit (0);
 *   - then the 10 result bits MSB first, one per falling edge, then the result again
 *     LSB first (B1 ... B9: B0 is not repeated), then zeros until CS rises.  A new
 *     conversion needs CS to rise and fall again.
 * Single-ended: the channel D2-D0 against ground.  Differential (SGL/DIFF = 0): D2 D1
 * choose the pair (CH0/1, CH2/3, CH4/5, CH6/7), D0 = 0 makes the even channel IN+, 1
 * the odd one; a negative difference reads 0.
 * Clock: the part is specified up to 3.6 MHz at 5 V and 1.35 MHz at 2.7 V; at 3.3 V we
 * take 2.5 MHz ("max_hz").  Clocked faster, the sample capacitor and the comparator have
 * no time to settle: the lowest bits of the result come out random, the more of them the
 * faster the clock (one bit just above the limit, all ten at twice it).
 */
#define SPI_SIM_ADC_CHANNELS	8
#define SPI_SIM_ADC_VREF_UV	3300000
#define SPI_SIM_ADC_MAX_HZ	2500000

struct spi_sim_adc {
	u32 uv[SPI_SIM_ADC_CHANNELS];	/* input voltages, microvolts */
	u32 max_hz;
	u64 conversions;
	bool selected;			/* CS low */
	int clocks;			/* clocks since the start bit; -1: waiting for it */
	u8 config;			/* SGL/DIFF D2 D1 D0 as clocked in */
	u16 result;
	bool dout;			/* the level on DOUT (false while high-impedance) */
};

static void spi_sim_adc_reset(struct spi_sim_adc *a)
{
	memset(a->uv, 0, sizeof(a->uv));
	a->conversions = 0;
	a->max_hz = SPI_SIM_ADC_MAX_HZ;
}

static void spi_sim_adc_init(struct spi_sim_adc *a)
{
	spi_sim_adc_reset(a);
	a->selected = false;
	a->clocks = -1;
	a->dout = false;
}

/* CE0's level changed. */
static void spi_sim_adc_cs(struct spi_sim_adc *a, bool level)
{
	a->selected = !level;
	a->clocks = -1;
	a->config = 0;
	a->dout = false;
}

static u16 spi_sim_adc_convert(struct spi_sim_adc *a, unsigned int hz)
{
	unsigned int ch = a->config & 7;
	s64 uv;
	int v, bad;

	if (a->config & 8) {
		uv = a->uv[ch];
	} else {
		unsigned int plus = (ch & 6) | (ch & 1), minus = (ch & 6) | !(ch & 1);

		uv = (s64)a->uv[plus] - a->uv[minus];
	}
	v = uv <= 0 ? 0 : (int)min_t(s64, DIV_ROUND_CLOSEST_ULL((u64)uv * 1024, SPI_SIM_ADC_VREF_UV), 1023);
	if (a->max_hz && hz > a->max_hz) {
		bad = 1 + (int)div_u64((u64)(hz - a->max_hz) * 10, a->max_hz);
		bad = min(bad, 10);
		v = (v & ~((1 << bad) - 1)) | (get_random_u32() & ((1 << bad) - 1));
	}
	a->conversions++;
	return v;
}

/* One clock: the rising edge samples din, the falling edge sets DOUT. */
static void spi_sim_adc_clock(struct spi_sim_adc *a, bool din, unsigned int hz)
{
	int c;

	if (!a->selected)
		return;
	if (a->clocks < 0) {
		if (din)
			a->clocks = 0;	/* the start bit */
		return;
	}
	c = ++a->clocks;
	if (c <= 4)
		a->config = a->config << 1 | din;
	if (c < 5) {
		a->dout = false;
	} else if (c == 5) {
		a->result = spi_sim_adc_convert(a, hz);
		a->dout = false;	/* the null bit */
	} else if (c <= 15) {
		a->dout = a->result >> (15 - c) & 1;	/* B9 ... B0 */
	} else if (c <= 24) {
		a->dout = a->result >> (c - 15) & 1;	/* B1 ... B9 */
	} else {
		a->dout = false;
		a->clocks = 25;	/* zeros from now on */
	}
}

struct spi_sim_adc_channel {
	struct spi_sim_adc *adc;
	unsigned int ch;
};

static struct spi_sim_adc_channel spi_sim_adc_channels[SPI_SIM_ADC_CHANNELS];

static int spi_sim_adc_uv_get(void *data, u64 *val)
{
	struct spi_sim_adc_channel *c = data;

	mutex_lock(&spi_sim_lock);
	*val = c->adc->uv[c->ch];
	mutex_unlock(&spi_sim_lock);
	return 0;
}

static int spi_sim_adc_uv_set(void *data, u64 val)
{
	struct spi_sim_adc_channel *c = data;

	if (val > SPI_SIM_ADC_VREF_UV)
		return -EINVAL;	/* the inputs take 0 ... VDD */
	mutex_lock(&spi_sim_lock);
	c->adc->uv[c->ch] = val;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_adc_uv_fops, spi_sim_adc_uv_get, spi_sim_adc_uv_set, "%llu\n");

static int spi_sim_adc_conversions_get(void *data, u64 *val)
{
	struct spi_sim_adc *a = data;

	mutex_lock(&spi_sim_lock);
	*val = a->conversions;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_adc_conversions_fops, spi_sim_adc_conversions_get, NULL, "%llu\n");

static int spi_sim_adc_max_hz_get(void *data, u64 *val)
{
	struct spi_sim_adc *a = data;

	mutex_lock(&spi_sim_lock);
	*val = a->max_hz;
	mutex_unlock(&spi_sim_lock);
	return 0;
}

static int spi_sim_adc_max_hz_set(void *data, u64 val)
{
	struct spi_sim_adc *a = data;

	if (!val || val > U32_MAX)
		return -EINVAL;
	mutex_lock(&spi_sim_lock);
	a->max_hz = val;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_adc_max_hz_fops, spi_sim_adc_max_hz_get, spi_sim_adc_max_hz_set, "%llu\n");

static void spi_sim_adc_debugfs(struct spi_sim_adc *a, struct dentry *dir)
{
	char name[8];
	int i;

	for (i = 0; i < SPI_SIM_ADC_CHANNELS; i++) {
		spi_sim_adc_channels[i].adc = a;
		spi_sim_adc_channels[i].ch = i;
		snprintf(name, sizeof(name), "ch%d", i);
		debugfs_create_file_unsafe(name, 0644, dir, &spi_sim_adc_channels[i], &spi_sim_adc_uv_fops);
	}
	debugfs_create_file_unsafe("conversions", 0444, dir, a, &spi_sim_adc_conversions_fops);
	debugfs_create_file_unsafe("max_hz", 0644, dir, a, &spi_sim_adc_max_hz_fops);
}
