// SPDX-License-Identifier: GPL-2.0
/*
 * A temperature sensor of the common TMP102/LM75 kind on the simulated bus (included by
 * i2c-sim.c; every function runs with i2c_sim_lock held, except the debugfs callbacks,
 * which take it).
 *
 * Four 16-bit registers, sent most significant byte first, chosen by the pointer (the
 * two low bits of a write's first byte):
 *   0 temperature (read only): a two's-complement count of 1/16 degree C, left-justified
 *     in 12 bits (bits 15-4, bits 3-0 zero); in extended mode (EM) 13 bits (bits 15-3,
 *     bit 0 set), up to 150 degrees;
 *   1 configuration: power-on 0x60A0.  OS (15) reads 0, R1 R0 (14-13) read 11, F1 F0 POL
 *     TM SD (12-8) as written, CR1 CR0 (7-6) as written, AL (5) the alert (read only),
 *     EM (4) as written, 3-0 read 0;
 *   2 T_LOW, 3 T_HIGH: the alert's limits, in the temperature's format, power-on 75 and
 *     80 degrees (0x4B00, 0x5000); bits 3-0 (2-0 with EM) read 0.
 * A write of the pointer and two bytes sets a writable register (the temperature
 * register ignores them); a write of the pointer alone chooses the register the reads
 * then return.  A read returns the register's two bytes, repeated for longer reads.
 * The alert, as in comparator mode with one fault: active once the temperature reaches
 * T_HIGH, inactive again once it falls below T_LOW; AL reads 0 while active (POL 0), 1
 * while active with POL 1.
 */

#define I2C_SIM_SENSOR_CONFIG_RESET	0x60A0
#define I2C_SIM_SENSOR_TLOW_RESET	0x4B00
#define I2C_SIM_SENSOR_THIGH_RESET	0x5000
#define I2C_SIM_SENSOR_ROOM_MC		22000	/* power-on: 22 degrees C */
#define I2C_SIM_SENSOR_CFG_EM		0x0010
#define I2C_SIM_SENSOR_CFG_AL		0x0020
#define I2C_SIM_SENSOR_CFG_POL		0x0400
#define I2C_SIM_SENSOR_CFG_WRITABLE	0x1FD0	/* F1 F0 POL TM SD, CR1 CR0, EM */
#define I2C_SIM_SENSOR_CFG_FIXED	0x6000	/* R1 R0 */

struct i2c_sim_sensor {
	int temp_mc;		/* milli-degrees C */
	u8 pointer;		/* 0-3 */
	u16 config;		/* the writable bits */
	u16 tlow, thigh;
	bool alert;
};

static bool i2c_sim_sensor_em(const struct i2c_sim_sensor *t)
{
	return t->config & I2C_SIM_SENSOR_CFG_EM;
}

/* A register's value in 1/16 degree C. */
static int i2c_sim_sensor_sixteenths(const struct i2c_sim_sensor *t, u16 reg)
{
	return i2c_sim_sensor_em(t) ? (s16)reg >> 3 : (s16)reg >> 4;
}

static int i2c_sim_sensor_temp16(const struct i2c_sim_sensor *t)
{
	int v = DIV_ROUND_CLOSEST(t->temp_mc * 2, 125);	/* mC * 16 / 1000 */

	return i2c_sim_sensor_em(t) ? clamp(v, -4096, 4095) : clamp(v, -2048, 2047);
}

static void i2c_sim_sensor_compare(struct i2c_sim_sensor *t)
{
	int v = i2c_sim_sensor_temp16(t);

	if (v >= i2c_sim_sensor_sixteenths(t, t->thigh))
		t->alert = true;
	else if (v < i2c_sim_sensor_sixteenths(t, t->tlow))
		t->alert = false;
}

static u16 i2c_sim_sensor_reg(const struct i2c_sim_sensor *t, unsigned int reg)
{
	u16 limit_mask = i2c_sim_sensor_em(t) ? 0xFFF8 : 0xFFF0;
	u16 v;

	switch (reg & 3) {
	case 0:
		if (i2c_sim_sensor_em(t))
			return (u16)(i2c_sim_sensor_temp16(t) << 3) | 1;
		return (u16)(i2c_sim_sensor_temp16(t) << 4);
	case 1:
		v = t->config | I2C_SIM_SENSOR_CFG_FIXED;
		if (t->alert == !!(t->config & I2C_SIM_SENSOR_CFG_POL))
			v |= I2C_SIM_SENSOR_CFG_AL;
		return v;
	case 2:
		return t->tlow & limit_mask;
	default:
		return t->thigh & limit_mask;
	}
}

static void i2c_sim_sensor_reset(struct i2c_sim_sensor *t)
{
	t->temp_mc = I2C_SIM_SENSOR_ROOM_MC;
	t->pointer = 0;
	t->config = I2C_SIM_SENSOR_CONFIG_RESET & I2C_SIM_SENSOR_CFG_WRITABLE;
	t->tlow = I2C_SIM_SENSOR_TLOW_RESET;
	t->thigh = I2C_SIM_SENSOR_THIGH_RESET;
	t->alert = false;
	i2c_sim_sensor_compare(t);
}

static struct i2c_sim_sensor *i2c_sim_sensor_new(void)
{
	struct i2c_sim_sensor *t = kzalloc(sizeof(*t), GFP_KERNEL);

	if (t)
		i2c_sim_sensor_reset(t);
	return t;
}

static void i2c_sim_sensor_msg(struct i2c_sim_sensor *t, struct i2c_msg *m)
{
	u16 v;
	int j;

	if (m->flags & I2C_M_RD) {
		v = i2c_sim_sensor_reg(t, t->pointer);
		for (j = 0; j < m->len; j++)
			m->buf[j] = j % 2 ? v & 0xFF : v >> 8;
		return;
	}
	if (!m->len)
		return;
	t->pointer = m->buf[0] & 3;
	if (m->len < 3)
		return;
	v = m->buf[1] << 8 | m->buf[2];
	switch (t->pointer) {
	case 1:
		t->config = v & I2C_SIM_SENSOR_CFG_WRITABLE;
		break;
	case 2:
		t->tlow = v;
		break;
	case 3:
		t->thigh = v;
		break;
	default:
		return;
	}
	i2c_sim_sensor_compare(t);
}

static int i2c_sim_sensor_temp_get(void *data, u64 *val)
{
	struct i2c_sim_sensor *t = data;

	mutex_lock(&i2c_sim_lock);
	*val = (u64)(s64)t->temp_mc;
	mutex_unlock(&i2c_sim_lock);
	return 0;
}

static int i2c_sim_sensor_temp_set(void *data, u64 val)
{
	struct i2c_sim_sensor *t = data;
	s64 mc = (s64)val;

	if (mc < -273150 || mc > 1000000)
		return -EINVAL;
	mutex_lock(&i2c_sim_lock);
	t->temp_mc = mc;
	i2c_sim_sensor_compare(t);
	mutex_unlock(&i2c_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE_SIGNED(i2c_sim_sensor_temp_fops, i2c_sim_sensor_temp_get,
			 i2c_sim_sensor_temp_set, "%lld\n");

static int i2c_sim_sensor_pointer_get(void *data, u64 *val)
{
	struct i2c_sim_sensor *t = data;

	mutex_lock(&i2c_sim_lock);
	*val = t->pointer;
	mutex_unlock(&i2c_sim_lock);
	return 0;
}

static int i2c_sim_sensor_pointer_set(void *data, u64 val)
{
	struct i2c_sim_sensor *t = data;

	if (val > 3)
		return -EINVAL;
	mutex_lock(&i2c_sim_lock);
	t->pointer = val;
	mutex_unlock(&i2c_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(i2c_sim_sensor_pointer_fops, i2c_sim_sensor_pointer_get,
			 i2c_sim_sensor_pointer_set, "%llu\n");

static int i2c_sim_sensor_reset_set(void *data, u64 val)
{
	mutex_lock(&i2c_sim_lock);
	i2c_sim_sensor_reset(data);
	mutex_unlock(&i2c_sim_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(i2c_sim_sensor_reset_fops, NULL, i2c_sim_sensor_reset_set, "%llu\n");

static ssize_t i2c_sim_sensor_regs_read(struct file *file, char __user *ubuf, size_t count,
					loff_t *ppos)
{
	struct i2c_sim_sensor *t = file->private_data;
	u8 regs[8];
	int r;

	mutex_lock(&i2c_sim_lock);
	for (r = 0; r < 4; r++) {
		u16 v = i2c_sim_sensor_reg(t, r);

		regs[2 * r] = v >> 8;
		regs[2 * r + 1] = v & 0xFF;
	}
	mutex_unlock(&i2c_sim_lock);
	return simple_read_from_buffer(ubuf, count, ppos, regs, sizeof(regs));
}

static const struct file_operations i2c_sim_sensor_regs_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = i2c_sim_sensor_regs_read,
	.llseek = default_llseek,
};

static void i2c_sim_sensor_debugfs(struct i2c_sim_sensor *t, struct dentry *dir)
{
	debugfs_create_file_unsafe("temperature", 0644, dir, t, &i2c_sim_sensor_temp_fops);
	debugfs_create_file_unsafe("pointer", 0644, dir, t, &i2c_sim_sensor_pointer_fops);
	debugfs_create_file_unsafe("reset", 0200, dir, t, &i2c_sim_sensor_reset_fops);
	debugfs_create_file_size("regs", 0444, dir, t, &i2c_sim_sensor_regs_fops, 8);
}
