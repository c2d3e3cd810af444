# Hooks the wires of kmod/gpio-sim-wires.c into gpio-sim.c (run by setup.sh, which checks
# that every one of them applied). Each substitution is confined to one function.
/^static int gpio_sim_apply_pull(/,/^}/ s|^\tguard(mutex)(&chip->lock);$|&\n\n\tif (gpio_sim_wire_driven(chip, offset))\n\t\tgoto set_pull;|
s|^static int gpio_sim_apply_pull(struct gpio_sim_chip \*chip,$|#include "gpio-sim-wires.c"\n\n&|
s|^#define GPIO_SIM_NUM_ATTRS\t3 .*|#define GPIO_SIM_NUM_ATTRS\t4 /* value, pull, wire and sentinel */|
s|^\tunsigned long \*pull_map;$|&\n\tint *wire;|
/^static void gpio_sim_set(/,/^}/ s|^\t\t__assign_bit(offset, chip->value_map, value);$|\t{\n&\n\t\tgpio_sim_wire_changed(chip, offset);\n\t}|
/^static void gpio_sim_set_multiple(/,/^}/ s|^\tscoped_guard(mutex, &chip->lock)$|& {|
/^static void gpio_sim_set_multiple(/,/^}/ s|^\t\t\t       gc->ngpio);$|&\n\t\tgpio_sim_wire_changed_mask(chip, mask);\n\t}|
/^static int gpio_sim_direction_output(/,/^}/ s|^\t\t__assign_bit(offset, chip->value_map, value);$|&\n\t\tgpio_sim_wire_changed(chip, offset);|
/^static int gpio_sim_direction_input(/,/^}/ s|^\t\t__set_bit(offset, chip->direction_map);$|\t{\n&\n\t\tgpio_sim_wire_changed(chip, offset);\n\t}|
/^static void gpio_sim_free(/,/^}/ s|^\t\t__clear_bit(offset, chip->request_map);$|&\n\t\tgpio_sim_wire_changed(chip, offset);|
/^static int gpio_sim_setup_sysfs(/,/^}/ s|^\t\tattrs\[1\] = &pull_dev_attr->attr;$|&\n\t\tattrs[2] = gpio_sim_wire_attr(dev, i);\n\t\tif (!attrs[2])\n\t\t\treturn -ENOMEM;|
/^static int gpio_sim_add_bank(/,/^}/ s|^\tchip->irq_sim = devm_irq_domain_create_sim_full(|\tret = gpio_sim_wire_init(chip, dev, num_lines);\n\tif (ret)\n\t\treturn ret;\n\n&|
