"""`korvane watch PIN...`: prints each edge on the pins as the kernel time-stamps it."""
import errno
import os
import select

from . import gpio
from .board import identify
from .errors import CliError
from .pins import open_header_chip

_PULLS = {"up": gpio.BIAS_PULL_UP, "down": gpio.BIAS_PULL_DOWN, "none": gpio.BIAS_DISABLED, None: 0}


def _claim(chip, pins, pull, debounce_ms):
    flags = gpio.INPUT | gpio.EDGE_RISING | gpio.EDGE_FALLING | _PULLS[pull]
    try:
        return chip.request(pins, flags, "korvane watch", int(round(debounce_ms * 1000)))
    except OSError as e:
        if e.errno == errno.EBUSY:
            held = []
            holders, _ = gpio.line_holders(chip.path)
            for p in pins:
                info = chip.line_info(p)
                if info.used:
                    who = f"process {holders[p][0]} ({holders[p][1]})" if p in holders else f"\"{info.consumer}\""
                    held.append(f"GPIO {p} is held by {who}")
            raise CliError("; ".join(held) or f"the pins are in use: {e.strerror}") from None
        raise CliError(f"cannot claim GPIO {', '.join(map(str, pins))}: {e.strerror}") from None


def run(args):
    pins = args.pins
    if len(set(pins)) != len(pins):
        raise CliError("a pin is named twice")
    if args.debounce < 0:
        raise CliError("--debounce must be 0 or more milliseconds")
    chip = open_header_chip(identify(), "watch " + " ".join(map(str, pins)))
    with chip:
        for p in pins:
            if not 0 <= p < chip.num_lines:
                raise CliError(f"GPIO {p} does not exist here (GPIO 0 to {chip.num_lines - 1})")
        fd = _claim(chip, pins, args.pull, args.debounce)
    counts = {p: 0 for p in pins}
    last = {}
    seqno = {}
    try:
        levels = gpio.get_values(fd, len(pins))
        pull = args.pull or "as it is"
        print(f"watching GPIO {', '.join(map(str, pins))} (pull {pull}, debounce {args.debounce:g} ms); "
              f"levels now: {', '.join(f'GPIO {p}={v}' for p, v in zip(pins, levels))}; Ctrl-C ends",
              flush=True)
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while True:
            poller.poll()
            for ts, offset, kind, line_seqno in gpio.read_events(fd):
                lost = line_seqno - seqno[offset] - 1 if offset in seqno else 0
                seqno[offset] = line_seqno
                counts[offset] = counts.get(offset, 0) + 1
                since = f"+{(ts - last[offset]) / 1e9:.6f} s" if offset in last else "first"
                last[offset] = ts
                edge = "rising " if kind == gpio.EVENT_RISING else "falling"
                note = f"  ({lost} edges lost before it)" if lost > 0 else ""
                print(f"{ts / 1e9:17.9f}  GPIO {offset:<2}  {edge}  {since}{note}", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        os.close(fd)
    total = sum(counts.values())
    print(f"{total} edge{'s' if total != 1 else ''} ("
          + ", ".join(f"GPIO {p}: {counts[p]}" for p in pins) + ")", flush=True)
    return 0


def add_parser(sub):
    p = sub.add_parser(
        "watch", help="print each edge on input pins as it comes",
        description="Claims the pins as inputs and prints each edge as it comes: the kernel's time stamp "
                    "(CLOCK_MONOTONIC, seconds), the pin, the edge, and the time since that pin's last edge. "
                    "Ctrl-C ends it with a count. Without --pull the pin's bias is left as it is.",
        epilog="example:\n  korvane watch 17 --pull up --debounce 5     (a button from GPIO 17 to ground)")
    p.add_argument("pins", nargs="+", type=int, metavar="PIN", help="BCM GPIO number")
    p.add_argument("--pull", choices=("up", "down", "none"), help="the pin's pull resistor")
    p.add_argument("--debounce", type=float, default=0.0, metavar="MS",
                   help="the kernel's debounce in milliseconds (default 0: every edge)")
    p.set_defaults(run=run)
    return p
