# Hooks the board's electrics (kmod/gpio-sim-wires.c: levels, pulls, wires, parts; and
# kmod/gpio-sim-ranger.c) into gpio-sim.c (run by setup.sh, which checks that every one
# of them applied). Each substitution is confined to one function or struct.
#
# The chip's lock becomes a raw spinlock, taken with interrupts off, so that the ranger's
# thread changes a line's level at the exact time it has waited for and the edge's
# interrupt comes as the lock is let go; nothing gpio-sim does under that lock sleeps.
/^struct gpio_sim_chip {/,/^};/ s|^\tstruct mutex lock;$|\traw_spinlock_t lock;|
/^struct gpio_sim_chip {/,/^};/ s|^\tunsigned long \*pull_map;$|&\n\tstruct gpio_sim_board *board;|
s|guard(mutex)(&chip->lock)|guard(raw_spinlock_irqsave)(\&chip->lock)|
s|scoped_guard(mutex, &chip->lock)|scoped_guard(raw_spinlock_irqsave, \&chip->lock)|
/^static int gpio_sim_add_bank(/,/^}/ s|^\tret = devm_mutex_init(dev, &chip->lock);$|\traw_spin_lock_init(\&chip->lock);\n\tret = gpio_sim_board_init(chip, dev, num_lines);|
/^static int gpio_sim_add_bank(/,/^}/ s|^\treturn gpio_sim_setup_sysfs(chip);$|\tret = devm_add_action_or_reset(dev, gpio_sim_board_stop, chip);\n\tif (ret)\n\t\treturn ret;\n\n&|
# Our gpio_sim_apply_pull (in gpio-sim-wires.c) replaces gpio-sim's own.
s|^static int gpio_sim_apply_pull(struct gpio_sim_chip \*chip,$|#include "gpio-sim-wires.c"\n\nstatic int __maybe_unused gpio_sim_apply_pull_replaced(struct gpio_sim_chip *chip,|
s|^#define GPIO_SIM_NUM_ATTRS\t3 .*|#define GPIO_SIM_NUM_ATTRS\t7 /* value, pull, wire, drive, resistor, ranger, sentinel */|
/^static void gpio_sim_set(/,/^}/ s|^\t\t__assign_bit(offset, chip->value_map, value);$|\t{\n&\n\t\tgpio_sim_line_changed(chip, offset);\n\t}|
/^static void gpio_sim_set_multiple(/,/^}/ s|^\tscoped_guard(\(.*\))$|\tscoped_guard(\1) {|
/^static void gpio_sim_set_multiple(/,/^}/ s|^\t\t\t       gc->ngpio);$|&\n\t\tgpio_sim_line_changed_mask(chip, mask);\n\t}|
/^static int gpio_sim_direction_output(/,/^}/ s|^\t\t__assign_bit(offset, chip->value_map, value);$|&\n\t\tgpio_sim_line_changed(chip, offset);|
/^static int gpio_sim_direction_input(/,/^}/ s|^\t\t__set_bit(offset, chip->direction_map);$|\t{\n&\n\t\tgpio_sim_line_changed(chip, offset);\n\t}|
/^static void gpio_sim_free(/,/^}/ s|^\t\t__clear_bit(offset, chip->request_map);$|&\n\t\tgpio_sim_line_changed(chip, offset);|
/^static int gpio_sim_set_config(/,/^}/ s|^\tdefault:$|\tcase PIN_CONFIG_BIAS_DISABLE:\n\t\treturn gpio_sim_bias_disable(chip, offset);\n&|
/^static int gpio_sim_setup_sysfs(/,/^}/ s|^\t\tattrs\[1\] = &pull_dev_attr->attr;$|&\n\t\tret = gpio_sim_board_attrs(dev, i, \&attrs[2]);\n\t\tif (ret)\n\t\t\treturn ret;|
/^static ssize_t gpio_sim_sysfs_pull_store(/,/^}/ s|^\tret = gpio_sim_apply_pull(chip, line_attr->offset, pull);$|\tret = gpio_sim_outside_pull(chip, line_attr->offset, pull);|
