"""What the board's pins did while a program ran: recorded from the kernel's trace events,
drawn in the terminal and written as a Value Change Dump (IEEE 1364 VCD, read by GTKWave
and PulseView).

In the VM (run-in-vm.sh --draw / --vcd FILE puts this around the command):

    python3 tests/rig/pintrace.py record OUT -- COMMAND [ARG...]

records, while COMMAND runs, the events of the board's GPIO chip (gpio:gpio_value sets,
gpio:gpio_direction), the PWM core's pwm:pwm_apply on the board's PWM chip, and two
probes on gpio-sim: a pull changed from outside (the simulated button, tests/rig/button.py,
or a bias a request sets), a line given back and the level a wire brought to a line.  OUT gets them as text; the exit
status is COMMAND's.

On the host, after the VM ended:

    python3 tests/rig/pintrace.py show OUT [--draw] [--vcd FILE] [--width N]

Only the standard library is used: the host's python3 runs it as well as the guest's.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from typing import NamedTuple

TRACEFS = "/sys/kernel/tracing"
BOARD_ENV = "/run/korvane-rig/board.env"
HEADER = "#pintrace "
PROBE_GROUP = "korvane_pins"
# gpio-sim's functions behind a pull changed (from outside through sysfs `pull`, or by
# the bias of a request, which goes through set_config first) and a line given back
# (the line then shows its pull again).
PROBES = {
    "pull": "gpio_sim_apply_pull offset=$arg2:u32 value=$arg3:s32",
    "config": "gpio_sim_set_config offset=$arg2:u32",
    "free": "gpio_sim_free offset=$arg2:u32",
    # the level of a wired line changed (board.wire: driven from its peer, or its pull
    # again when the peer stops driving)
    "wire": "gpio_sim_wire_level offset=$arg2:u32 value=$arg3:s32",
    # a part drives a line (0, 1) or lets go of it (-1): the button's presses, the echo
    "drive": "gpio_sim_part_drive offset=$arg2:u32 drive=$arg3:s32",
}
# The GPIO each channel of the board's PWM chip drives: on a Pi 5 channels 2 and 3 of the
# RP1's block are GPIO 18 and 19, on the others channels 0 and 1.
PWM_GPIO = {"pi5": {2: 18, 3: 19}, "pi4": {0: 18, 1: 19}}
MAX_GENERATED_EDGES = 2_000_000  # per PWM channel in a dump; beyond that its wire is 'x'


# ---------------------------------------------------------------------------- recording
def _write(path, text):
    fd = os.open(path, os.O_WRONLY | (os.O_APPEND if path.endswith("_events") else 0))
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def _read(path):
    with open(path) as f:
        return f.read().strip()


def _board_env():
    facts = {}
    with open(BOARD_ENV) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                facts[key] = value.strip("'")
    return facts


def _remove_probes():
    for name in PROBES:
        if os.path.isdir(f"{TRACEFS}/events/{PROBE_GROUP}/{name}"):
            try:
                _write(f"{TRACEFS}/events/{PROBE_GROUP}/{name}/enable", "0")
                _write(f"{TRACEFS}/kprobe_events", f"-:{PROBE_GROUP}/{name}\n")
            except OSError:
                pass


def _tracing(on, env, notes):
    """Switches the recorded events on (clearing the buffer first) or off."""
    base, n = int(env["GPIO_BASE"]), int(env["NUM_LINES"])
    pwm_chip = int(re.sub(r"\D", "", os.path.basename(env["PWM_CHIP"])))
    events = {
        "gpio/gpio_value": f"get == 0 && gpio >= {base} && gpio < {base + n}",
        "gpio/gpio_direction": f"gpio >= {base} && gpio < {base + n}",
        "pwm/pwm_apply": f"chipid == {pwm_chip}",
    }
    if not on:  # the probes stay until the buffer has been read: removing one clears it
        for ev in [*events, *(f"{PROBE_GROUP}/{p}" for p in PROBES)]:
            try:
                _write(f"{TRACEFS}/events/{ev}/enable", "0")
            except OSError:
                pass
        return
    for ev in events:
        _write(f"{TRACEFS}/events/{ev}/enable", "0")
    _remove_probes()
    _write(f"{TRACEFS}/trace_clock", "mono")
    with open(f"{TRACEFS}/trace", "w"):
        pass  # truncating clears the buffer
    for ev, flt in events.items():
        try:
            _write(f"{TRACEFS}/events/{ev}/filter", flt)
            _write(f"{TRACEFS}/events/{ev}/enable", "1")
        except OSError as e:
            notes.append(f"event {ev} not recorded: {e.strerror}")
    for name, probe in PROBES.items():
        try:
            _write(f"{TRACEFS}/kprobe_events", f"p:{PROBE_GROUP}/{name} {probe}\n")
            _write(f"{TRACEFS}/events/{PROBE_GROUP}/{name}/enable", "1")
        except OSError as e:
            notes.append(f"probe on {probe.split()[0]} not set: {e.strerror} (outside pulls are not shown)")
    _write(f"{TRACEFS}/tracing_on", "1")


def record(out, command):
    """Runs ``command`` with the board's events recorded into ``out``; returns its exit status."""
    try:
        env = _board_env()
    except OSError:
        print("pintrace: no board in this VM (profile none?): the pins are not recorded", file=sys.stderr)
        return subprocess.call(command)
    notes = []
    sim = env["GPIO_SIM_DIR"]
    start = {}
    echo = []  # lines a part other than a button drives (the ranger's echo)
    for line in range(int(env["NUM_LINES"])):
        try:
            start[line] = [int(_read(f"{sim}/sim_gpio{line}/value")),
                           1 if _read(f"{sim}/sim_gpio{line}/pull") == "pull-up" else 0]
            ranger = _read(f"{sim}/sim_gpio{line}/ranger")
            if ranger != "none":
                echo.append(int(ranger.split()[0]))
        except OSError:
            pass
    try:
        _tracing(True, env, notes)
        _write(f"{TRACEFS}/trace_marker", "pintrace start")
    except OSError as e:
        print(f"pintrace: tracing could not be set up ({e}): the pins are not recorded", file=sys.stderr)
        return subprocess.call(command)
    try:
        child = subprocess.Popen(command)
    except OSError as e:
        _tracing(False, env, notes)
        _remove_probes()
        print(f"pintrace: {command[0]}: {e.strerror}", file=sys.stderr)
        return 127
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: child.send_signal(s))
    rc = child.wait()
    rc = 128 - rc if rc < 0 else rc
    # a ranger the command switched on: its echo line is no button either
    for line in range(int(env["NUM_LINES"])):
        try:
            ranger = _read(f"{sim}/sim_gpio{line}/ranger")
        except OSError:
            continue
        if ranger != "none" and int(ranger.split()[0]) not in echo:
            echo.append(int(ranger.split()[0]))
    header = {"profile": env["PROFILE"], "gpio_base": int(env["GPIO_BASE"]),
              "pwm_chip": os.path.basename(env["PWM_CHIP"]), "start": start, "echo": echo, "notes": notes}
    try:
        _write(f"{TRACEFS}/trace_marker", "pintrace end")
        _tracing(False, env, notes)
        with open(f"{TRACEFS}/trace") as f, open(out + ".part", "w") as o:
            o.write(HEADER + json.dumps(header) + "\n")
            shutil.copyfileobj(f, o)
        os.replace(out + ".part", out)
    except OSError as e:
        print(f"pintrace: the recording could not be saved: {e}", file=sys.stderr)
    finally:
        _remove_probes()
    return rc


# ---------------------------------------------------------------------------- reading
class Capture(NamedTuple):
    """A recording: times in integer microseconds of CLOCK_MONOTONIC."""
    t0: int
    t1: int
    lines: dict     # offset -> [(t, level)], the level at t0 first, then each change
    presses: dict   # offset -> [(t, pressed)]: the button on a line the program used as
                    # an input was pressed (its switch drove the line low) or let go
    directions: dict  # offset -> "in"/"out"/"in, out": what the program made the line
    pwm: dict       # channel -> [(t, period_ns, duty_ns, inversed, enabled)], applied states
    pwm_chip: str
    pwm_gpio: dict  # channel -> the GPIO it drives
    notes: list
    span: tuple = (0, 0)  # from the first to the last event of a pin in use


_EVENT = re.compile(r" (\d+)\.(\d{6}): (\w+): (.*)$")


def parse(text):
    """Reads what ``record`` wrote."""
    first, _, body = text.partition("\n")
    if not first.startswith(HEADER):
        raise ValueError("not a pin recording (no header)")
    head = json.loads(first[len(HEADER):])
    base = head["gpio_base"]
    notes = list(head.get("notes", []))
    m = re.search(r"entries-in-buffer/entries-written: (\d+)/(\d+)", body)
    if m and m.group(1) != m.group(2):
        notes.append(f"the trace buffer overflowed: the first {int(m.group(2)) - int(m.group(1))} "
                     "events are missing")
    start = {int(k): v for k, v in head["start"].items()}
    out = {k: False for k in start}
    level = {k: v[0] for k, v in start.items()}
    pull = {k: v[1] for k, v in start.items()}
    used, changes, presses, directions, pwm = set(), {}, {}, {}, {}
    echo = set(head.get("echo", []))
    previous = None  # the event before
    t0 = t1 = None
    events = []
    for line in body.splitlines():
        m = _EVENT.search(line)
        if m:
            events.append((int(m.group(1)) * 1_000_000 + int(m.group(2)), m.group(3), m.group(4)))
    events.sort(key=lambda e: e[0])  # stable: the buffer's order within one microsecond

    def change(off, t, v):
        if level.get(off) != v:
            level[off] = v
            changes.setdefault(off, []).append((t, v))

    for t, name, args in events:
        before, previous = previous, (name, args)
        if name == "tracing_mark_write":
            if args.strip() == "pintrace start":
                t0 = t
            elif args.strip() == "pintrace end":
                t1 = t
        elif name == "gpio_value":
            gpio, _, v = args.split()
            off = int(gpio) - base
            used.add(off)
            change(off, t, int(v))
        elif name == "gpio_direction":
            m = re.match(r"(\d+)\s+(in|out) \((-?\d+)\)", args)
            if m and m.group(3) == "0":
                off = int(m.group(1)) - base
                used.add(off)
                out[off] = m.group(2) == "out"
                directions.setdefault(off, []).append(m.group(2))
        elif name == "pull":  # the level it brings comes as a "wire" event
            off, v = (int(x) for x in re.findall(r"=(-?\d+)", args))
            pull[off] = v
        elif name == "drive":
            off, v = (int(x) for x in re.findall(r"=(-?\d+)", args))
            if v == 1:
                echo.add(off)  # a part that drives high is no button (a switch to ground)
                presses.pop(off, None)
            elif off not in echo:
                ps = presses.setdefault(off, [])
                if (v == 0) != (ps[-1][1] if ps else False):
                    ps.append((t, v == 0))
        elif name == "wire":
            off, v = (int(x) for x in re.findall(r"=(-?\d+)", args))
            if not out.get(off):
                change(off, t, v)
        elif name == "free":
            off = int(re.findall(r"=(-?\d+)", args)[0])
            out[off] = False
            if before and before[0] == "gpio_direction" and directions.get(off, [])[-1:] == ["in"]:
                directions[off].pop()  # the release makes the line an input first
            change(off, t, pull.get(off, 0))
        elif name == "pwm_apply":
            m = re.match(r"pwmchip\d+\.(\d+): period=(\d+) duty_cycle=(\d+) polarity=(\d) enabled=(\d) err=(-?\d+)",
                         args)
            if m and m.group(6) == "0":
                ch, period, duty, pol, en = (int(x) for x in m.groups()[:5])
                pwm.setdefault(ch, []).append((t, period, duty, pol == 1, en == 1))
    if t0 is None:
        t0 = events[0][0] if events else 0
        notes.append("the start of the run is missing from the trace")
    if t1 is None:
        t1 = events[-1][0] if events else t0
    lines = {}
    for off in sorted(used):
        first = start.get(off, [0, 0])[0]
        history = [(t, v) for t, v in changes.get(off, []) if t >= t0]
        before = [v for t, v in changes.get(off, []) if t < t0]
        lines[off] = [(t0, before[-1] if before else first)] + history
    presses = {off: [(t, p) for t, p in ps if t0 <= t] for off, ps in presses.items()
               if off in lines and "in" in directions.get(off, [])}
    kinds = {k: " and ".join(dict.fromkeys({"in": "input", "out": "output"}[d] for d in v))
             for k, v in directions.items()}
    times = [t for h in lines.values() for t, _v in h[1:]] + [t for st in pwm.values() for t, *_ in st]
    times += [t for ps in presses.values() for t, _p in ps]
    span = (max(t0, min(times)), min(t1, max(times))) if times else (t0, t1)
    return Capture(t0, t1, lines, {k: v for k, v in presses.items() if v}, kinds, pwm,
                   head.get("pwm_chip", "pwmchip?"), PWM_GPIO.get(head.get("profile"), {}), notes, span)


def pwm_effective(states):
    """[(t_ns, period_ns, duty_ns, inversed, enabled)]: when each applied state of a channel
    takes effect.  Enabling it, or a new period or polarity, starts a period at once; a new
    duty cycle alone waits for the next period (the one under way ends as it began), and a
    later state that comes before that replaces it."""
    eff, anchor, prev = [], None, None
    for t, period, duty, inversed, enabled in states:
        a = t * 1000
        if enabled and period > 0 and anchor is not None and prev[4] and prev[1:4:2] == (period, inversed):
            a = anchor + -(-(a - anchor) // period) * period
        else:
            anchor = a if enabled and period > 0 else None
        while eff and eff[-1][0] >= a:
            eff.pop()
        eff.append((a, period, duty, inversed, enabled))
        prev = (t, period, duty, inversed, enabled)
    return eff


def pwm_edges(states, t_end, limit=MAX_GENERATED_EDGES):
    """The square wave of one hardware PWM channel, in ns: [(t_ns, level)], level 'x'
    where more than ``limit`` edges would be needed (``states`` as applied, times in µs)."""
    states = pwm_effective(states)
    out, count = [], 0
    for i, (a, period, duty, inversed, enabled) in enumerate(states):
        b = states[i + 1][0] if i + 1 < len(states) else t_end * 1000
        active, idle = (0, 1) if inversed else (1, 0)
        if not enabled or period <= 0 or duty <= 0:
            out.append((a, idle))
        elif duty >= period:
            out.append((a, active))
        else:
            n = -(-(b - a) // period)  # periods begun before b
            if count + 2 * n > limit:
                out.append((a, "x"))
                continue
            count += 2 * n
            for k in range(n):
                s = a + k * period
                out.append((s, active))
                if s + duty < b:
                    out.append((s + duty, idle))
    return out


# ---------------------------------------------------------------------------- VCD
def _vcd_id(i):
    chars = "".join(chr(c) for c in range(33, 127))
    s = ""
    while True:
        s += chars[i % len(chars)]
        i //= len(chars)
        if not i:
            return s


def vcd(cap):
    """The recording as VCD text, in nanoseconds from the start of the run."""
    decls, changes, ids = [], [], iter(range(10**6))
    t0 = cap.t0 * 1000
    for off, hist in cap.lines.items():
        i = _vcd_id(next(ids))
        decls.append(f"$var wire 1 {i} gpio{off} $end")
        changes += [(t * 1000, i, str(v)) for t, v in hist]
    for ch, states in sorted(cap.pwm.items()):
        name = f"gpio{cap.pwm_gpio[ch]}_pwm{ch}" if ch in cap.pwm_gpio else f"{cap.pwm_chip}_pwm{ch}"
        wave, per, dut = (_vcd_id(next(ids)) for _ in range(3))
        decls += [f"$var wire 1 {wave} {name} $end",
                  f"$var real 64 {per} {name}_period_ns $end",
                  f"$var real 64 {dut} {name}_duty_ns $end"]
        changes += [(t0, wave, "0"), (t0, per, "r0"), (t0, dut, "r0")]
        changes += [(t, wave, str(v)) for t, v in pwm_edges(states, cap.t1)]
        for t, period, duty, _inv, enabled in pwm_effective(states):
            changes += [(t, per, f"r{period if enabled else 0}"), (t, dut, f"r{duty if enabled else 0}")]
    # the last value a signal took at or before the start is its initial one
    out = ["$date", f"  {time.strftime('%Y-%m-%d %H:%M:%S')}", "$end",
           "$version korvane simulated board, tests/rig/pintrace.py $end",
           "$comment times from the kernel's trace events (microsecond resolution); hardware PWM"
           " wires are generated from each applied period and duty cycle $end",
           "$timescale 1ns $end", "$scope module board $end", *decls, "$upscope $end", "$enddefinitions $end"]
    changes.sort(key=lambda c: c[0])
    initial, later, now = {}, [], {}
    for t, i, v in changes:
        if t <= t0:
            initial[i] = now[i] = v
        elif now.get(i) != v:
            later.append((t, i, v))
            now[i] = v
    out += ["#0", "$dumpvars", *(_vcd_value(i, v) for i, v in initial.items()), "$end"]
    last = None
    for t, i, v in later:
        if t != last:
            out.append(f"#{t - t0}")
            last = t
        out.append(_vcd_value(i, v))
    out.append(f"#{cap.t1 * 1000 - t0}")
    return "\n".join(out) + "\n"


def _vcd_value(i, v):
    return f"{v} {i}" if v.startswith("r") else f"{v}{i}"


# ---------------------------------------------------------------------------- drawing
def _levels_at(hist, t):
    v = hist[0][1]
    for ht, hv in hist:
        if ht > t:
            break
        v = hv
    return v


def _high_share(hist, a, b):
    """The share of [a, b) during which the step function ``hist`` is 1."""
    total, v, t = 0, _levels_at(hist, a), a
    for ht, hv in hist:
        if ht <= a:
            continue
        if ht >= b:
            break
        total += (ht - t) if v == 1 else 0
        t, v = ht, hv
    total += (b - t) if v == 1 else 0
    return total / (b - a) if b > a else float(v == 1)


def periodic(hist):
    """(frequency Hz, lowest duty %, highest duty %) of the regular periods of a line, or
    None: periods from one rising edge to the next, those within a quarter of their
    median, when there are at least eight; the duty range leaves out the outer 2 %."""
    rises = [t for (t, v), (_pt, pv) in zip(hist[1:], hist) if v == 1 and pv == 0]
    falls = [t for (t, v), (_pt, pv) in zip(hist[1:], hist) if v == 0 and pv == 1]
    periods = [(a, b - a) for a, b in zip(rises, rises[1:])]
    if len(periods) < 8:
        return None
    med = statistics.median(p for _a, p in periods)
    regular = [(a, p) for a, p in periods if abs(p - med) <= med / 4]
    if len(regular) < 8:
        return None
    duties, fi = [], 0
    for a, p in regular:
        while fi < len(falls) and falls[fi] <= a:
            fi += 1
        if fi < len(falls) and falls[fi] < a + p:
            duties.append(100 * (falls[fi] - a) / p)
    period = statistics.median(p for _a, p in regular)
    duties.sort()
    cut = len(duties) // 50  # a period stretched by a late wake-up is not the program's duty
    duties = duties[cut:len(duties) - cut] or [0]
    return 1e6 / period, duties[0], duties[-1]


def _span(lo, hi, fmt):
    a, b = format(lo, fmt), format(hi, fmt)
    return a if a == b else f"{a}-{b}"


def _fmt_hz(f):
    return f"{f / 1000:.3g} kHz" if f >= 1000 else f"{f:.3g} Hz"


def pwm_channels(cap):
    """{chip's channel: the channel as a program names it (0 for GPIO 18, 1 for GPIO 19)}."""
    return {ch: n for n, ch in enumerate(sorted(cap.pwm_gpio))}


def draw(cap, width=None, ascii_only=None):
    """The recording as text lines: one row per pin, time across: the level on the pin
    (physical; a program with active-low pins prints the inverse)."""
    if ascii_only is None:
        enc = (getattr(sys.stdout, "encoding", None) or "ascii").lower()
        ascii_only = "utf" not in enc
    low, high, mid = ("_", "#", "123456") if ascii_only else ("\u2581", "\u2588", "\u2582\u2583\u2584\u2585\u2586\u2587")
    mark = "^" if ascii_only else "\u25b2"
    rows = []
    pwm_pins = {cap.pwm_gpio[ch] for ch in cap.pwm if ch in cap.pwm_gpio}
    for off, hist in cap.lines.items():
        if off in pwm_pins and len(hist) == 1:
            continue  # a line claimed beside its PWM channel: the channel's row shows the pin
        kind = cap.directions.get(off, "output")
        p = periodic(hist)
        if p:
            what = f"{kind}, {_fmt_hz(p[0])}, duty {_span(p[1], p[2], '.0f')} %"
        else:
            what = f"{kind}, {len(hist) - 1} changes"
        presses = [t for t, pressed in cap.presses.get(off, []) if pressed]
        if cap.presses.get(off):
            what += f", pressed {len(presses)} time{'s' if len(presses) != 1 else ''}"
        rows.append((f"GPIO {off}", hist, "level on the pin: " + what, presses, _high_share))
    for ch, states in sorted(cap.pwm.items()):
        hist = [(cap.t0, 0)]
        for t, period, duty, inv, en in states:
            hist.append((t, ("pwm", duty / period if en and period else 0.0, inv)))
        label = f"GPIO {cap.pwm_gpio[ch]}" if ch in cap.pwm_gpio else f"pwm{ch}"
        known = pwm_channels(cap)
        name = (f"PWM channel {known[ch]} ({cap.pwm_chip}/pwm{ch})" if ch in known
                else f"hardware PWM {cap.pwm_chip}/pwm{ch}")
        on = [(p, d) for _t, p, d, _i, en in states if en and p]
        if on:
            fs = sorted({1e9 / p for p, _d in on})
            ds = [100 * d / p for p, d in on]
            ws = [d / 1e6 for _p, d in on]
            freq = _fmt_hz(fs[0]) + (f"-{_fmt_hz(fs[-1])}" if len(fs) > 1 else "")
            what = (f"{name}, {freq}, duty {_span(min(ds), max(ds), '.3g')} % "
                    f"({_span(min(ws), max(ws), '.3g')} ms)")
        else:
            what = f"{name}, never enabled"
        rows.append((label, hist, what, [], _pwm_share))
    if not rows:
        return ["(the program used no pin of the board)"] + [f"note: {n}" for n in cap.notes]
    name_w = max(len(r[0]) for r in rows) + 1
    cols = (width or shutil.get_terminal_size((100, 24)).columns) - name_w - 1
    cols = max(20, min(cols, 120))
    # from a little before the first event of a pin in use to a little after the last
    margin = (cap.span[1] - cap.span[0]) // 40
    first, last = max(cap.t0, cap.span[0] - margin), min(cap.t1, cap.span[1] + margin)
    span = max(last - first, 1)
    edges = [first + span * c // cols for c in range(cols + 1)]
    lines = [f"The pins from {(first - cap.t0) / 1e6:.2f} s to {(last - cap.t0) / 1e6:.2f} s of the run, "
             f"a column is {span / cols / 1e3:.3g} ms (from the kernel's trace events):"]
    axis = [" "] * cols
    step = max(1, cols // 8)
    for c in range(0, cols - 6, step):
        text = f"{(edges[c] - cap.t0) / 1e6:.2f}s"
        axis[c:c + len(text)] = text
    lines.append(" " * name_w + "".join(axis[:cols]))
    for label, hist, what, presses, share_of in rows:
        cells = []
        for c in range(cols):
            share = share_of(hist, edges[c], edges[c + 1])
            cells.append(low if share <= 0 else high if share >= 1 else mid[min(len(mid) - 1, int(share * len(mid)))])
        lines.append(f"{label:<{name_w}}" + "".join(cells) + "  " + what)
        if presses:
            marks = [" "] * cols
            for t in presses:
                if first <= t <= last:
                    marks[min(cols - 1, (t - first) * cols // span)] = mark
            lines.append(" " * name_w + "".join(marks) + "  pressed")
    lines += [f"note: {n}" for n in cap.notes]
    return lines


def _pwm_share(hist, a, b):
    """Share of [a, b) a hardware PWM channel is high: its duty while enabled."""
    total, t = 0.0, a
    cur = _levels_at(hist, a)
    for ht, hv in hist:
        if ht <= a:
            continue
        if ht >= b:
            break
        total += (ht - t) * _share_of(cur)
        t, cur = ht, hv
    total += (b - t) * _share_of(cur)
    return total / (b - a) if b > a else _share_of(cur)


def _share_of(v):
    if isinstance(v, tuple):
        _kind, duty, inv = v
        return 1 - duty if inv else duty
    return float(v == 1)


# ---------------------------------------------------------------------------- command line
def main(argv=None):
    ap = argparse.ArgumentParser(prog="pintrace.py", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("record", help="run a command on the board with its pins recorded (in the VM)")
    r.add_argument("out")
    r.add_argument("command", nargs=argparse.REMAINDER)
    s = sub.add_parser("show", help="draw a recording and/or write it as VCD")
    s.add_argument("recording")
    s.add_argument("--draw", action="store_true")
    s.add_argument("--vcd", metavar="FILE")
    s.add_argument("--width", type=int)
    a = ap.parse_args(argv)
    if a.what == "record":
        cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
        if not cmd:
            ap.error("record: no command")
        return record(a.out, cmd)
    with open(a.recording) as f:
        cap = parse(f.read())
    if a.draw:
        print("\n".join(draw(cap, a.width)))
    elif a.vcd:
        for n in cap.notes:
            print(f"pintrace: {n}", file=sys.stderr)
    if a.vcd:
        try:
            with open(a.vcd, "w") as f:
                f.write(vcd(cap))
        except OSError as e:
            print(f"pintrace: cannot write {a.vcd}: {e.strerror}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
