"""`korvane i2c scan [BUS]`: which addresses answer, probed as i2cdetect does."""
import ctypes
import errno
import fcntl
import os
import struct

from .errors import CliError

I2C_SLAVE = 0x0703
I2C_FUNCS = 0x0705
I2C_SMBUS = 0x0720
FUNC_SMBUS_QUICK = 0x00010000
FUNC_SMBUS_READ_BYTE = 0x00020000
_SMBUS_READ, _SMBUS_WRITE = 1, 0
_SMBUS_QUICK, _SMBUS_BYTE = 0, 1
FIRST, LAST = 0x08, 0x77


def enable_line(bus):
    """The config.txt line that enables I2C bus ``bus`` on a Raspberry Pi (bus 1, GPIO 2/3,
    has its own parameter; the others an overlay named after them), or None."""
    if bus == 1:
        return "dtparam=i2c_arm=on"
    if bus == 0 or 3 <= bus <= 6:
        return f"dtoverlay=i2c{bus}"
    return None


def adapter_exists(bus):
    """Whether the kernel has I2C bus ``bus`` (its device file aside)."""
    return any(os.path.exists(f"{d}/i2c-{bus}") for d in ("/sys/class/i2c-adapter", "/sys/bus/i2c/devices"))


I2C_DEV_FIX = "sudo modprobe i2c-dev, and add i2c-dev to /etc/modules to load it at every boot"


def bus_error(bus, err):
    path = f"/dev/i2c-{bus}"
    if err.errno == errno.ENOENT:
        if adapter_exists(bus):
            return CliError(f"{path} does not exist, though the kernel has I2C bus {bus}: the i2c-dev module is "
                            f"not loaded ({I2C_DEV_FIX})")
        line = enable_line(bus)
        hint = f" (enable it with '{line}' in /boot/firmware/config.txt and reboot)" if line else ""
        return CliError(f"{path} does not exist: I2C bus {bus} is not enabled{hint}")
    if err.errno in (errno.EACCES, errno.EPERM):
        return CliError(f"cannot open {path}: {err.strerror} (add this user to group 'i2c': "
                        "sudo usermod -aG i2c $USER, then log in again)")
    return CliError(f"cannot open {path}: {err.strerror}")


def _smbus(fd, read_write, size, data):
    ptr = ctypes.addressof(data) if data is not None else 0
    fcntl.ioctl(fd, I2C_SMBUS, struct.pack("@BBIP", read_write, 0, size, ptr))


def probe(fd, addr, funcs):
    """'UU' for an address a kernel driver holds, the address when a device answers,
    '--' when none does. Nothing is written to a device: a quick write carries no data,
    and the EEPROM and similar ranges, where a quick write can change state, get a
    one-byte read instead."""
    try:
        fcntl.ioctl(fd, I2C_SLAVE, addr)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return "UU"
        raise
    read = (0x30 <= addr <= 0x37 or 0x50 <= addr <= 0x5F) or not funcs & FUNC_SMBUS_QUICK
    try:
        if read:
            _smbus(fd, _SMBUS_READ, _SMBUS_BYTE, ctypes.create_string_buffer(34))
        else:
            _smbus(fd, _SMBUS_WRITE, _SMBUS_QUICK, None)
    except OSError:
        return "--"
    return f"{addr:02x}"


def scan(bus):
    """{address: 'UU' | 'xx' | '--'} for 0x08-0x77."""
    try:
        fd = os.open(f"/dev/i2c-{bus}", os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        raise bus_error(bus, e) from None
    try:
        raw = bytearray(8)
        fcntl.ioctl(fd, I2C_FUNCS, raw)
        funcs = struct.unpack("@L", raw)[0]
        if not funcs & (FUNC_SMBUS_QUICK | FUNC_SMBUS_READ_BYTE):
            raise CliError(f"I2C bus {bus} can neither do a quick write nor read a byte: it cannot be scanned")
        return {addr: probe(fd, addr, funcs) for addr in range(FIRST, LAST + 1)}
    finally:
        os.close(fd)


def render(cells):
    lines = ["     " + "  ".join(f"{c:x}" for c in range(16))]
    for row in range(0, 0x80, 0x10):
        text = f"{row:02x}:"
        for addr in range(row, row + 16):
            text += " " + cells.get(addr, "  ")
        lines.append(text.rstrip())
    return "\n".join(lines)


def run(args):
    if args.i2c_command != "scan":
        raise CliError("usage: korvane i2c scan [BUS]")
    print(render(scan(args.bus)))
    return 0


def add_parser(sub):
    p = sub.add_parser("i2c", help="I2C tools: scan a bus",
                       description="I2C tools.", epilog="example:\n  korvane i2c scan\n  korvane i2c scan 0")
    isub = p.add_subparsers(dest="i2c_command", metavar="COMMAND", required=True)
    s = isub.add_parser(
        "scan", help="which addresses answer on a bus (like i2cdetect -y)",
        description="Probes addresses 0x08-0x77 of an I2C bus and shows them in a grid, as i2cdetect -y "
                    "does: the address of each device that answers, -- where none does, UU where a kernel "
                    "driver holds the address (not probed). A quick write (no data) probes most addresses; "
                    "0x30-0x37 and 0x50-0x5f, where EEPROMs sit, get a one-byte read. No data is written.",
        epilog="example:\n  korvane i2c scan      (bus 1, the header's SDA/SCL on GPIO 2/3)")
    s.add_argument("bus", nargs="?", type=int, default=1, metavar="BUS", help="bus number (default 1)")
    p.set_defaults(run=run)
    return p
