"""The GPIO character device, read from Python: the chip's identity, each line's
info, the processes that hold lines, and line requests for watching edges.

Only the kernel's uAPI v2 structures are used (linux/gpio.h); sizes are checked below.
"""
import errno
import fcntl
import os
import struct

# line flags
USED = 1 << 0
ACTIVE_LOW = 1 << 1
INPUT = 1 << 2
OUTPUT = 1 << 3
EDGE_RISING = 1 << 4
EDGE_FALLING = 1 << 5
OPEN_DRAIN = 1 << 6
OPEN_SOURCE = 1 << 7
BIAS_PULL_UP = 1 << 8
BIAS_PULL_DOWN = 1 << 9
BIAS_DISABLED = 1 << 10

ATTR_DEBOUNCE = 3
EVENT_RISING = 1
EVENT_FALLING = 2

_CHIPINFO = struct.Struct("=32s32sI")                      # gpiochip_info
_ATTR = "=IIQ"                                             # gpio_v2_line_attribute
_LINEINFO = struct.Struct("=32s32sIIQ" + "IIQ" * 10 + "4I")  # gpio_v2_line_info
_EVENT = struct.Struct("=QIIII6I")                         # gpio_v2_line_event
# gpio_v2_line_request: offsets[64], consumer[32], config (flags, num_attrs, pad[5],
# 10 x (attribute, mask)), num_lines, event_buffer_size, pad[5], fd
_REQUEST = struct.Struct("=64I32sQI5I" + "IIQQ" * 10 + "II5Ii")
_VALUES = struct.Struct("=QQ")
assert (_CHIPINFO.size, _LINEINFO.size, _EVENT.size, _REQUEST.size) == (68, 256, 48, 592)


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (0xB4 << 8) | nr


_GET_CHIPINFO = _ioc(2, 0x01, _CHIPINFO.size)
_GET_LINEINFO = _ioc(3, 0x05, _LINEINFO.size)
_GET_LINE = _ioc(3, 0x07, _REQUEST.size)
_GET_VALUES = _ioc(3, 0x0E, _VALUES.size)


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


class LineInfo:
    __slots__ = ("offset", "name", "consumer", "flags", "debounce_us")

    def __init__(self, offset, name, consumer, flags, debounce_us):
        self.offset, self.name, self.consumer = offset, name, consumer
        self.flags, self.debounce_us = flags, debounce_us

    @property
    def used(self):
        return bool(self.flags & USED)

    @property
    def direction(self):
        return "output" if self.flags & OUTPUT else "input"

    @property
    def bias(self):
        if self.flags & BIAS_PULL_UP:
            return "pull-up"
        if self.flags & BIAS_PULL_DOWN:
            return "pull-down"
        if self.flags & BIAS_DISABLED:
            return "none"
        return "as-is"


class Chip:
    """A GPIO chip opened read-only: enough for its info and its lines' info."""

    def __init__(self, path, fd):
        self.path = path
        self._fd = fd
        raw = bytearray(_CHIPINFO.size)
        fcntl.ioctl(fd, _GET_CHIPINFO, raw)
        name, label, lines = _CHIPINFO.unpack(raw)
        self.name, self.label, self.num_lines = _text(name), _text(label), lines

    @classmethod
    def open(cls, path):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return cls(path, fd)
        except BaseException:
            os.close(fd)
            raise

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def fileno(self):
        return self._fd

    def line_info(self, offset):
        raw = bytearray(_LINEINFO.size)
        struct.pack_into("=I", raw, 64, offset)
        fcntl.ioctl(self._fd, _GET_LINEINFO, raw)
        f = _LINEINFO.unpack(raw)
        name, consumer, off, num_attrs, flags = f[:5]
        debounce = 0
        for i in range(min(num_attrs, 10)):
            attr_id, _, value = f[5 + 3 * i: 8 + 3 * i]
            if attr_id == ATTR_DEBOUNCE:
                debounce = value & 0xFFFFFFFF
        return LineInfo(off, _text(name), _text(consumer), flags, debounce)

    def request(self, offsets, flags, consumer, debounce_us=0):
        """A line request fd for ``offsets`` (the caller closes it)."""
        attrs = [0] * 40
        num_attrs = 0
        if debounce_us:
            attrs[0:4] = [ATTR_DEBOUNCE, 0, debounce_us, (1 << len(offsets)) - 1]
            num_attrs = 1
        offs = list(offsets) + [0] * (64 - len(offsets))
        raw = bytearray(_REQUEST.pack(*offs, consumer.encode()[:31], flags, num_attrs, *([0] * 5), *attrs,
                                      len(offsets), 0, *([0] * 5), -1))
        fcntl.ioctl(self._fd, _GET_LINE, raw)
        return struct.unpack_from("=i", raw, _REQUEST.size - 4)[0]


def get_values(request_fd, count):
    raw = bytearray(_VALUES.pack(0, (1 << count) - 1))
    fcntl.ioctl(request_fd, _GET_VALUES, raw)
    bits = _VALUES.unpack(raw)[0]
    return [(bits >> i) & 1 for i in range(count)]


def read_events(request_fd):
    """The edge events waiting on a request fd: [(timestamp_ns, offset, kind, line_seqno)]."""
    try:
        data = os.read(request_fd, _EVENT.size * 16)
    except BlockingIOError:
        return []
    out = []
    for i in range(0, len(data) - _EVENT.size + 1, _EVENT.size):
        ts, kind, offset, _seqno, line_seqno = _EVENT.unpack_from(data, i)[:5]
        out.append((ts, offset, kind, line_seqno))
    return out


def chip_paths():
    """/dev/gpiochipN in N order."""
    try:
        names = os.listdir("/dev")
    except OSError:
        return []
    found = [(int(n[8:]), "/dev/" + n) for n in names if n.startswith("gpiochip") and n[8:].isdigit()]
    return [p for _, p in sorted(found)]


def find_chip(label):
    """(Chip or None, [(path, label or error text)] of the chips looked at, error of the
    chip that could not be opened)."""
    seen = []
    denied = None
    for path in chip_paths():
        try:
            chip = Chip.open(path)
        except OSError as e:
            seen.append((path, os.strerror(e.errno)))
            if e.errno in (errno.EACCES, errno.EPERM) and denied is None:
                denied = e
            continue
        if chip.label == label:
            return chip, seen, None
        seen.append((path, chip.label))
        chip.close()
    return None, seen, denied


def _same_file(fd_link_target, st):
    try:
        other = os.stat(fd_link_target)
    except OSError:
        return False
    return other.st_rdev == st.st_rdev and other.st_ino == st.st_ino


def line_holders(chip_path):
    """{offset: (pid, command)} for the lines of ``chip_path`` that the processes we may
    look at hold through line requests (their fdinfo names the chip and its lines), and
    whether every process could be looked at."""
    holders = {}
    complete = True
    chip_name = os.path.basename(os.path.realpath(chip_path))
    me = os.getpid()
    try:
        pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return holders, False
    for pid in pids:
        if pid == me:
            continue
        fd_dir = f"/proc/{pid}/fd"
        try:
            fds = os.listdir(fd_dir)
        except FileNotFoundError:
            continue
        except OSError:
            complete = False
            continue
        for fd in fds:
            try:
                target = os.readlink(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if target != "anon_inode:gpio-line":
                continue
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    info = f.read()
            except OSError:
                continue
            chip = None
            lines = []
            for row in info.splitlines():
                key, _, value = row.partition(":")
                value = value.strip()
                if key == "gpio-chip":
                    chip = value
                elif key == "gpio-line" and value.isdigit():
                    lines.append(int(value))
            if chip != chip_name:
                continue
            command = process_command(pid)
            for line in lines:
                holders[line] = (pid, command)
    return holders, complete


def process_command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        argv = []
    if not argv:
        try:
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return "?"
    text = " ".join(argv)
    return text if len(text) <= 60 else text[:57] + "..."


def debugfs_levels(chip_label):
    """{offset: 0/1} of the lines the kernel's GPIO debugfs shows a level for (requested
    lines), or {} when it cannot be read (it is root's)."""
    try:
        with open("/sys/kernel/debug/gpio") as f:
            text = f.read()
    except OSError:
        return {}
    levels = {}
    base = None
    for row in text.splitlines():
        if row.startswith("gpiochip"):
            # "gpiochip0: GPIOs 512-565, parent: platform/..., pinctrl-rp1, can sleep:"
            parts = [p.strip() for p in row.split(",")]
            base = None
            if chip_label in parts:
                try:
                    base = int(row.split("GPIOs", 1)[1].split("-", 1)[0])
                except (IndexError, ValueError):
                    base = None
            continue
        if base is None:
            continue
        row = row.strip()
        if not row.startswith("gpio-"):
            continue
        try:
            number = int(row[5:].split(" ", 1)[0])
        except ValueError:
            continue
        # "(name|consumer) out hi IRQ" (gpiolib's), "(consumer) output-high,pull-down" (gpio-sim's)
        words = row.rpartition(")")[2].replace(",", " ").split()
        if "hi" in words or "output-high" in words:
            levels[number - base] = 1
        elif "lo" in words or "output-low" in words:
            levels[number - base] = 0
    return levels
