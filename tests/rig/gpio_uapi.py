"""A small client of the GPIO character device, uAPI v2 (linux/gpio.h), for the rig.

The rig's own tests use it to look at the simulated chip from a second consumer; tests of
korvane can use it, through ``board.request(...)``, to hold a line or watch one.
"""

import ctypes as C
import errno
import fcntl
import os
import select
import time
from typing import NamedTuple

NAME_SIZE = 32
LINES_MAX = 64
NUM_ATTRS_MAX = 10

# enum gpio_v2_line_flag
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
EVENT_CLOCK_REALTIME = 1 << 11
FLAG_NAMES = {
    USED: "used", ACTIVE_LOW: "active-low", INPUT: "input", OUTPUT: "output",
    EDGE_RISING: "edge-rising", EDGE_FALLING: "edge-falling", OPEN_DRAIN: "open-drain",
    OPEN_SOURCE: "open-source", BIAS_PULL_UP: "pull-up", BIAS_PULL_DOWN: "pull-down",
    BIAS_DISABLED: "bias-disabled", EVENT_CLOCK_REALTIME: "event-clock-realtime",
}

# enum gpio_v2_line_attr_id
ATTR_FLAGS, ATTR_OUTPUT_VALUES, ATTR_DEBOUNCE = 1, 2, 3
# enum gpio_v2_line_event_id
RISING, FALLING = 1, 2


class ChipInfo(C.Structure):
    _fields_ = [("name", C.c_char * NAME_SIZE), ("label", C.c_char * NAME_SIZE), ("lines", C.c_uint32)]


class LineAttribute(C.Structure):
    # the union of flags / values / debounce_period_us is one aligned u64
    _fields_ = [("id", C.c_uint32), ("padding", C.c_uint32), ("value", C.c_uint64)]


class LineConfigAttribute(C.Structure):
    _fields_ = [("attr", LineAttribute), ("mask", C.c_uint64)]


class LineConfig(C.Structure):
    _fields_ = [("flags", C.c_uint64), ("num_attrs", C.c_uint32), ("padding", C.c_uint32 * 5),
                ("attrs", LineConfigAttribute * NUM_ATTRS_MAX)]


class LineRequestStruct(C.Structure):
    _fields_ = [("offsets", C.c_uint32 * LINES_MAX), ("consumer", C.c_char * NAME_SIZE),
                ("config", LineConfig), ("num_lines", C.c_uint32), ("event_buffer_size", C.c_uint32),
                ("padding", C.c_uint32 * 5), ("fd", C.c_int32)]


class LineValues(C.Structure):
    _fields_ = [("bits", C.c_uint64), ("mask", C.c_uint64)]


class LineInfoStruct(C.Structure):
    _fields_ = [("name", C.c_char * NAME_SIZE), ("consumer", C.c_char * NAME_SIZE), ("offset", C.c_uint32),
                ("num_attrs", C.c_uint32), ("flags", C.c_uint64), ("attrs", LineAttribute * NUM_ATTRS_MAX),
                ("padding", C.c_uint32 * 4)]


class LineEventStruct(C.Structure):
    _fields_ = [("timestamp_ns", C.c_uint64), ("id", C.c_uint32), ("offset", C.c_uint32),
                ("seqno", C.c_uint32), ("line_seqno", C.c_uint32), ("padding", C.c_uint32 * 6)]


# Sizes as in linux/gpio.h: a mismatch here would make every ioctl number wrong.
assert [C.sizeof(s) for s in (ChipInfo, LineConfig, LineRequestStruct, LineInfoStruct, LineEventStruct)] == \
    [68, 272, 592, 256, 48]


def _iowr(nr, size):
    return (3 << 30) | (size << 16) | (0xB4 << 8) | nr


GET_CHIPINFO = (2 << 30) | (C.sizeof(ChipInfo) << 16) | (0xB4 << 8) | 0x01
GET_LINEINFO = _iowr(0x05, C.sizeof(LineInfoStruct))
GET_LINE = _iowr(0x07, C.sizeof(LineRequestStruct))
SET_CONFIG = _iowr(0x0D, C.sizeof(LineConfig))
GET_VALUES = _iowr(0x0E, C.sizeof(LineValues))
SET_VALUES = _iowr(0x0F, C.sizeof(LineValues))


class LineInfo(NamedTuple):
    offset: int
    name: str
    consumer: str
    flags: int
    debounce_us: int

    @property
    def used(self):
        return bool(self.flags & USED)

    def flag_names(self):
        return [n for bit, n in FLAG_NAMES.items() if self.flags & bit]


class Event(NamedTuple):
    kind: int          # RISING or FALLING
    offset: int
    timestamp_ns: int
    seqno: int
    line_seqno: int

    @property
    def rising(self):
        return self.kind == RISING


def _config(flags, output=None, debounce_us=None, nlines=1):
    cfg = LineConfig()
    cfg.flags = flags
    n = 0
    all_lines = (1 << nlines) - 1
    if output is not None:
        values = output if not isinstance(output, (list, tuple)) else sum(bool(v) << i for i, v in enumerate(output))
        cfg.attrs[n].attr.id = ATTR_OUTPUT_VALUES
        cfg.attrs[n].attr.value = int(values) & all_lines
        cfg.attrs[n].mask = all_lines
        n += 1
    if debounce_us is not None:
        cfg.attrs[n].attr.id = ATTR_DEBOUNCE
        cfg.attrs[n].attr.value = debounce_us
        cfg.attrs[n].mask = all_lines
        n += 1
    cfg.num_attrs = n
    return cfg


class Chip:
    """An open /dev/gpiochipN."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def info(self):
        ci = ChipInfo()
        fcntl.ioctl(self.fd, GET_CHIPINFO, ci)
        return ci.name.decode(), ci.label.decode(), ci.lines

    def line_info(self, offset):
        li = LineInfoStruct()
        li.offset = offset
        fcntl.ioctl(self.fd, GET_LINEINFO, li)
        debounce = 0
        for i in range(li.num_attrs):
            if li.attrs[i].id == ATTR_DEBOUNCE:
                debounce = li.attrs[i].value & 0xFFFFFFFF
        return LineInfo(li.offset, li.name.decode(), li.consumer.decode(), li.flags, debounce)

    def request(self, offsets, flags, *, output=None, debounce_us=None, consumer="rig", event_buffer_size=0):
        """Requests lines; ``offsets`` an int or a list.  Returns a LineRequest."""
        if isinstance(offsets, int):
            offsets = [offsets]
        req = LineRequestStruct()
        for i, off in enumerate(offsets):
            req.offsets[i] = off
        req.num_lines = len(offsets)
        req.consumer = consumer.encode()
        req.config = _config(flags, output, debounce_us, len(offsets))
        req.event_buffer_size = event_buffer_size
        fcntl.ioctl(self.fd, GET_LINE, req)
        return LineRequest(req.fd, list(offsets))


class LineRequest:
    """Lines held through a request fd: values, reconfiguration and edge events."""

    def __init__(self, fd, offsets):
        self.fd = fd
        self.offsets = offsets

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    @property
    def closed(self):
        return self.fd < 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def get_values(self):
        n = len(self.offsets)
        v = LineValues(0, (1 << n) - 1)
        fcntl.ioctl(self.fd, GET_VALUES, v)
        return [(v.bits >> i) & 1 for i in range(n)]

    def get(self):
        return self.get_values()[0]

    def set_values(self, values):
        bits = sum(bool(v) << i for i, v in enumerate(values))
        fcntl.ioctl(self.fd, SET_VALUES, LineValues(bits, (1 << len(values)) - 1))

    def set(self, value):
        """Sets every line of the request to ``value``."""
        self.set_values([value] * len(self.offsets))

    def reconfigure(self, flags, *, output=None, debounce_us=None):
        fcntl.ioctl(self.fd, SET_CONFIG, _config(flags, output, debounce_us, len(self.offsets)))

    def read_events(self, timeout=1.0, max_events=None):
        """Edge events arriving within ``timeout`` seconds (all of them: the wait goes on
        until the time is up, or until ``max_events`` have come)."""
        out = []
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        end = time.monotonic() + timeout
        size = C.sizeof(LineEventStruct)
        while max_events is None or len(out) < max_events:
            left = end - time.monotonic()
            if left <= 0 or not poller.poll(left * 1000):
                break
            want = 16 if max_events is None else max_events - len(out)
            try:
                buf = os.read(self.fd, size * want)
            except BlockingIOError:
                continue
            for i in range(len(buf) // size):
                e = LineEventStruct.from_buffer_copy(buf, i * size)
                out.append(Event(e.id, e.offset, e.timestamp_ns, e.seqno, e.line_seqno))
        return out

    def wait_event(self, timeout=1.0):
        """The next edge event, or None after ``timeout`` seconds."""
        ev = self.read_events(timeout, max_events=1)
        return ev[0] if ev else None


def errno_name(exc):
    return errno.errorcode.get(exc.errno, str(exc.errno))
