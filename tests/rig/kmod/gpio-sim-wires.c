// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Wires between two lines of a gpio-sim chip.
 *
 * Not a module of its own: setup.sh includes this file into gpio-sim.c, before its
 * gpio_sim_apply_pull(), and hooks the functions below into gpio-sim's paths that change
 * a line's value, direction, pull or owner.  It needs struct gpio_sim_chip with an
 * `int *wire` member (the peer of each line, -1 for none) and struct gpio_sim_attribute.
 *
 * A wired line that a consumer drives as an output sets the level of its peer, as a pull
 * from outside would: a requested input sees the new level at once, with its edge event.
 * A line nobody drives shows its own pull (sysfs `pull` or the bias of a request) again.
 * When both ends are outputs, neither drives the other.  The pull of a driven line may
 * change (the value written to `pull` is kept) but its level stays the driver's.
 *
 * sysfs, beside each line's `value` and `pull`: sim_gpioN/wire reads the peer's offset or
 * "none"; writing an offset wires the two lines (any earlier wire of either end goes),
 * writing "none" (or -1) removes the line's wire.
 *
 * Every function here runs with chip->lock held, except the sysfs callbacks, which take it.
 */

static int gpio_sim_wire_init(struct gpio_sim_chip *chip, struct device *dev,
			      unsigned int num_lines)
{
	unsigned int i;

	chip->wire = devm_kmalloc_array(dev, num_lines, sizeof(*chip->wire),
					GFP_KERNEL);
	if (!chip->wire)
		return -ENOMEM;
	for (i = 0; i < num_lines; i++)
		chip->wire[i] = -1;
	return 0;
}

static bool gpio_sim_wire_driving(struct gpio_sim_chip *chip, unsigned int offset)
{
	return test_bit(offset, chip->request_map) &&
	       !test_bit(offset, chip->direction_map);
}

/* The peer of @offset drives it: a pull must not change its level. */
static bool gpio_sim_wire_driven(struct gpio_sim_chip *chip, unsigned int offset)
{
	int peer = chip->wire[offset];

	return peer >= 0 && gpio_sim_wire_driving(chip, peer);
}

/*
 * Sets the level of a line nobody drives, with the edge event a requested input gets.
 * Not inlined: the rig's pin recorder puts a kprobe on it (offset, level).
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

/* A line nobody drives: its peer's output, else its own pull. */
static void gpio_sim_wire_settle(struct gpio_sim_chip *chip, unsigned int offset)
{
	int peer = chip->wire[offset];

	if (gpio_sim_wire_driving(chip, offset))
		return;
	if (peer >= 0 && gpio_sim_wire_driving(chip, peer))
		gpio_sim_wire_level(chip, offset,
				    !!test_bit(peer, chip->value_map));
	else
		gpio_sim_wire_level(chip, offset,
				    !!test_bit(offset, chip->pull_map));
}

/* @offset's value, direction or owner changed: both ends of its wire follow. */
static void gpio_sim_wire_changed(struct gpio_sim_chip *chip, unsigned int offset)
{
	int peer = chip->wire[offset];

	if (peer < 0)
		return;
	gpio_sim_wire_settle(chip, offset);
	gpio_sim_wire_settle(chip, peer);
}

static void gpio_sim_wire_changed_mask(struct gpio_sim_chip *chip,
				       const unsigned long *mask)
{
	unsigned int offset;

	for_each_set_bit(offset, mask, chip->gc.ngpio)
		gpio_sim_wire_changed(chip, offset);
}

static ssize_t gpio_sim_sysfs_wire_show(struct device *dev,
					struct device_attribute *attr, char *buf)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	int peer;

	scoped_guard(mutex, &chip->lock)
		peer = chip->wire[line_attr->offset];

	return peer < 0 ? sysfs_emit(buf, "none\n") : sysfs_emit(buf, "%d\n", peer);
}

static ssize_t gpio_sim_sysfs_wire_store(struct device *dev,
					 struct device_attribute *attr,
					 const char *buf, size_t len)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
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

	guard(mutex)(&chip->lock);

	old = chip->wire[offset];
	if (old >= 0)
		chip->wire[old] = -1;
	chip->wire[offset] = -1;
	if (peer >= 0) {
		old_peer = chip->wire[peer];
		if (old_peer >= 0) {
			chip->wire[old_peer] = -1;
			gpio_sim_wire_settle(chip, old_peer);
		}
		chip->wire[peer] = offset;
		chip->wire[offset] = peer;
		gpio_sim_wire_settle(chip, peer);
	}
	if (old >= 0 && old != peer)
		gpio_sim_wire_settle(chip, old);
	gpio_sim_wire_settle(chip, offset);

	return len;
}

static struct attribute *gpio_sim_wire_attr(struct device *dev, unsigned int offset)
{
	struct gpio_sim_attribute *wire_attr;

	wire_attr = devm_kzalloc(dev, sizeof(*wire_attr), GFP_KERNEL);
	if (!wire_attr)
		return NULL;
	sysfs_attr_init(&wire_attr->dev_attr.attr);
	wire_attr->offset = offset;
	wire_attr->dev_attr.attr.name = "wire";
	wire_attr->dev_attr.attr.mode = 0644;
	wire_attr->dev_attr.show = gpio_sim_sysfs_wire_show;
	wire_attr->dev_attr.store = gpio_sim_sysfs_wire_store;
	return &wire_attr->dev_attr.attr;
}
