// SPDX-License-Identifier: GPL-2.0
/*
 * i2c-sim: an I2C adapter without hardware, for korvane's simulated board.
 *
 * The adapter takes the fixed bus number "bus" (default 1, so that with i2c-dev loaded
 * /dev/i2c-1 exists) and serves simulated devices at the 7-bit addresses listed in
 * "addrs" (e.g. addrs=0x20,0x48).  Each device is a file of 256 byte registers with a
 * register pointer, as many sensors and port expanders are:
 *   - a write message sets the pointer from its first byte; further bytes are stored at
 *     successive registers, the pointer moving on after each;
 *   - a read message returns the bytes from the pointer on, moving it likewise;
 *   - the pointer wraps from 255 to 0 and keeps its value between transfers.
 * A message to an address without a device fails the transfer with -EREMOTEIO, as the
 * Pi's adapters (i2c-bcm2835, i2c-designware) report a missing acknowledge.
 * "delay_ms" (writable in /sys/module/i2c_sim/parameters/) makes every transfer take that
 * long first, as a slow device or a stretched clock would.
 * The adapter offers plain I2C transfers and the SMBus protocols the I2C core emulates
 * with them (I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL), so read()/write() on /dev/i2c-N,
 * I2C_RDWR and I2C_SMBUS (byte, word, I2C block) all reach this file through the real
 * i2c-core and i2c-dev code.
 *
 * debugfs, per device, under /sys/kernel/debug/i2c-sim/<bus>-<addr as %04x>/:
 *   regs     256 bytes, the registers: read to check, write (at any offset) to preset;
 *   pointer  the register pointer in decimal, read and write.
 *
 * The device at "sensor" (e.g. sensor=0x48; none by default) is a temperature sensor
 * instead, of the common TMP102/LM75 kind (i2c-sim-sensor.c); its debugfs folder has
 * `temperature` (milli-degrees Celsius, read and write), `pointer` (0-3), `regs` (its four
 * 16-bit registers as they read, 8 bytes, read only) and `reset` (write anything: the
 * power-on state).
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#define I2C_SIM_MAX_DEVICES 16
#define I2C_SIM_NREGS 256

static int bus = 1;
module_param(bus, int, 0444);
MODULE_PARM_DESC(bus, "bus number of the adapter (default 1)");

static unsigned short addrs[I2C_SIM_MAX_DEVICES];
static int naddrs;
module_param_array(addrs, ushort, &naddrs, 0444);
MODULE_PARM_DESC(addrs, "7-bit addresses of the simulated devices, comma separated");

static unsigned short sensor;
module_param(sensor, ushort, 0444);
MODULE_PARM_DESC(sensor, "7-bit address of the temperature sensor among addrs (default none)");

static unsigned int delay_ms;
module_param(delay_ms, uint, 0644);
MODULE_PARM_DESC(delay_ms, "time every transfer takes, in milliseconds (default 0)");

struct i2c_sim_device {
	u16 addr;
	u8 pointer;
	u8 regs[I2C_SIM_NREGS];
	struct i2c_sim_sensor *sensor;	/* a temperature sensor instead of the registers */
};

static DEFINE_MUTEX(i2c_sim_lock);	/* every device's state */

#include "i2c-sim-sensor.c"

struct i2c_sim {
	struct i2c_adapter adap;
	struct i2c_sim_device devs[I2C_SIM_MAX_DEVICES];
	int ndevs;
	struct platform_device *pdev;
	struct dentry *debugfs;
};

static struct i2c_sim *sim;

static struct i2c_sim_device *i2c_sim_find(struct i2c_sim *s, u16 addr)
{
	int i;

	for (i = 0; i < s->ndevs; i++)
		if (s->devs[i].addr == addr)
			return &s->devs[i];
	return NULL;
}

static int i2c_sim_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct i2c_sim *s = i2c_get_adapdata(adap);
	struct i2c_sim_device *d;
	unsigned int delay = READ_ONCE(delay_ms);
	int i, j, ret = num;

	if (delay)
		msleep(delay);
	mutex_lock(&i2c_sim_lock);
	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];

		if (m->flags & (I2C_M_TEN | I2C_M_RECV_LEN)) {
			ret = -EOPNOTSUPP;
			break;
		}
		d = i2c_sim_find(s, m->addr);
		if (!d) {
			ret = -EREMOTEIO;
			break;
		}
		if (d->sensor) {
			i2c_sim_sensor_msg(d->sensor, m);
		} else if (m->flags & I2C_M_RD) {
			for (j = 0; j < m->len; j++)
				m->buf[j] = d->regs[d->pointer++];
		} else if (m->len) {
			d->pointer = m->buf[0];
			for (j = 1; j < m->len; j++)
				d->regs[d->pointer++] = m->buf[j];
		}
	}
	mutex_unlock(&i2c_sim_lock);
	return ret;
}

static u32 i2c_sim_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm i2c_sim_algo = {
	.xfer = i2c_sim_xfer,
	.functionality = i2c_sim_functionality,
};

/* debugfs "regs": the 256 registers as a binary file */
static ssize_t i2c_sim_regs_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct i2c_sim_device *d = file->private_data;
	u8 copy[I2C_SIM_NREGS];

	mutex_lock(&i2c_sim_lock);
	memcpy(copy, d->regs, sizeof(copy));
	mutex_unlock(&i2c_sim_lock);
	return simple_read_from_buffer(ubuf, count, ppos, copy, sizeof(copy));
}

static ssize_t i2c_sim_regs_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct i2c_sim_device *d = file->private_data;
	u8 buf[I2C_SIM_NREGS];
	loff_t pos = *ppos;
	ssize_t n;

	if (pos < 0 || pos >= I2C_SIM_NREGS)
		return count ? -ENOSPC : 0;
	n = min_t(size_t, count, I2C_SIM_NREGS - pos);
	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	mutex_lock(&i2c_sim_lock);
	memcpy(d->regs + pos, buf, n);
	mutex_unlock(&i2c_sim_lock);
	*ppos = pos + n;
	return n;
}

static const struct file_operations i2c_sim_regs_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = i2c_sim_regs_read,
	.write = i2c_sim_regs_write,
	.llseek = default_llseek,
};

/* debugfs "pointer": the register pointer, decimal */
static int i2c_sim_pointer_get(void *data, u64 *val)
{
	struct i2c_sim_device *d = data;

	mutex_lock(&i2c_sim_lock);
	*val = d->pointer;
	mutex_unlock(&i2c_sim_lock);
	return 0;
}

static int i2c_sim_pointer_set(void *data, u64 val)
{
	struct i2c_sim_device *d = data;

	if (val >= I2C_SIM_NREGS)
		return -EINVAL;
	mutex_lock(&i2c_sim_lock);
	d->pointer = val;
	mutex_unlock(&i2c_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(i2c_sim_pointer_fops, i2c_sim_pointer_get, i2c_sim_pointer_set, "%llu\n");

static int __init i2c_sim_init(void)
{
	char name[16];
	int i, ret;

	if (naddrs < 1) {
		pr_err("i2c-sim: give the device addresses, e.g. addrs=0x20,0x48\n");
		return -EINVAL;
	}
	if (bus < 0) {
		pr_err("i2c-sim: bad bus number %d\n", bus);
		return -EINVAL;
	}
	sim = kzalloc(sizeof(*sim), GFP_KERNEL);
	if (!sim)
		return -ENOMEM;
	for (i = 0; i < naddrs; i++) {
		if (addrs[i] < 0x03 || addrs[i] > 0x77 || i2c_sim_find(sim, addrs[i])) {
			pr_err("i2c-sim: bad or repeated address 0x%02x\n", addrs[i]);
			ret = -EINVAL;
			goto err_free;
		}
		sim->devs[sim->ndevs].addr = addrs[i];
		if (addrs[i] == sensor) {
			sim->devs[sim->ndevs].sensor = i2c_sim_sensor_new();
			if (!sim->devs[sim->ndevs].sensor) {
				ret = -ENOMEM;
				goto err_free;
			}
		}
		sim->ndevs++;
	}
	if (sensor && !i2c_sim_find(sim, sensor)) {
		pr_err("i2c-sim: the sensor's address 0x%02x is not among addrs\n", sensor);
		ret = -EINVAL;
		goto err_free;
	}

	sim->pdev = platform_device_register_simple("i2c-sim", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(sim->pdev)) {
		ret = PTR_ERR(sim->pdev);
		goto err_free;
	}

	sim->adap.owner = THIS_MODULE;
	sim->adap.class = I2C_CLASS_HWMON;
	sim->adap.algo = &i2c_sim_algo;
	sim->adap.nr = bus;
	sim->adap.dev.parent = &sim->pdev->dev;
	strscpy(sim->adap.name, "i2c-sim", sizeof(sim->adap.name));
	i2c_set_adapdata(&sim->adap, sim);
	ret = i2c_add_numbered_adapter(&sim->adap);
	if (ret) {
		pr_err("i2c-sim: cannot add adapter as bus %d: %d\n", bus, ret);
		goto err_pdev;
	}

	sim->debugfs = debugfs_create_dir("i2c-sim", NULL);
	for (i = 0; i < sim->ndevs; i++) {
		struct dentry *dir;

		snprintf(name, sizeof(name), "%d-%04x", bus, sim->devs[i].addr);
		dir = debugfs_create_dir(name, sim->debugfs);
		if (sim->devs[i].sensor) {
			i2c_sim_sensor_debugfs(sim->devs[i].sensor, dir);
			continue;
		}
		debugfs_create_file_size("regs", 0644, dir, &sim->devs[i], &i2c_sim_regs_fops, I2C_SIM_NREGS);
		debugfs_create_file_unsafe("pointer", 0644, dir, &sim->devs[i], &i2c_sim_pointer_fops);
	}
	return 0;

err_pdev:
	platform_device_unregister(sim->pdev);
err_free:
	for (i = 0; i < sim->ndevs; i++)
		kfree(sim->devs[i].sensor);
	kfree(sim);
	return ret;
}

static void __exit i2c_sim_exit(void)
{
	int i;

	debugfs_remove_recursive(sim->debugfs);
	i2c_del_adapter(&sim->adap);
	platform_device_unregister(sim->pdev);
	for (i = 0; i < sim->ndevs; i++)
		kfree(sim->devs[i].sensor);
	kfree(sim);
}

module_init(i2c_sim_init);
module_exit(i2c_sim_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated I2C adapter with register-file devices");
