// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * An ultrasonic ranger (of the common two-pin, trigger/echo kind) on two lines of a
 * gpio-sim chip.  Included by gpio-sim-wires.c; off until switched on.
 *
 * A pulse of at least 10 us on the trigger line (high, then low again) starts a
 * measurement: 450 us after the trigger falls (the part's burst of eight 40 kHz cycles
 * and its set-up) the part drives the echo line high, for 2 x distance / 343 m/s, then low
 * again.  Beyond 4 m nothing echoes: the echo stays high for the part's 38 ms time-out.
 * Triggers during a measurement are ignored, as the part does.  While the ranger is on,
 * the echo line is driven (low between pulses).
 *
 * Both of the echo's edges are made by a kernel thread of the part's own, at the lowest
 * real-time priority.  It sleeps until the rise is due (a timer of the emulated machine
 * fires some 100 us late: the rise comes that much later than the part's delay), and
 * until GPIO_SIM_RANGER_EARLY_NS before the fall is due, then waits for the exact time,
 * with interrupts on and giving way to every irq thread.  So each edge's event is stamped
 * as soon as the edge is made, and the rise's irq thread runs while the echo is still
 * high, as on a board whose ranger is no part of the CPU.  (Edges made in a timer's
 * callback, with a wait in it for the exact time, held the board's only CPU with interrupts
 * off: a short echo's edges reached a program together after the fall, both as falls; and
 * a thread woken from such a callback is switched to before the edge's event is stamped.)
 *
 * sysfs sim_gpioN/ranger: writing "ECHO DISTANCE_UM" to the trigger line's file switches
 * the ranger on (or changes its distance, in micrometres) with N as trigger and line
 * ECHO as echo; writing "none" to any line's file switches it off.  Reading gives
 * "ECHO DISTANCE_UM" on the trigger line, "none" elsewhere.
 */

#define GPIO_SIM_RANGER_MIN_TRIGGER_NS	(10 * NSEC_PER_USEC)
#define GPIO_SIM_RANGER_DELAY_NS	(450 * NSEC_PER_USEC)
#define GPIO_SIM_RANGER_RANGE_UM	4000000ULL
#define GPIO_SIM_RANGER_TIMEOUT_NS	(38 * NSEC_PER_MSEC)
#define GPIO_SIM_RANGER_MAX_UM		100000000U
#define GPIO_SIM_RANGER_EARLY_NS	(400 * NSEC_PER_USEC)

#include <linux/kthread.h>
#include <linux/sched.h>

enum gpio_sim_ranger_phase { RANGER_IDLE, RANGER_BURST, RANGER_ECHO };

struct gpio_sim_ranger {
	struct gpio_sim_chip *chip;
	struct task_struct *thread;	/* makes the echo's edges */
	int trigger, echo;		/* -1: off */
	u32 distance_um;
	int trigger_level;		/* as last seen */
	ktime_t trigger_rise;
	ktime_t echo_start;		/* when the echo rises (in RANGER_BURST) */
	ktime_t echo_end;		/* when the echo falls (in RANGER_ECHO) */
	enum gpio_sim_ranger_phase phase;
	bool stopped;
};

static u64 gpio_sim_ranger_echo_ns(u32 distance_um)
{
	if (distance_um > GPIO_SIM_RANGER_RANGE_UM)
		return GPIO_SIM_RANGER_TIMEOUT_NS;
	/* 2 * d / 343 m/s = d[um] * 2000 / 343 ns */
	return div_u64((u64)distance_um * 2000, 343);
}

/* The trigger line's level may have changed. */
static void gpio_sim_ranger_saw(struct gpio_sim_chip *chip, unsigned int offset)
{
	struct gpio_sim_ranger *r = chip->board->ranger;
	int level;
	ktime_t now;

	if (r->trigger != (int)offset)
		return;
	level = !!test_bit(offset, chip->value_map);
	if (level == r->trigger_level)
		return;
	r->trigger_level = level;
	now = ktime_get();
	if (level) {
		r->trigger_rise = now;
		return;
	}
	if (r->phase != RANGER_IDLE || r->stopped ||
	    ktime_to_ns(ktime_sub(now, r->trigger_rise)) < GPIO_SIM_RANGER_MIN_TRIGGER_NS)
		return;
	r->phase = RANGER_BURST;
	r->echo_start = ktime_add_ns(now, GPIO_SIM_RANGER_DELAY_NS);
	wake_up_process(r->thread);
}

/* The part's thread: makes each echo's rise and fall at their times. */
static int gpio_sim_ranger_thread(void *data)
{
	struct gpio_sim_ranger *r = data;
	struct gpio_sim_chip *chip = r->chip;
	enum gpio_sim_ranger_phase phase;
	ktime_t due, wake;

	sched_set_fifo_low(current);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		scoped_guard(raw_spinlock_irqsave, &chip->lock) {
			phase = r->phase;
			due = phase == RANGER_BURST ? r->echo_start : r->echo_end;
		}
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		if (phase == RANGER_IDLE) {
			schedule();
			continue;
		}
		/*
		 * The rise may come late (the part's delay is no exact figure, and the width
		 * counts from the rise as made); the fall must not.  The wait before the fall
		 * keeps the program from running: none before the rise, so that the program
		 * is waiting for the echo when it comes.
		 */
		wake = phase == RANGER_BURST ? due : ktime_sub_ns(due, GPIO_SIM_RANGER_EARLY_NS);
		if (ktime_before(ktime_get(), wake)) {
			schedule_hrtimeout(&wake, HRTIMER_MODE_ABS);
			continue;  /* (switched off meanwhile?) */
		}
		__set_current_state(TASK_RUNNING);
		while (ktime_before(ktime_get(), due) && !kthread_should_stop())
			cond_resched();  /* the irq threads first */

		guard(raw_spinlock_irqsave)(&chip->lock);
		if (r->phase != phase || r->echo < 0 || r->stopped)
			continue;  /* switched off, or on anew, meanwhile */
		if (phase == RANGER_BURST) {
			/* the width counts from the rise as it happens (before the edge's work) */
			r->echo_end = ktime_add_ns(ktime_get(), gpio_sim_ranger_echo_ns(r->distance_um));
			gpio_sim_part_drive(chip, r->echo, 1);
			r->phase = RANGER_ECHO;
		} else {
			gpio_sim_part_drive(chip, r->echo, 0);
			r->phase = RANGER_IDLE;
		}
	}
}

static int gpio_sim_ranger_init(struct gpio_sim_chip *chip, struct device *dev)
{
	struct gpio_sim_ranger *r;

	r = devm_kzalloc(dev, sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	r->chip = chip;
	r->trigger = r->echo = -1;
	r->thread = kthread_run(gpio_sim_ranger_thread, r, "gpio-sim-ranger");
	if (IS_ERR(r->thread))
		return PTR_ERR(r->thread);
	chip->board->ranger = r;
	return 0;
}

/* Off: the thread makes no more edges (it looks at the phase under the lock). */
static void gpio_sim_ranger_off(struct gpio_sim_chip *chip)
{
	struct gpio_sim_ranger *r = chip->board->ranger;
	int echo;

	scoped_guard(raw_spinlock_irqsave, &chip->lock) {
		r->trigger = -1;
		echo = r->echo;
		r->echo = -1;
		r->phase = RANGER_IDLE;
		if (echo >= 0)
			gpio_sim_part_drive(chip, echo, -1);
	}
}

static void gpio_sim_ranger_stop(struct gpio_sim_chip *chip)
{
	scoped_guard(raw_spinlock_irqsave, &chip->lock)
		chip->board->ranger->stopped = true;
	gpio_sim_ranger_off(chip);
	kthread_stop(chip->board->ranger->thread);
}

static ssize_t gpio_sim_sysfs_ranger_show(struct device *dev,
					  struct device_attribute *attr, char *buf)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	struct gpio_sim_ranger *r = chip->board->ranger;
	int echo = -1;
	u32 um = 0;

	scoped_guard(raw_spinlock_irqsave, &chip->lock) {
		if (r->trigger == (int)line_attr->offset) {
			echo = r->echo;
			um = r->distance_um;
		}
	}
	if (echo < 0)
		return sysfs_emit(buf, "none\n");
	return sysfs_emit(buf, "%d %u\n", echo, um);
}

static ssize_t gpio_sim_sysfs_ranger_store(struct device *dev,
					   struct device_attribute *attr,
					   const char *buf, size_t len)
{
	struct gpio_sim_attribute *line_attr = to_gpio_sim_attr(attr);
	struct gpio_sim_chip *chip = dev_get_drvdata(dev);
	struct gpio_sim_ranger *r = chip->board->ranger;
	int trigger = line_attr->offset, echo;
	unsigned int um;
	char extra;

	if (sysfs_streq(buf, "none")) {
		gpio_sim_ranger_off(chip);
		return len;
	}
	if (sscanf(buf, "%d %u %c", &echo, &um, &extra) != 2 ||
	    echo < 0 || echo >= (int)chip->gc.ngpio || echo == trigger ||
	    um > GPIO_SIM_RANGER_MAX_UM)
		return -EINVAL;

	scoped_guard(raw_spinlock_irqsave, &chip->lock) {
		if (r->trigger == trigger && r->echo == echo) {
			r->distance_um = um;
			return len;
		}
	}
	gpio_sim_ranger_off(chip);
	guard(raw_spinlock_irqsave)(&chip->lock);
	if (r->stopped)
		return -ENODEV;
	r->trigger = trigger;
	r->echo = echo;
	r->distance_um = um;
	r->trigger_level = !!test_bit(trigger, chip->value_map);
	r->phase = RANGER_IDLE;
	gpio_sim_part_drive(chip, echo, 0);
	return len;
}
