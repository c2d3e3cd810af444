// SPDX-License-Identifier: GPL-2.0
/*
 * pwm-sim: a PWM chip without hardware, for korvane's simulated board.
 *
 * It registers a platform device for each name of the "devname" parameter (a
 * comma-separated list, in that order; on a Raspberry Pi 5 the PWM0 block is
 * "1f00098000.pwm", on a Pi 4 "fe20c000.pwm", and a Pi 4 with audio enabled has
 * "fe20c800.pwm" first) and a PWM chip with "npwm" channels on each, so that
 * /sys/class/pwm/pwmchipN/device points at a device of that name.  Every state the kernel's PWM core lets through is accepted and kept as the
 * "hardware" state; the core does all validation (period, duty cycle, polarity, enable).
 *
 * debugfs: /sys/kernel/debug/pwm-sim/<devname> shows, one line per channel,
 *     <channel> period=<ns> duty_cycle=<ns> polarity=normal|inversed enabled=0|1 applies=<n>
 * where applies counts the apply calls the driver got; writing "reset" to it sets the
 * channels that are not in use back to the power-on state (all zero, normal polarity).
 */
#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/seq_file.h>
#include <linux/string.h>

#define PWM_SIM_MAX_CHANNELS 16
#define PWM_SIM_MAX_DEVICES 4

static unsigned int npwm = 2;
module_param(npwm, uint, 0444);
MODULE_PARM_DESC(npwm, "number of channels (1-16, default 2)");

static char *devname = "pwm-sim";
module_param(devname, charp, 0444);
MODULE_PARM_DESC(devname, "names of the platform devices the chips sit on, comma-separated (default pwm-sim)");

struct pwm_sim_channel {
	struct pwm_state state;
	unsigned long applies;
};

struct pwm_sim {
	struct mutex lock;	/* protects ch[] against debugfs readers */
	struct dentry *debugfs;
	struct pwm_chip *chip;
	struct pwm_sim_channel ch[];
};

static struct dentry *pwm_sim_debugfs_root;

static int pwm_sim_apply(struct pwm_chip *chip, struct pwm_device *pwm,
			 const struct pwm_state *state)
{
	struct pwm_sim *ps = pwmchip_get_drvdata(chip);

	mutex_lock(&ps->lock);
	ps->ch[pwm->hwpwm].state = *state;
	ps->ch[pwm->hwpwm].applies++;
	mutex_unlock(&ps->lock);
	return 0;
}

static int pwm_sim_get_state(struct pwm_chip *chip, struct pwm_device *pwm,
			     struct pwm_state *state)
{
	struct pwm_sim *ps = pwmchip_get_drvdata(chip);

	mutex_lock(&ps->lock);
	*state = ps->ch[pwm->hwpwm].state;
	mutex_unlock(&ps->lock);
	return 0;
}

static const struct pwm_ops pwm_sim_ops = {
	.apply = pwm_sim_apply,
	.get_state = pwm_sim_get_state,
};

static int pwm_sim_state_show(struct seq_file *s, void *unused)
{
	struct pwm_sim *ps = s->private;
	unsigned int i;

	mutex_lock(&ps->lock);
	for (i = 0; i < ps->chip->npwm; i++) {
		const struct pwm_state *st = &ps->ch[i].state;

		seq_printf(s, "%u period=%llu duty_cycle=%llu polarity=%s enabled=%d applies=%lu\n",
			   i, st->period, st->duty_cycle,
			   st->polarity == PWM_POLARITY_INVERSED ? "inversed" : "normal",
			   st->enabled, ps->ch[i].applies);
	}
	mutex_unlock(&ps->lock);
	return 0;
}

static int pwm_sim_state_open(struct inode *inode, struct file *file)
{
	return single_open(file, pwm_sim_state_show, inode->i_private);
}

static ssize_t pwm_sim_state_write(struct file *file, const char __user *ubuf,
				   size_t count, loff_t *ppos)
{
	struct pwm_sim *ps = ((struct seq_file *)file->private_data)->private;
	char buf[16] = "";
	unsigned int i;

	if (count >= sizeof(buf) || copy_from_user(buf, ubuf, count))
		return -EINVAL;
	if (!sysfs_streq(buf, "reset"))
		return -EINVAL;
	mutex_lock(&ps->lock);
	for (i = 0; i < ps->chip->npwm; i++) {
		if (pwm_is_enabled(&ps->chip->pwms[i]) || test_bit(PWMF_REQUESTED, &ps->chip->pwms[i].flags))
			continue;
		memset(&ps->ch[i], 0, sizeof(ps->ch[i]));
	}
	mutex_unlock(&ps->lock);
	return count;
}

static const struct file_operations pwm_sim_state_fops = {
	.owner = THIS_MODULE,
	.open = pwm_sim_state_open,
	.read = seq_read,
	.write = pwm_sim_state_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static void pwm_sim_remove_debugfs(void *data)
{
	struct pwm_sim *ps = data;

	debugfs_remove(ps->debugfs);
}

static int pwm_sim_probe(struct platform_device *pdev)
{
	struct pwm_chip *chip;
	struct pwm_sim *ps;
	int ret;

	chip = devm_pwmchip_alloc(&pdev->dev, npwm,
				  struct_size(ps, ch, npwm));
	if (IS_ERR(chip))
		return PTR_ERR(chip);
	ps = pwmchip_get_drvdata(chip);
	mutex_init(&ps->lock);
	ps->chip = chip;
	chip->ops = &pwm_sim_ops;

	ret = devm_pwmchip_add(&pdev->dev, chip);
	if (ret)
		return dev_err_probe(&pdev->dev, ret, "cannot add PWM chip\n");

	ps->debugfs = debugfs_create_file(dev_name(&pdev->dev), 0644, pwm_sim_debugfs_root,
					  ps, &pwm_sim_state_fops);
	return devm_add_action_or_reset(&pdev->dev, pwm_sim_remove_debugfs, ps);
}

/* Matched by name: the table's entries are filled in from "devname" at load time. */
static struct platform_device_id pwm_sim_ids[PWM_SIM_MAX_DEVICES + 1];

static struct platform_driver pwm_sim_driver = {
	.probe = pwm_sim_probe,
	.id_table = pwm_sim_ids,
	.driver = { .name = "pwm-sim" },
};

static struct platform_device *pwm_sim_pdevs[PWM_SIM_MAX_DEVICES];
static unsigned int pwm_sim_ndevs;

static void pwm_sim_unregister_devices(void)
{
	while (pwm_sim_ndevs)
		platform_device_unregister(pwm_sim_pdevs[--pwm_sim_ndevs]);
}

static int __init pwm_sim_init(void)
{
	const char *p = devname;
	unsigned int n = 0, i;
	int ret;

	if (npwm < 1 || npwm > PWM_SIM_MAX_CHANNELS) {
		pr_err("pwm-sim: npwm must be 1-%d\n", PWM_SIM_MAX_CHANNELS);
		return -EINVAL;
	}
	while (*p) {
		size_t len = strcspn(p, ",");

		if (n == PWM_SIM_MAX_DEVICES || len == 0 || len >= PLATFORM_NAME_SIZE) {
			pr_err("pwm-sim: devname must be 1-%d names of 1-%d characters\n",
			       PWM_SIM_MAX_DEVICES, PLATFORM_NAME_SIZE - 1);
			return -EINVAL;
		}
		memcpy(pwm_sim_ids[n++].name, p, len);
		p += len;
		if (*p == ',')
			p++;
	}
	if (n == 0) {
		pr_err("pwm-sim: devname is empty\n");
		return -EINVAL;
	}
	pwm_sim_debugfs_root = debugfs_create_dir("pwm-sim", NULL);

	ret = platform_driver_register(&pwm_sim_driver);
	if (ret)
		goto err_debugfs;

	/* in the order given: the PWM core numbers the chips in probe order */
	for (i = 0; i < n; i++) {
		struct platform_device *pdev;

		pdev = platform_device_register_simple(pwm_sim_ids[i].name, PLATFORM_DEVID_NONE, NULL, 0);
		if (IS_ERR(pdev)) {
			ret = PTR_ERR(pdev);
			goto err_devices;
		}
		pwm_sim_pdevs[pwm_sim_ndevs++] = pdev;
		if (!pdev->dev.driver) {	/* probe failed: say so at load time */
			ret = -ENODEV;
			goto err_devices;
		}
	}
	return 0;

err_devices:
	pwm_sim_unregister_devices();
	platform_driver_unregister(&pwm_sim_driver);
err_debugfs:
	debugfs_remove_recursive(pwm_sim_debugfs_root);
	return ret;
}

static void __exit pwm_sim_exit(void)
{
	pwm_sim_unregister_devices();
	platform_driver_unregister(&pwm_sim_driver);
	debugfs_remove_recursive(pwm_sim_debugfs_root);
}

module_init(pwm_sim_init);
module_exit(pwm_sim_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated PWM chip for testing the kernel's PWM interfaces");
