// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The board's electrics around the lines of a gpio-sim chip: pulls, wires between two
 * lines, parts that drive a line, the board's own resistors.
 *
 * Not a module of its own: setup.sh includes this file into gpio-sim.c, before the
 * original gpio_sim_apply_pull() (which this file's one replaces), and hooks the
 * functions below into gpio-sim's paths that change a line's value, direction, bias or
 * owner.  It needs struct gpio_sim_chip with a `struct gpio_sim_board *board` member and
 * struct gpio_sim_attribute.
 *
 * The level of a line the program does not drive as an output is decided as on a board:
 *   1. a part driving the line (sysfs `drive`: the button's switch to ground, the ranger's
 *      echo), on the line or on its wired peer;
 *   2. the program's output on the wired peer;
 *   3. a resistor of the board (sysfs `resistor`: GPIO 2/3's pull-ups), on the line or on
 *      its peer;
 *   4. a pull, on the line or on its peer: the bias of a request, or one from outside
 *      (sysfs `pull`: an external resistor, which a request without bias does not switch
 *      off); two opposite pulls on one wire: the one set last wins, on both ends;
 *   5. nothing (the bias disabled on both ends): the line keeps its level.
 * Out of reset a line is pulled as on a Pi (BCM2711 and RP1 alike): GPIO 0-8 up, the
 * others down.
 * A requested input sees each change at once, with its edge event.  A line the program
 * drives shows what it drives; two outputs on one wire do not drive each other.
 *
 * sysfs, beside each line's `value` and `pull` (sim_gpioN/):
 *   wire      the peer's offset or "none"; writing an offset wires the two lines (any
 *             earlier wire of either end goes), writing "none" (or -1) removes the wire;
 *   drive     what a part drives onto the line: "none", "low" or "high"; writing "reset"
 *             puts the line back as out of reset (no part, no outside pull, its reset
 *             pull; wire and resistor stay);
 *   resistor  a resistor of the board on the line: "none", "pull-up" or "pull-down";
 *   ranger    see gpio-sim-ranger.c.
 *
 * Every function here runs with chip->lock held, except the sysfs callbacks and the
 * set-up, which take it where needed.
 */

struct gpio_sim_board_line {
	int wire;		/* peer offset, -1: none */
	s8 drive;		/* a part's drive: -1 none, 0 low, 1 high */
	s8 resistor;		/* the board's resistor: -1 none, 0 down, 1 up */
	bool nopull;		/* the bias was disabled */
	bool outside;		/* the pull came from outside (sysfs), not from a bias */
	u64 pull_seq;		/* when the pull was last set (for opposite pulls) */
};

struct gpio_sim_ranger;

struct gpio_sim_board {
	struct gpio_sim_board_line *line;
	u64 pull_seq;
	struct gpio_sim_ranger *ranger;
};

static void gpio_sim_ranger_saw(struct gpio_sim_chip *chip, unsigned int offset);

static bool gpio_sim_line_driving(struct gpio_sim_chip *chip, unsigned int offset)
{
	return test_bit(offset, chip->request_map) &&
	       !test_bit(offset, chip->direction_map);
}

/*
 * Sets the level of a line the program does not drive, with the edge event a requested
 * input gets.  Not inlined: the rig's pin recorder puts a kprobe on it (offset, level).
 */
static noinline void gpio_sim_wire_level(struct gpio_sim_chip *chip,
					 unsigned int offset, int level)
{
	int irq, irq_type;

	lockdep_assert_held(&chip->lock);

	if (level == !!test_bit(offset, chip->value_map))
		return;

	if (test_bit(offset, chip->request_map) &&
	    test_bit(offset, chip->direction_map)) {
		irq = irq_find_mapping(chip->irq_sim, offset);
		if (irq) {
			irq_type = irq_get_trigger_type(irq);
			if ((level && (irq_type & IRQ_TYPE_EDGE_RISING)) ||
			    (!level && (irq_type & IRQ_TYPE_EDGE_FALLING)))
				irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING,
						      true);
		}
	}
	__assign_bit(offset, chip->value_map, level);
}

/* The level the board gives a line nobody drives as an output; -1: it keeps its own. */
static int gpio_sim_line_resolve(struct gpio_sim_chip *chip, unsigned int offset)
{
	struct gpio_sim_board_line *l = &chip->board->line[offset], *p = NULL;
	int peer = l->wire, level = -1;
	u64 seq = 0;

	if (peer >= 0)
		p = &chip->board->line[peer];
	if (l->drive >= 0)
		return l->drive;
	if (p && p->drive >= 0)
		return p->drive;
	if (p && gpio_sim_line_driving(chip, peer))
		return !!test_bit(peer, chip->value_map);
	if (l->resistor >= 0)
		return l->resistor;
	if (p && p->resistor >= 0)
		return p->resistor;
	if (!l->nopull || l->outside) {
		level = !!test_bit(offset, chip->pull_map);
		seq = l->pull_seq;
	}
	if (p && (!p->nopull || p->outside) && (level < 0 || p->pull_seq > seq))
		level = !!test_bit(peer, chip->pull_map);
	return level;
}

static void gpio_sim_line_settle(struct gpio_sim_chip *chip, unsigned int offset)
{
	int level;

	if (gpio_sim_line_driving(chip, offset))
		return;
	level = gpio_sim_line_resolve(chip, offset);
	if (level >= 0)
		gpio_sim_wire_level(chip, offset, level);
}

/* Something about @offset changed: it and its wired peer settle again. */
static void gpio_sim_line_changed(struct gpio_sim_chip *chip, unsigned int offset)
{
	int peer = chip->board->line[offset].wire;

	gpio_sim_line_settle(chip, offset);
	gpio_sim_ranger_saw(chip, offset);
	if (peer >= 0) {
		gpio_sim_line_settle(chip, peer);
		gpio_sim_ranger_saw(chip, peer);
	}
}

static void gpio_sim_line_changed_mask(struct gpio_sim_chip *chip,
				       const unsigned long *mask)
{
	unsigned int offset;

	for_each_set_bit(offset, mask, chip->gc.ngpio)
		gpio_sim_line_changed(chip, offset);
}

/*
 * A pull set on the line, by a request's bias or from outside (sysfs `pull`).  Not
 * inlined: the rig's pin recorder puts a kprobe on it.
 */
static noinline int gpio_sim_apply_pull(struct gpio_sim_chip *chip,
					unsigned int offset, int value)
{
	struct gpio_sim_board_line *l = &chip->board->line[offset];

	guard(raw_spinlock_irqsave)(&chip->lock);

	__assign_bit(offset, chip->pull_map, value);
	l->nopull = false;
	l->outside = false;
	l->pull_seq = ++chip->board->pull_seq;
	gpio_sim_line_changed(chip, offset);
	return 0;
}

/* A pull from outside (sysfs `pull`). */
static int gpio_sim_outside_pull(struct gpio_sim_chip *chip, unsigned int offset, int value)
{
	int ret = gpio_sim_apply_pull(chip, offset, value);

	scoped_guard(raw_spinlock_irqsave, &chip->lock)
		chip->board->line[offset].outside = true;
	return ret;
}

#define GPIO_SIM_BOARD_LAST_PULLED_UP	8	/* out of reset: 0-8 up, the rest down */

/* The line as out of reset: no part, its reset pull (wire and resistor stay). */
static void gpio_sim_line_reset(struct gpio_sim_chip *chip, unsigned int offset)
{
	struct gpio_sim_board_line *l = &chip->board->line[offset];

	lockdep_assert_held(&chip->lock);

	l->drive = -1;
	l->nopull = false;
	l->outside = false;
	l->pull_seq = 0;
	__assign_bit(offset, chip->pull_map, offset <= GPIO_SIM_BOARD_LAST_PULLED_UP);
	gpio_sim_line_changed(chip, offset);
}

/* A request without bias: the line's pull is off until a pull is set again. */
static int gpio_sim_bias_disable(struct gpio_sim_chip *chip, unsigned int offset)
{
	guard(raw_spinlock_irqsave)(&chip->lock);

	chip->board->line[offset].nopull = true;
	gpio_sim_line_changed(chip, offset);
	return 0;
}

/*
 * A part drives the line (0, 1) or lets go of it (-1).  Not inlined: the rig's pin
 * recorder puts a kprobe on it (offset, drive).
 */
static noinline void gpio_sim_part_drive(struct gpio_sim_chip *chip,
					 unsigned int offset, int drive)
{
	lockdep_assert_held(&chip->lock);

	chip->board->line[offset].drive = drive;
	gpio_sim_line_changed(chip, offset);
}

#include "gpio-sim-ranger.c"

static int gpio_sim_board_init(struct gpio_sim_chip *chip, struct device *dev,
			       unsigned int num_lines)
{
	unsigned int i;

	chip->board = devm_kzalloc(dev, sizeof(*chip->board), GFP_KERNEL);
	if (!chip->board)
		return -ENOMEM;
	chip->board->line = devm_kcalloc(dev, num_lines, sizeof(*chip->board->line),
					 GFP_KERNEL);
	if (!chip->board->line)
		return -ENOMEM;
	for (i = 0; i < num_lines; i++) {
		chip->board->line[i].wire = -1;
		chip->board->line[i].drive = -1;
		chip->board->line[i].resistor = -1;
		__assign_bit(i, chip->pull_map, i <= GPIO_SIM_BOARD_LAST_PULLED_UP);
		__assign_bit(i, chip->value_map, i <= GPIO_SIM_BOARD_LAST_PULLED_UP);
	}
	return gpio_sim_ranger_init(chip, dev);
}

static void gpio_sim_board_stop(void *data)
{
	gpio_sim_ranger_stop(data);
}

/* "none" or -1 -> -1; an entry of @names -> its index. */
static int gpio_sim_board_parse(const char *buf, const char *const *names, int n)
{
	int i;

	if (sysfs_streq(buf, "none") || sysfs_streq(buf, "-1"))
		return -1;
	for (i = 0; i < n; i++)
		if (sysfs_streq(buf, names[i]))
			return i;
	return -EINVAL;
}

static ssize_t gpio_sim_sysfs_wire_show(struct device *dev,
					struct device_attribute *attr, char *buf)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int peer;

	scoped_guard(raw_spinlock_irqsave, &chip->lock)
		peer = chip->board->line[line_attr->offset].wire;

	return peer < 0 ? sysfs_emit(buf, "none\n") : sysfs_emit(buf, "%d\n", peer);
}

static ssize_t gpio_sim_sysfs_wire_store(struct device *dev,
					 struct device_attribute *attr,
					 const char *buf, size_t len)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	struct gpio_sim_board_line *line = chip->board->line;
	unsigned int offset = line_attr->offset;
	int peer, old, old_peer;

	if (sysfs_streq(buf, "none")) {
		peer = -1;
	} else {
		int ret = kstrtoint(buf, 0, &peer);

		if (ret)
			return ret;
		if (peer < -1 || peer >= (int)chip->gc.ngpio || peer == (int)offset)
			return -EINVAL;
	}

	guard(raw_spinlock_irqsave)(&chip->lock);

	old = line[offset].wire;
	if (old >= 0)
		line[old].wire = -1;
	line[offset].wire = -1;
	if (peer >= 0) {
		old_peer = line[peer].wire;
		if (old_peer >= 0) {
			line[old_peer].wire = -1;
			gpio_sim_line_changed(chip, old_peer);
		}
		line[peer].wire = offset;
		line[offset].wire = peer;
	}
	if (old >= 0 && old != peer)
		gpio_sim_line_changed(chip, old);
	gpio_sim_line_changed(chip, offset);

	return len;
}

static const char *const gpio_sim_drive_names[] = { "low", "high" };
static const char *const gpio_sim_resistor_names[] = { "pull-down", "pull-up" };

static ssize_t gpio_sim_sysfs_drive_show(struct device *dev,
					 struct device_attribute *attr, char *buf)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int drive;

	scoped_guard(raw_spinlock_irqsave, &chip->lock)
		drive = chip->board->line[line_attr->offset].drive;

	return sysfs_emit(buf, "%s\n", drive < 0 ? "none" : gpio_sim_drive_names[drive]);
}

static ssize_t gpio_sim_sysfs_drive_store(struct device *dev,
					  struct device_attribute *attr,
					  const char *buf, size_t len)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int drive = gpio_sim_board_parse(buf, gpio_sim_drive_names, 2);

	if (sysfs_streq(buf, "reset")) {
		guard(raw_spinlock_irqsave)(&chip->lock);
		gpio_sim_line_reset(chip, line_attr->offset);
		return len;
	}
	if (drive < -1)
		return drive;

	guard(raw_spinlock_irqsave)(&chip->lock);
	gpio_sim_part_drive(chip, line_attr->offset, drive);
	return len;
}

static ssize_t gpio_sim_sysfs_resistor_show(struct device *dev,
					    struct device_attribute *attr, char *buf)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int r;

	scoped_guard(raw_spinlock_irqsave, &chip->lock)
		r = chip->board->line[line_attr->offset].resistor;

	return sysfs_emit(buf, "%s\n", r < 0 ? "none" : gpio_sim_resistor_names[r]);
}

static ssize_t gpio_sim_sysfs_resistor_store(struct device *dev,
					     struct device_attribute *attr,
					     const char *buf, size_t len)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int r = gpio_sim_board_parse(buf, gpio_sim_resistor_names, 2);

	if (r < -1)
		return r;

	guard(raw_spinlock_irqsave)(&chip->lock);
	chip->board->line[line_attr->offset].resistor = r;
	gpio_sim_line_changed(chip, line_attr->offset);
	return len;
}

static struct attribute *gpio_sim_board_attr(struct device *dev, unsigned int offset,
					     const char *name,
					     ssize_t (*show)(struct device *,
							     struct device_attribute *, char *),
					     ssize_t (*store)(struct device *,
							      struct device_attribute *,
							      const char *, size_t))
{
	struct gpio_sim_attribute *a;

	a = devm_kzalloc(dev, sizeof(*a), GFP_KERNEL);
	if (!a)
		return NULL;
	sysfs_attr_init(&a->dev_attr.attr);
	a->offset = offset;
	a->dev_attr.attr.name = name;
	a->dev_attr.attr.mode = 0644;
	a->dev_attr.show = show;
	a->dev_attr.store = store;
	return &a->dev_attr.attr;
}

/* The line's attributes beyond gpio-sim's value and pull: four entries of @attrs. */
static int gpio_sim_board_attrs(struct device *dev, unsigned int offset,
				struct attribute **attrs)
{
	attrs[0] = gpio_sim_board_attr(dev, offset, "wire", gpio_sim_sysfs_wire_show,
				       gpio_sim_sysfs_wire_store);
	attrs[1] = gpio_sim_board_attr(dev, offset, "drive", gpio_sim_sysfs_drive_show,
				       gpio_sim_sysfs_drive_store);
	attrs[2] = gpio_sim_board_attr(dev, offset, "resistor",
				       gpio_sim_sysfs_resistor_show,
				       gpio_sim_sysfs_resistor_store);
	attrs[3] = gpio_sim_board_attr(dev, offset, "ranger", gpio_sim_sysfs_ranger_show,
				       gpio_sim_sysfs_ranger_store);
	return attrs[0] && attrs[1] && attrs[2] && attrs[3] ? 0 : -ENOMEM;
}
