// SPDX-License-Identifier: GPL-2.0
/*
 * A 74HC595-like shift register on CE1 of the simulated SPI bus (included by spi-sim.c;
 * every function runs with spi_sim_lock held, except the debugfs callbacks, which take it).
 *
 * Wired as on the usual breakout: SER on MOSI, SRCLK on SCLK, RCLK (the storage register's
 * clock) on CE1, /OE low, /SRCLR high, QH' (the serial output) not connected.  It has no
 * chip select of its own, so it shifts on every rising clock edge of the bus, a transfer
 * to CE0 too: SER goes into QA, QA into QB, ... QG into QH.  The rising edge of CE1, at
 * the end of a transfer to spidev0.1, copies the shift register to the outputs, which
 * then hold the last 8 bits clocked in: QH the first of them, QA the last (a byte sent
 * MSB first shows bit n on output n).  Power-on: everything 0.
 * Clock: the 74HC595 is guaranteed 9 MHz at 2 V and 30 MHz at 4.5 V; at 3.3 V we take
 * 20 MHz ("max_hz").  Clocked faster, the bits it takes are random.
 */
#define SPI_SIM_595_MAX_HZ	20000000

struct spi_sim_595 {
	u32 max_hz;
	u8 shift;	/* QA is bit 0 */
	u8 outputs;
	u64 latches;
};

static void spi_sim_595_reset(struct spi_sim_595 *r)
{
	r->shift = 0;
	r->outputs = 0;
	r->latches = 0;
	r->max_hz = SPI_SIM_595_MAX_HZ;
}

static void spi_sim_595_clock(struct spi_sim_595 *r, bool ser, unsigned int hz)
{
	if (hz > r->max_hz)
		ser = get_random_u32() & 1;
	r->shift = r->shift << 1 | ser;
}

/* CE1's level changed. */
static void spi_sim_595_rclk(struct spi_sim_595 *r, bool level)
{
	if (level) {
		r->outputs = r->shift;
		r->latches++;
	}
}

static int spi_sim_595_outputs_get(void *data, u64 *val)
{
	struct spi_sim_595 *r = data;

	mutex_lock(&spi_sim_lock);
	*val = r->outputs;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_595_outputs_fops, spi_sim_595_outputs_get, NULL, "%llu\n");

static int spi_sim_595_shift_get(void *data, u64 *val)
{
	struct spi_sim_595 *r = data;

	mutex_lock(&spi_sim_lock);
	*val = r->shift;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_595_shift_fops, spi_sim_595_shift_get, NULL, "%llu\n");

static int spi_sim_595_latches_get(void *data, u64 *val)
{
	struct spi_sim_595 *r = data;

	mutex_lock(&spi_sim_lock);
	*val = r->latches;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_595_latches_fops, spi_sim_595_latches_get, NULL, "%llu\n");

static int spi_sim_595_max_hz_get(void *data, u64 *val)
{
	struct spi_sim_595 *r = data;

	mutex_lock(&spi_sim_lock);
	*val = r->max_hz;
	mutex_unlock(&spi_sim_lock);
	return 0;
}

static int spi_sim_595_max_hz_set(void *data, u64 val)
{
	struct spi_sim_595 *r = data;

	if (!val || val > U32_MAX)
		return -EINVAL;
	mutex_lock(&spi_sim_lock);
	r->max_hz = val;
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_595_max_hz_fops, spi_sim_595_max_hz_get, spi_sim_595_max_hz_set, "%llu\n");

static void spi_sim_595_debugfs(struct spi_sim_595 *r, struct dentry *dir)
{
	debugfs_create_file_unsafe("outputs", 0444, dir, r, &spi_sim_595_outputs_fops);
	debugfs_create_file_unsafe("shift", 0444, dir, r, &spi_sim_595_shift_fops);
	debugfs_create_file_unsafe("latches", 0444, dir, r, &spi_sim_595_latches_fops);
	debugfs_create_file_unsafe("max_hz", 0644, dir, r, &spi_sim_595_max_hz_fops);
}
