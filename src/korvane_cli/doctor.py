"""`korvane doctor`: everything korvane needs from this system, check by check, with
the one thing that fixes each problem."""
import contextlib
import errno
import grp
import json
import os
import platform
import pwd
import re
import sys

from . import board as board_mod
from . import gpio
from . import i2c
from . import spi

OK, WARNING, PROBLEM = "ok", "warning", "problem"
CONFIG_TXT = ("/boot/firmware/config.txt", "/boot/config.txt")
RULES = "/etc/udev/rules.d/99-gpio-i2c.rules"


def _udev(rule):
    return f"echo '{rule}' | sudo tee -a {RULES} && sudo udevadm trigger"


GPIO_UDEV = _udev('SUBSYSTEM=="gpio", GROUP="gpio", MODE="0660"')
GPIOMEM_UDEV = _udev('KERNEL=="gpiomem*", GROUP="gpio", MODE="0660"')
I2C_UDEV = _udev('SUBSYSTEM=="i2c-dev", GROUP="i2c", MODE="0660"')
SPI_UDEV = _udev('SUBSYSTEM=="spidev", GROUP="spi", MODE="0660"')
PWM_UDEV = ("echo \"SUBSYSTEM==\\\"pwm\\\", ACTION!=\\\"remove\\\", PROGRAM=\\\"/bin/sh -c 'chgrp -R gpio "
            "/sys%p && chmod -R g=u /sys%p'\\\"\" | sudo tee -a " + RULES + " && sudo udevadm trigger")


class Report:
    def __init__(self):
        self.checks = []

    def add(self, section, status, text, fix=None):
        self.checks.append({"section": section, "status": status, "text": text, "fix": fix})

    def count(self, status):
        return sum(1 for c in self.checks if c["status"] == status)


def _user():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def _group_fix(group, device_group, udev_rule):
    """The fix for a device this user may not open: join its group, or (plain Debian,
    no rule gives the device a group) add the rule first."""
    try:
        members = grp.getgrnam(group)
    except KeyError:
        members = None
    user = _user()
    join = f"sudo usermod -aG {group} $USER, then log in again"
    if device_group != group:
        make = f"sudo groupadd -f {group} && " if members is None else ""
        return f"{make}{udev_rule} && {join}"
    if members is not None and (user in members.gr_mem or pwd.getpwnam(user).pw_gid == members.gr_gid):
        return f"this user is in group '{group}' but this login is not yet: log out and in again (or: newgrp {group})"
    return join


def _open_check(report, section, path, group, udev_rule, what):
    """Whether this user can open ``path`` for reading and writing."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        try:
            access, device_group = board_mod.access_text(path)
        except OSError:
            access, device_group = "", None
        if e.errno in (errno.EACCES, errno.EPERM):
            in_group = group in [grp.getgrgid(g).gr_name for g in os.getgroups() if _has_gid(g)]
            report.add(section, PROBLEM,
                       f"{what}: this user ({_user()}) cannot open {path} ({access}; "
                       f"{'in' if in_group else 'not in'} group '{group}')",
                       _group_fix(group, device_group, udev_rule))
        else:
            report.add(section, PROBLEM, f"{what}: cannot open {path}: {e.strerror}")
        return False
    os.close(fd)
    report.add(section, OK, f"{what}: this user can open {path}")
    return True


def _has_gid(g):
    try:
        grp.getgrgid(g)
        return True
    except KeyError:
        return False


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


# ---------------------------------------------------------------------------- system
def check_system(report, board):
    s = "system"
    if board.soc:
        report.add(s, OK, f"board: {board.model or 'Raspberry Pi'} ({board.soc}"
                          f"{', revision ' + board.revision if board.revision else ''})")
    else:
        report.add(s, PROBLEM, f"board: not a Raspberry Pi korvane knows (model: {board.model or 'none'}, "
                               f"revision: {board.revision or 'none'})",
                   "korvane runs on a Raspberry Pi (1-5, Zero, 400/500, Compute Modules); on another computer, "
                   "./run-demo PROGRAM in korvane's source tree runs a program on the simulated board")
    release = platform.release()
    m = re.match(r"(\d+)\.(\d+)", release)
    if m and (int(m.group(1)), int(m.group(2))) < (5, 10):
        report.add(s, PROBLEM, f"kernel {release}: korvane needs 5.10 or later (the GPIO uAPI v2)",
                   "sudo apt update && sudo apt full-upgrade, then reboot")
    else:
        report.add(s, OK, f"kernel {release}")
    bits = 8 * struct_size()
    if bits == 64:
        report.add(s, OK, f"64-bit userland ({platform.machine()})")
    else:
        report.add(s, PROBLEM, f"{bits}-bit userland ({platform.machine()}): korvane is built for 64-bit systems",
                   "install the 64-bit Raspberry Pi OS")
    py = platform.python_version()
    if sys.implementation.name == "cpython" and sys.version_info >= (3, 10):
        report.add(s, OK, f"Python {py} ({sys.executable})")
    else:
        report.add(s, PROBLEM, f"Python {py} ({sys.implementation.name}): korvane needs CPython 3.10 or later",
                   "use the system's python3 (3.11 on Bookworm, 3.13 on Trixie)")
    try:
        import korvane
        korvane.Korvane
    except (ImportError, AttributeError) as e:
        report.add(s, PROBLEM, f"korvane's module cannot be imported here: {e}",
                   f"{sys.executable} -m pip install korvane (in this Python's virtual environment)")
    else:
        try:
            from importlib.metadata import version
            v = version("korvane")
        except Exception:
            v = "version unknown"
        report.add(s, OK, f"korvane {v}")


def struct_size():
    import struct
    return struct.calcsize("P")


# ---------------------------------------------------------------------------- GPIO
def check_gpio(report, board):
    s = "gpio"
    if not board.chip_label:
        report.add(s, PROBLEM, "the header's GPIO chip cannot be told: the board is not recognised (above)")
        return None
    chip, seen, denied = gpio.find_chip(board.chip_label)
    if chip is None:
        if denied is not None:
            report.add(s, WARNING, f"GPIO chip \"{board.chip_label}\": not found among the chips this user can "
                                   "open")
            _open_check(report, s, denied.filename, "gpio", GPIO_UDEV, "GPIO")
        else:
            found = ", ".join(f"{p} \"{label}\"" for p, label in seen) or "no /dev/gpiochip* device"
            report.add(s, PROBLEM, f"no GPIO chip labelled \"{board.chip_label}\" (found: {found})",
                       "update the kernel and firmware: sudo apt update && sudo apt full-upgrade, then reboot")
        return None
    report.add(s, OK, f"GPIO chip {chip.path} \"{chip.label}\", {chip.num_lines} lines")
    _open_check(report, s, chip.path, "gpio", GPIO_UDEV, "GPIO")
    return chip


# ---------------------------------------------------------------------------- I2C
def check_i2c(report):
    s = "i2c"
    buses = sorted((int(n[4:]) for n in os.listdir("/dev") if n.startswith("i2c-") and n[4:].isdigit()))
    if buses:
        report.add(s, OK, "I2C device files: " + ", ".join(f"/dev/i2c-{b}" for b in buses))
    path = "/dev/i2c-1"
    if 1 not in buses:
        if i2c.adapter_exists(1):
            report.add(s, PROBLEM, "I2C bus 1 is there but has no device file: the i2c-dev module is not loaded",
                       "sudo modprobe i2c-dev && echo i2c-dev | sudo tee -a /etc/modules")
        else:
            report.add(s, PROBLEM, "I2C bus 1 (GPIO 2/3) is not enabled: there is no /dev/i2c-1",
                       "add 'dtparam=i2c_arm=on' to /boot/firmware/config.txt (or: sudo raspi-config nonint "
                       "do_i2c 0) and reboot")
        return
    name = _read("/sys/bus/i2c/devices/i2c-1/name")
    report.add(s, OK, f"I2C bus 1 is enabled{' (' + name + ')' if name else ''}")
    _open_check(report, s, path, "i2c", I2C_UDEV, "I2C")


# ---------------------------------------------------------------------------- SPI
def _spi_chip_selects(chip):
    """{offset: (bus, cs, consumer)} of the header lines the SPI core holds as chip selects."""
    found = {}
    if chip is None:
        return found
    holders, _complete = gpio.line_holders(chip.path)
    for offset in range(min(28, chip.num_lines)):
        info = chip.line_info(offset)
        if info.used and offset not in holders:
            bus_cs = spi.chip_select(info.consumer)
            if bus_cs is not None:
                found[offset] = (*bus_cs, info.consumer)
    return found


def check_spi(report, chip):
    """The checks of SPI; returns the chip selects it told (see _spi_chip_selects)."""
    s = "spi"
    files = spi.device_files()
    if not files:
        report.add(s, OK, "SPI is off (no /dev/spidev* device): GPIO 7-11 are free for other uses",
                   "to use SPI: add 'dtparam=spi=on' to /boot/firmware/config.txt (or: sudo raspi-config "
                   "nonint do_spi 0) and reboot")
    else:
        report.add(s, OK, "SPI device files: " + ", ".join(files))
        _open_check(report, s, files[0], "spi", SPI_UDEV, "SPI")
    selects = _spi_chip_selects(chip)
    by_bus = {}
    for offset, (bus, cs, consumer) in sorted(selects.items(), key=lambda i: (i[1][0], i[1][1])):
        by_bus.setdefault(bus, []).append((offset, consumer))
    for bus, lines in by_bus.items():
        gpios = " and ".join(str(offset) for offset, _ in lines)
        consumers = ", ".join(f"\"{consumer}\"" for _, consumer in lines)
        plural = len(lines) > 1
        report.add(s, OK, f"GPIO {gpios} {'are' if plural else 'is'} SPI{bus}'s chip select{'s' if plural else ''} "
                          f"(consumer {consumers}), held by the kernel's SPI driver while SPI is on "
                          f"({spi.enabled_by(bus)})",
                   f"to use {'them' if plural else 'it'} as GPIO: comment out '{spi.enabled_by(bus)}' in "
                   "/boot/firmware/config.txt and reboot")
    return selects


# ---------------------------------------------------------------------------- PWM
def _config_pwm_lines():
    for path in CONFIG_TXT:
        text = _read(path)
        if text is None:
            continue
        return path, [row.strip() for row in text.splitlines()
                      if re.match(r"\s*dtoverlay\s*=\s*pwm(-2chan)?\b", row)]
    return None, []


def _overlay_pins(line):
    """GPIOs that a pwm / pwm-2chan overlay line routes (the overlays' defaults: 18, 19)."""
    params = dict(p.split("=", 1) for p in line.split("=", 1)[1].split(",")[1:] if "=" in p)
    two = "pwm-2chan" in line
    pins = [int(params.get("pin", 18))]
    if two:
        pins.append(int(params.get("pin2", 19)))
    return pins


def check_pwm(report, board):
    s = "pwm"
    device = board.pwm_device
    if not device:
        return
    chips = []
    try:
        names = sorted(n for n in os.listdir("/sys/class/pwm") if n.startswith("pwmchip"))
    except OSError:
        names = []
    chip_path = None
    for n in names:
        path = f"/sys/class/pwm/{n}"
        try:
            dev = os.path.basename(os.readlink(path + "/device"))
        except OSError:
            dev = "?"
        chips.append(f"{n} on {dev}")
        if dev == device:
            chip_path = path
    config, lines = _config_pwm_lines()
    if chip_path is None:
        there = f" (there are: {', '.join(chips)})" if chips else ""
        report.add(s, PROBLEM, f"hardware PWM: no PWM chip on {device}{there}: the overlay is not loaded",
                   "add 'dtoverlay=pwm-2chan' to /boot/firmware/config.txt (channels 0 (GPIO 18) and "
                   "1 (GPIO 19)) and reboot")
    else:
        report.add(s, OK, f"hardware PWM: {chip_path} on {device}")
    for line in lines:
        try:
            pins = _overlay_pins(line)
        except ValueError:
            continue
        if sorted(pins) != [18, 19][:len(pins)]:
            report.add(s, WARNING, f"{config}: '{line}' routes GPIO {' and '.join(map(str, pins))}; korvane's "
                                   "channels are 0 (GPIO 18) and 1 (GPIO 19) (it routes those itself, and the overlay's "
                                   "pins carry the same signals)",
                       "use 'dtoverlay=pwm-2chan' (channels 0 (GPIO 18) and 1 (GPIO 19)) unless those pins "
                       "are wanted too")
    if chip_path is None:
        return
    export = chip_path + "/export"
    if os.access(export, os.W_OK):
        report.add(s, OK, f"this user can export PWM channels ({export})")
    else:
        try:
            access, group = board_mod.access_text(export)
        except OSError:
            access, group = "missing", None
        report.add(s, PROBLEM, f"this user ({_user()}) cannot export PWM channels ({export}: {access})",
                   _group_fix("gpio", group, PWM_UDEV))
    for n in (0, 1):
        ch = board.pwm_channel(n)
        d = f"{chip_path}/pwm{ch}"
        if not os.path.isdir(d):
            continue
        gpio_n = 18 + n
        if _read(d + "/enable") == "1":
            report.add(s, PROBLEM, f"PWM channel {ch} of {chip_path} (GPIO {gpio_n}) is exported and running: "
                                   "another program uses it",
                       f"stop that program, or: echo 0 | sudo tee {d}/enable && "
                       f"echo {ch} | sudo tee {chip_path}/unexport")
        else:
            report.add(s, WARNING, f"PWM channel {ch} of {chip_path} (GPIO {gpio_n}) is exported but not running",
                       f"echo {ch} | sudo tee {chip_path}/unexport")


# ---------------------------------------------------------------------------- pin tool
MFD_EXEC = 0x0010


def check_pin_tool(report, board):
    s = "pin tool"
    policy = _read("/proc/sys/vm/memfd_noexec")
    try:
        fd = os.memfd_create("korvane-doctor", os.MFD_CLOEXEC | MFD_EXEC)
    except OSError as e:
        if e.errno == errno.EINVAL:  # before 6.3 every memfd is executable
            fd = None
            report.add(s, OK, "executable in-memory files are allowed (this kernel has no vm.memfd_noexec)")
        else:
            report.add(s, PROBLEM, f"the pin tool cannot run from memory: executable in-memory files are "
                                   f"refused ({e.strerror}; vm.memfd_noexec = {policy}), so hardware PWM "
                                   "cannot route GPIO 18/19",
                       "sudo sysctl -w vm.memfd_noexec=0 (and remove the setting of 2 from /etc/sysctl.d/)")
            fd = -1
    if fd is not None and fd >= 0:
        os.close(fd)
        report.add(s, OK, f"the pin tool can run from memory (vm.memfd_noexec = {policy})")
    path = board.gpiomem_path if board.soc else None
    if not path:
        return
    if not os.path.exists(path):
        report.add(s, PROBLEM, f"{path} does not exist: the pin tool cannot reach the GPIO registers",
                   "use Raspberry Pi OS's kernel (its rpi-gpiomem driver provides it): sudo apt full-upgrade")
        return
    _open_check(report, s, path, "gpio", GPIOMEM_UDEV, "GPIO memory")


# ---------------------------------------------------------------------------- pins held
def check_pins(report, chip, spi_cs):
    """The header lines held; ``spi_cs``, the SPI chip selects, are told in the SPI section."""
    s = "pins"
    holders, complete = gpio.line_holders(chip.path)
    held = 0
    for offset in range(min(28, chip.num_lines)):
        info = chip.line_info(offset)
        if not info.used or offset in spi_cs:
            continue
        held += 1
        consumer = f"\"{info.consumer}\"" if info.consumer else "no consumer name"
        if offset in holders:
            pid, command = holders[offset]
            report.add(s, PROBLEM, f"GPIO {offset} is held by process {pid} ({command}), consumer {consumer}",
                       f"end that program (kill {pid}) or let it release the pin")
        elif complete:
            report.add(s, WARNING, f"GPIO {offset} is held by the kernel, consumer {consumer} (a driver or an "
                                   "overlay): korvane cannot use it",
                       "remove the dtoverlay= line in /boot/firmware/config.txt that uses it, if the pin is wanted")
        else:
            report.add(s, PROBLEM, f"GPIO {offset} is held by another user's program or the kernel, "
                                   f"consumer {consumer}",
                       "sudo korvane doctor shows which process holds it")
    if not held:
        others = " by anything but SPI" if spi_cs else ""
        report.add(s, OK, f"no header pin (GPIO 0-27) is held{others}")


# ---------------------------------------------------------------------------- the whole
def diagnose():
    report = Report()
    board = board_mod.identify()
    check_system(report, board)
    chip = check_gpio(report, board)
    with chip if chip is not None else contextlib.nullcontext():
        check_i2c(report)
        spi_cs = check_spi(report, chip)
        check_pwm(report, board)
        check_pin_tool(report, board)
        if chip is not None:
            check_pins(report, chip, spi_cs)
    return report


def summary(report):
    problems, warnings = report.count(PROBLEM), report.count(WARNING)
    if not problems:
        extra = f" ({warnings} warning{'s' if warnings != 1 else ''})" if warnings else ""
        return f"korvane can do everything here{extra}"
    w = f", {warnings} warning{'s' if warnings != 1 else ''}" if warnings else ""
    return f"{problems} problem{'s' if problems != 1 else ''}{w}: korvane cannot do everything here"


def render(report):
    mark = {OK: "ok     ", WARNING: "WARNING", PROBLEM: "PROBLEM"}
    lines = []
    section = None
    for c in report.checks:
        if c["section"] != section:
            section = c["section"]
            lines.append(f"{section}:")
        lines.append(f"  {mark[c['status']]}  {c['text']}")
        if c["fix"]:  # an ok check's: what to do for the other choice
            lines.append(f"           {'fix' if c['status'] != OK else 'note'}: {c['fix']}")
    lines.append(summary(report))
    return "\n".join(lines)


def run(args):
    report = diagnose()
    status = 1 if report.count(PROBLEM) else 0
    if args.json:
        print(json.dumps({"checks": report.checks, "problems": report.count(PROBLEM),
                          "warnings": report.count(WARNING), "summary": summary(report), "exit": status},
                         indent=2))
    else:
        print(render(report))
    return status


def add_parser(sub):
    p = sub.add_parser(
        "doctor", help="check everything korvane needs here, and say how to fix what is missing",
        description="Checks the board, the kernel, Python and korvane, the header's GPIO chip, I2C bus 1, "
                    "SPI (on or off, the right to open its devices, its chip selects), hardware PWM, the pin "
                    "tool korvane runs to route GPIO 18/19, and the pins other programs hold. Each check is "
                    "ok, a warning or a problem; each problem comes with the command or config.txt line that "
                    "fixes it. Exit status 0 when korvane can do "
                    "everything, 1 when something it needs is missing.",
        epilog="example:\n  korvane doctor\n  korvane doctor --json | jq '.checks[] | select(.status != \"ok\")'")
    p.add_argument("--json", action="store_true", help="print JSON (the checks, the counts, the summary)")
    p.set_defaults(run=run)
    return p
