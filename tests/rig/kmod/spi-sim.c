// SPDX-License-Identifier: GPL-2.0
/*
 * spi-sim: SPI bus 0 of korvane's simulated board, with two parts on it.
 *
 * The controller is modelled on the BCM2835's SPI0 as the Raspberry Pi device trees set
 * it up:
 *   - bus number 0, two chip selects, each a spidev device (driver_override "spidev",
 *     so /dev/spidev0.0 and /dev/spidev0.1 appear), max_speed_hz 125 MHz;
 *   - the chip selects are GPIO 8 (CE0) and GPIO 7 (CE1) of the board's GPIO chip (the
 *     chip labelled "gpiochip", e.g. pinctrl-rp1), active low, taken by the SPI core
 *     through a lookup table, so it names them "spi0 CS0" and "spi0 CS1" and drives them
 *     around every transfer; a program cannot claim them while this module is loaded;
 *   - SPI modes 0-3 and 8 bits per word; SPI_CS_HIGH is accepted (the SPI core offers it
 *     with GPIO chip selects; the lines keep their active-low polarity, as with the Pi's
 *     device tree), LSB_FIRST, 3-wire and the rest are refused with EINVAL;
 *   - the clock is "core_hz" (250 MHz) divided by an even divider, as the BCM2835 does:
 *     cdiv = DIV_ROUND_UP(core_hz, speed) rounded up to even, 2 at most core_hz / 2,
 *     65536 at the slowest; the transfer runs at core_hz / cdiv (effective_speed_hz) and
 *     takes that long (8 clocks a byte).
 *
 * Every clock of a transfer goes bit by bit through the parts, with MOSI, MISO and the
 * chip-select levels as the wires carry them:
 *
 * CE0: an MCP3008-like 10-bit ADC (spi-sim-adc.c).
 * CE1: a 74HC595-like shift register (spi-sim-595.c): SER on MOSI, SRCLK on SCLK, RCLK on
 *      CE1, QH' not connected (MISO stays with the ADC).
 *
 * Both parts sample DIN on rising clock edges and the ADC changes DOUT on falling edges,
 * as the datasheets draw them.  In modes 0 and 3 that meets the controller's timing.  In
 * mode 1 the controller changes MOSI on the rising edge the parts sample at, so they see
 * the previous bit (one clock late); in mode 2 the controller samples MISO on the falling
 * edge at which the ADC moves to its next bit, so it reads the previous one.  Either way
 * the ADC's answer arrives one bit late: read wrong, the same way every time.
 *
 * debugfs, under /sys/kernel/debug/spi-sim/:
 *   adc/ch0 ... adc/ch7   the input voltages in microvolts (0 ... 3300000), read/write;
 *   adc/conversions       conversions started since load or reset (read);
 *   adc/max_hz            the fastest clock at which the ADC converts reliably (read/write);
 *   595/outputs           QA..QH as a number 0-255 (QA is bit 0), read only;
 *   595/shift             the shift register (same order), read only;
 *   595/latches           rising edges of RCLK since load or reset;
 *   595/max_hz            the fastest clock at which it shifts reliably (read/write);
 *   reset                 write anything: the parts' power-on state (0 V, outputs 0,
 *                         the clock limits above).
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/machine.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>

#define SPI_SIM_NUM_CS 2
#define SPI_SIM_NO_CS 0xFF	/* an unused chip-select slot, as the SPI core marks them */

static char *gpiochip = "pinctrl-rp1";
module_param(gpiochip, charp, 0444);
MODULE_PARM_DESC(gpiochip, "label of the GPIO chip carrying the chip selects (GPIO 8 and 7)");

static unsigned int core_hz = 250000000;
module_param(core_hz, uint, 0444);
MODULE_PARM_DESC(core_hz, "the controller's core clock in Hz, divided by an even divider (default 250 MHz)");

static DEFINE_MUTEX(spi_sim_lock);	/* the parts' state */

#include "spi-sim-adc.c"
#include "spi-sim-595.c"

struct spi_sim {
	struct platform_device *pdev;
	struct spi_controller *ctlr;
	struct dentry *debugfs;
	bool cs_level[SPI_SIM_NUM_CS];	/* physical level of CE0, CE1 as the parts last saw it */
	bool mosi;			/* last level driven on MOSI */
	struct spi_sim_adc adc;
	struct spi_sim_595 sr;
};

static struct spi_sim *sim;
static struct gpiod_lookup_table *spi_sim_lookup;

/* The parts see the chip-select lines as the GPIO chip carries them. */
static void spi_sim_update_cs(struct spi_sim *s)
{
	struct gpio_desc **cs = s->ctlr->cs_gpiods;
	int i, level;

	for (i = 0; i < SPI_SIM_NUM_CS; i++) {
		level = cs && cs[i] ? gpiod_get_raw_value_cansleep(cs[i]) : 1;
		if (level < 0 || !!level == s->cs_level[i])
			continue;
		s->cs_level[i] = level;
		if (i == 0)
			spi_sim_adc_cs(&s->adc, level);
		else
			spi_sim_595_rclk(&s->sr, level);
	}
}

/* Called by the SPI core right after it has set the chip-select GPIO. */
static void spi_sim_set_cs(struct spi_device *spi, bool level)
{
	struct spi_sim *s = spi_controller_get_devdata(spi->controller);

	mutex_lock(&spi_sim_lock);
	spi_sim_update_cs(s);
	mutex_unlock(&spi_sim_lock);
}

static unsigned int spi_sim_clock(unsigned int hz)
{
	unsigned long cdiv;

	if (hz >= core_hz / 2) {
		cdiv = 2;
	} else if (hz) {
		cdiv = DIV_ROUND_UP(core_hz, hz);
		cdiv += cdiv % 2;
		if (cdiv >= 65536)
			cdiv = 65536;
	} else {
		cdiv = 65536;
	}
	return core_hz / cdiv;
}

static int spi_sim_transfer_one(struct spi_controller *ctlr, struct spi_device *spi,
				struct spi_transfer *t)
{
	struct spi_sim *s = spi_controller_get_devdata(ctlr);
	unsigned int mode = spi->mode & (SPI_CPOL | SPI_CPHA);
	const u8 *tx = t->tx_buf;
	u8 *rx = t->rx_buf;
	unsigned int hz = spi_sim_clock(t->speed_hz);
	u64 ns;
	bool din, host_in, dout_prev;
	unsigned int i, b;
	u8 in, out;

	t->effective_speed_hz = hz;
	mutex_lock(&spi_sim_lock);
	spi_sim_update_cs(s);
	dout_prev = s->adc.dout;
	for (i = 0; i < t->len; i++) {
		out = tx ? tx[i] : 0;	/* the BCM2835 sends zeros without a tx buffer */
		in = 0;
		for (b = 0; b < 8; b++) {
			bool mosi = out & (0x80 >> b);

			/* what the parts sample on the rising edge */
			din = mode == SPI_MODE_1 ? s->mosi : mosi;
			s->mosi = mosi;
			/* what the controller samples */
			host_in = mode == SPI_MODE_2 ? dout_prev : s->adc.dout;
			if (host_in)
				in |= 0x80 >> b;
			spi_sim_595_clock(&s->sr, din, hz);
			dout_prev = s->adc.dout;
			spi_sim_adc_clock(&s->adc, din, hz);
		}
		if (rx)
			rx[i] = in;
	}
	mutex_unlock(&spi_sim_lock);

	/* the time the clocks take on the wire */
	ns = div_u64((u64)t->len * 8 * NSEC_PER_SEC, hz);
	if (ns >= 20 * NSEC_PER_USEC)
		fsleep(div_u64(ns, NSEC_PER_USEC));
	else if (ns)
		ndelay(ns);
	return 0;
}

/* debugfs "reset": the parts' power-on state */
static int spi_sim_reset_set(void *data, u64 val)
{
	struct spi_sim *s = data;

	mutex_lock(&spi_sim_lock);
	spi_sim_adc_reset(&s->adc);
	spi_sim_595_reset(&s->sr);
	mutex_unlock(&spi_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(spi_sim_reset_fops, NULL, spi_sim_reset_set, "%llu\n");

static int spi_sim_add_device(struct spi_controller *ctlr, unsigned int cs)
{
	struct spi_device *spi = spi_alloc_device(ctlr);
	int ret, i;

	if (!spi)
		return -ENOMEM;
	for (i = 0; i < SPI_CS_CNT_MAX; i++)
		spi_set_chipselect(spi, i, SPI_SIM_NO_CS);
	spi_set_chipselect(spi, 0, cs);
	spi->cs_index_mask = BIT(0);
	spi->max_speed_hz = 125000000;
	spi->mode = SPI_MODE_0;
	spi->bits_per_word = 8;
	strscpy(spi->modalias, "spidev", sizeof(spi->modalias));
	ret = device_set_driver_override(&spi->dev, "spidev");
	if (!ret)
		ret = spi_add_device(spi);
	if (ret) {
		spi_dev_put(spi);
		return ret;
	}
	return 0;
}

static int __init spi_sim_init(void)
{
	struct spi_controller *ctlr;
	struct dentry *d;
	int ret, i;

	if (core_hz < 2) {
		pr_err("spi-sim: bad core_hz %u\n", core_hz);
		return -EINVAL;
	}
	/* CE0 is GPIO 8, CE1 GPIO 7, both active low (cs-gpios of the Pi's device trees) */
	spi_sim_lookup = kzalloc(struct_size(spi_sim_lookup, table, SPI_SIM_NUM_CS + 1), GFP_KERNEL);
	if (!spi_sim_lookup)
		return -ENOMEM;
	spi_sim_lookup->dev_id = "spi0";
	spi_sim_lookup->table[0] = (struct gpiod_lookup)GPIO_LOOKUP_IDX(gpiochip, 8, "cs", 0, GPIO_ACTIVE_LOW);
	spi_sim_lookup->table[1] = (struct gpiod_lookup)GPIO_LOOKUP_IDX(gpiochip, 7, "cs", 1, GPIO_ACTIVE_LOW);
	gpiod_add_lookup_table(spi_sim_lookup);

	sim = kzalloc(sizeof(*sim), GFP_KERNEL);
	if (!sim) {
		ret = -ENOMEM;
		goto err_lookup;
	}
	spi_sim_adc_init(&sim->adc);
	spi_sim_595_reset(&sim->sr);
	for (i = 0; i < SPI_SIM_NUM_CS; i++)
		sim->cs_level[i] = true;
	sim->pdev = platform_device_register_simple("spi-sim", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(sim->pdev)) {
		ret = PTR_ERR(sim->pdev);
		goto err_free;
	}
	ctlr = spi_alloc_host(&sim->pdev->dev, 0);
	if (!ctlr) {
		ret = -ENOMEM;
		goto err_pdev;
	}
	spi_controller_set_devdata(ctlr, sim);
	ctlr->bus_num = 0;
	ctlr->num_chipselect = SPI_SIM_NUM_CS;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->max_speed_hz = core_hz / 2;
	ctlr->use_gpio_descriptors = true;
	ctlr->flags = SPI_CONTROLLER_GPIO_SS;	/* set_cs too, after the GPIO */
	ctlr->set_cs = spi_sim_set_cs;
	ctlr->transfer_one = spi_sim_transfer_one;
	ret = spi_register_controller(ctlr);
	if (ret) {
		pr_err("spi-sim: cannot register bus 0 (chip selects on %s 8 and 7): %d\n", gpiochip, ret);
		spi_controller_put(ctlr);
		goto err_pdev;
	}
	sim->ctlr = ctlr;
	for (i = 0; i < SPI_SIM_NUM_CS; i++) {
		ret = spi_sim_add_device(ctlr, i);
		if (ret) {
			pr_err("spi-sim: cannot add spidev0.%d: %d\n", i, ret);
			goto err_ctlr;
		}
	}

	sim->debugfs = debugfs_create_dir("spi-sim", NULL);
	debugfs_create_file_unsafe("reset", 0200, sim->debugfs, sim, &spi_sim_reset_fops);
	d = debugfs_create_dir("adc", sim->debugfs);
	spi_sim_adc_debugfs(&sim->adc, d);
	d = debugfs_create_dir("595", sim->debugfs);
	spi_sim_595_debugfs(&sim->sr, d);
	return 0;

err_ctlr:
	spi_unregister_controller(ctlr);
err_pdev:
	platform_device_unregister(sim->pdev);
err_free:
	kfree(sim);
err_lookup:
	gpiod_remove_lookup_table(spi_sim_lookup);
	kfree(spi_sim_lookup);
	return ret;
}

static void __exit spi_sim_exit(void)
{
	debugfs_remove_recursive(sim->debugfs);
	spi_unregister_controller(sim->ctlr);
	platform_device_unregister(sim->pdev);
	kfree(sim);
	gpiod_remove_lookup_table(spi_sim_lookup);
	kfree(spi_sim_lookup);
}

module_init(spi_sim_init);
module_exit(spi_sim_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated SPI bus with an ADC and a shift register");
