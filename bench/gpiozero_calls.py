#!/usr/bin/env python3
"""gpiozero's devices on the korvane pin factory against gpiozero's lgpio factory (the Pi 5's
default, lgpio from PyPI) and korvane's direct calls, side by side in one process on the
board:

  LED.on()             LED; direct: Korvane().set_output_pin
  Button.is_pressed    Button; direct: Korvane().get_pin
  PWMLED.value = x     PWMLED at 100 Hz, x alternating 0.3/0.7; direct: set_pwm_duty_cycle
  edge -> when_pressed a line wired to the button's (board wire) set by korvane, until the
                       callback has run (its thread's wake-up and the call); direct:
                       assign_callback's callback
  duty spread          both software PWM generators at once (korvane's and lgpio's), 100 Hz
                       at 10/50/90 %: the share of each period the line was high, from the
                       kernel's trace of the line's sets; p5..p95 of those shares

Each run times every call case once (timeit, `number` calls), in an order rotated from run
to run; ns/call are medians over the runs, and a ratio is the median over the runs of the
ratio within each run. An edge's time is the median of `--edges` round trips.

lgpio makes a FIFO in the current folder at import: run it from a folder of the guest's own
/tmp (the checkout's share refuses FIFOs):

    tests/rig/run-in-vm.sh [--profile pi4] bash -c 'cd /tmp && /work/.../.venv/bin/python \\
        /work/.../bench/gpiozero_calls.py [--runs 21] [--number 5000]'
"""
import argparse
import os
import statistics
import sys
import threading
import time
import timeit

import korvane
from gpiozero import LED, PWMLED, Button
from korvane import InternPullResistorState, PinState
from korvane_gpiozero import KorvaneFactory

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib  # noqa: E402

# (output, input, PWM, edge driver -> edge input) of each column; the drivers are korvane
# outputs wired to the inputs
PINS = {
    "korvane factory": dict(out=25, inp=17, pwm=12, drive=5, edge=6),
    "lgpio": dict(out=26, inp=16, pwm=13, drive=20, edge=21),
    "korvane direct": dict(out=24, inp=27, pwm=22, drive=7, edge=8),
}
COLUMNS = list(PINS)
HIGH, LOW = PinState.HIGH, PinState.LOW


def lgpio_factory():
    from gpiozero.pins.lgpio import LGPIOFactory

    return LGPIOFactory(chip=0)


def wire(env, a, b):
    with open(boardlib.sim_file(env, a, "wire"), "w") as f:
        f.write(str(b))


class EdgeProbe:
    """Sets the driver line and waits for the input's callback; the time of each round trip."""

    def __init__(self, k, drive):
        self.k, self.drive, self.done, self.level = k, drive, threading.Event(), 0

    def callback(self, *args):
        self.done.set()

    def once(self):
        self.level ^= 1
        self.done.clear()
        t0 = time.perf_counter_ns()
        self.k.set_output_pin(self.drive, HIGH if self.level else LOW)
        if not self.done.wait(5):
            raise RuntimeError(f"no callback for the edge driven on GPIO {self.drive}")
        return time.perf_counter_ns() - t0


def setup(env, k, factories):
    calls, edges, pwms, devices = {}, {}, {}, []
    values = (0.3, 0.7)
    for name in COLUMNS:
        p = PINS[name]
        k.add_output_pin(p["drive"], LOW)
        wire(env, p["drive"], p["edge"])
        probe = EdgeProbe(k, p["drive"])
        if name == "korvane direct":
            k.add_output_pin(p["out"])
            k.add_input_pin(p["inp"], InternPullResistorState.PULLUP)
            k.setup_pwm(p["pwm"], frequency_hz=100, duty_cycle=50)
            k.start_pwm(p["pwm"])
            k.add_input_pin(p["edge"], InternPullResistorState.PULLDOWN)
            k.assign_callback(p["edge"], probe.callback, debounce_time_ms=0)
            duty = iter(range(1 << 62))
            calls[name] = {
                "LED.on()": lambda p=p: k.set_output_pin(p["out"], HIGH),
                "Button.is_pressed": lambda p=p: k.get_pin(p["inp"]),
                "PWMLED.value = x": lambda p=p, d=duty: k.set_pwm_duty_cycle(p["pwm"], (30, 70)[next(d) & 1]),
            }
        else:
            f = factories[name]
            led, button, pwmled = LED(p["out"], pin_factory=f), Button(p["inp"], pin_factory=f), \
                PWMLED(p["pwm"], pin_factory=f)
            edge = Button(p["edge"], pull_up=False, bounce_time=None, pin_factory=f)
            edge.when_pressed = edge.when_released = probe.callback
            devices += [led, button, pwmled, edge]
            pwms[name] = pwmled
            duty = iter(range(1 << 62))
            calls[name] = {
                "LED.on()": led.on,
                "Button.is_pressed": lambda b=button: b.is_pressed,
                "PWMLED.value = x": lambda w=pwmled, d=duty: setattr(w, "value", values[next(d) & 1]),
            }
        edges[name] = probe
    return calls, edges, pwms, devices


def duty_spread(env, k, pwms, seconds):
    """{column: {duty: (min, median, max)}} of the share of time high over each stretch of
    10 periods (100 ms), for every generator at once, from the kernel's trace of the
    lines' sets."""
    trace = boardlib.Trace("gpio/gpio_value")
    base = int(env["GPIO_BASE"])
    lines = {PINS[n]["pwm"]: n for n in COLUMNS}
    out = {n: {} for n in COLUMNS}
    window = 100_000_000
    for duty in (0.1, 0.5, 0.9):
        for name, w in pwms.items():
            w.value = duty
        k.set_pwm_duty_cycle(PINS["korvane direct"]["pwm"], duty * 100)
        time.sleep(0.2)
        trace.start()
        time.sleep(seconds)
        events = trace.stop()
        per_line = {line: [] for line in lines}
        for t, ev, fields in events:
            f = fields.split()
            if ev == "gpio_value" and len(f) == 3 and f[1] == "set" and int(f[0]) - base in per_line:
                per_line[int(f[0]) - base].append((t, int(f[2])))
        for line, name in lines.items():
            ev = per_line[line]
            if len(ev) < 4:
                continue
            shares = []
            start = ev[0][0]
            while start + window <= ev[-1][0]:
                end = start + window
                high = 0
                for (t, v), (t2, _) in zip(ev, ev[1:] + [(ev[-1][0], 0)]):
                    if v:
                        high += max(0, min(t2, end) - max(t, start))
                shares.append(high / window)
                start = end
            if shares:
                out[name][duty] = (min(shares), statistics.median(shares), max(shares))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--number", type=int, default=5000, help="calls per timing")
    ap.add_argument("--edges", type=int, default=60, help="edge round trips per column and run")
    ap.add_argument("--seconds", type=float, default=2.0, help="trace per duty setting")
    args = ap.parse_args()

    env = boardlib.board()
    k = korvane.Korvane()
    factories = {"korvane factory": KorvaneFactory(), "lgpio": lgpio_factory()}
    calls, edges, pwms, devices = setup(env, k, factories)
    names = list(calls[COLUMNS[0]])
    cases = [(c, n) for n in names for c in COLUMNS]
    times = {case: [] for case in cases}
    edge_times = {c: [] for c in COLUMNS}
    for run in range(args.runs):
        order = cases[run % len(cases):] + cases[:run % len(cases)]
        for c, n in order:
            times[c, n].append(timeit.timeit(calls[c][n], number=args.number) / args.number * 1e9)
        for c in COLUMNS[run % 3:] + COLUMNS[:run % 3]:
            edge_times[c].append(statistics.median(edges[c].once() for _ in range(args.edges // 3 or 1)))
    print(f"{factories['korvane factory'].board_info.description}; {args.runs} runs x {args.number} calls")
    print(f"  {'':22s}" + "".join(f"{c:>17s}" for c in COLUMNS) + "   factory/lgpio")
    for n in names:
        ratio = statistics.median(a / b for a, b in zip(times["korvane factory", n], times["lgpio", n]))
        print(f"  {n:22s}" + "".join(f"{statistics.median(times[c, n]):14.0f} ns" for c in COLUMNS)
              + f"   {ratio:.2f}")
    ratio = statistics.median(a / b for a, b in zip(edge_times["korvane factory"], edge_times["lgpio"]))
    print(f"  {'edge -> when_pressed':22s}" + "".join(f"{statistics.median(edge_times[c]) / 1e3:14.0f} us"
                                                     for c in COLUMNS) + f"   {ratio:.2f}")
    spread = duty_spread(env, k, pwms, args.seconds)
    print("  share of time high per 100 ms, min / median / max (100 Hz, all generators at once):")
    for duty in (0.1, 0.5, 0.9):
        cells, widths = [], []
        for c in COLUMNS:
            s = spread[c].get(duty)
            cells.append("-" if s is None else f"{s[0]:.2f}/{s[1]:.2f}/{s[2]:.2f}")
            widths.append("-" if s is None else f"{s[2] - s[0]:.2f}")
        print(f"  {f'{int(duty * 100)} %':22s}" + "".join(f"{x:>17s}" for x in cells)
              + f"   spread {' / '.join(widths)}")
    for d in devices:
        d.close()
    for f in factories.values():
        f.close()
    k.cleanup()


if __name__ == "__main__":
    main()
