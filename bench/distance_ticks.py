#!/usr/bin/env python3
"""gpiozero's DistanceSensor on the board's ultrasonic ranger (trigger GPIO 23, echo GPIO
24), the distance set from here: how far its readings are from the distance set, with the
korvane factory's ticks (the kernel's time stamps of the echo's edges), with ticks taken
from the callback thread's clock instead (what the factory passed before), and on gpiozero's
lgpio factory (lgpio from PyPI, when installed; its ticks are the kernel's stamps too).

For each distance the three take turns, `--rounds` times, each collecting `--readings` raw
readings (DistanceSensor's own read of one echo, before its queue averages them). Printed
per distance and source: the median and 90th percentile of |reading - distance| in mm,
the share within 1 cm, and each median against the kernel stamps' (x: times as far off).
A reading of nothing (no echo seen) counts as missing, not as an error.

The emulated board's kernel stamps an edge late by tens to hundreds of microseconds
(1 cm of distance is 58 us of echo), so the kernel stamps' own error here is the board's,
not korvane's; the callback thread's clock adds that thread's wake-up on top. A measurement,
not a timed test. lgpio makes a FIFO in the current folder at import: run it from the
guest's own /tmp:

    tests/rig/run-in-vm.sh [--profile pi4] bash -c 'cd /tmp && /path/to/checkout/.venv/bin/python \\
        /path/to/checkout/bench/distance_ticks.py [--rounds 3] [--readings 15]'
"""
import argparse
import os
import statistics
import sys
import time

from gpiozero import DistanceSensor

import korvane_gpiozero
from korvane_gpiozero import KorvaneFactory

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib  # noqa: E402

TRIGGER, ECHO = 23, 24


def set_distance(env, metres):
    with open(boardlib.sim_file(env, TRIGGER, "ranger"), "w") as f:
        f.write(f"{ECHO} {round(metres * 1e6)}")


MAX_DISTANCE = 2  # metres; the sensor's raw reading is the distance over this


def readings(factory, n):
    """n raw readings (metres, None for no echo) of a DistanceSensor on `factory`."""
    sensor = DistanceSensor(echo=ECHO, trigger=TRIGGER, max_distance=MAX_DISTANCE, pin_factory=factory)
    got = []
    read = sensor._read

    def recorded():
        value = read()
        got.append(None if value is None else value * MAX_DISTANCE)
        return value

    sensor._read = recorded
    deadline = time.monotonic() + 30
    while len(got) < n + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    sensor.close()
    return got[2:n + 2]  # the first two: the sensor's start


class ThreadClockTicks:
    """The korvane factory with its ticks from the callback thread's clock."""

    def __enter__(self):
        self.saved = korvane_gpiozero._edge_stamp_ns
        korvane_gpiozero._edge_stamp_ns = lambda: None
        return self

    def __exit__(self, *exc):
        korvane_gpiozero._edge_stamp_ns = self.saved


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--distances", default="0.10,0.30,1.00")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--readings", type=int, default=15)
    args = ap.parse_args()
    env = boardlib.board()

    korvane_factory = KorvaneFactory()
    factories = {"kernel stamps": korvane_factory, "thread clock": korvane_factory}
    try:
        from gpiozero.pins.lgpio import LGPIOFactory

        factories["lgpio"] = LGPIOFactory(chip=0)
    except ImportError:
        print("lgpio is not installed: its column is left out")

    print(f"{'distance':>9s} {'ticks':>14s} {'median mm':>10s} {'p90 mm':>8s} {'<1 cm':>6s} "
          f"{'none':>5s} {'x kernel':>9s}")
    for d in (float(x) for x in args.distances.split(",")):
        set_distance(env, d)
        errors = {name: [] for name in factories}
        missing = dict.fromkeys(factories, 0)
        for r in range(args.rounds):
            order = list(factories)[r % len(factories):] + list(factories)[:r % len(factories)]
            for name in order:
                if name == "thread clock":
                    with ThreadClockTicks():
                        got = readings(factories[name], args.readings)
                else:
                    got = readings(factories[name], args.readings)
                missing[name] += sum(v is None for v in got)
                errors[name] += [abs(v - d) * 1000 for v in got if v is not None]
        base = statistics.median(errors["kernel stamps"]) if errors["kernel stamps"] else None
        for name, e in errors.items():
            if not e:
                print(f"{d:8.2f}m {name:>14s} {'no reading':>10s} {'':8s} {'':6s} {missing[name]:5d}")
                continue
            med = statistics.median(e)
            p90 = sorted(e)[int(0.9 * (len(e) - 1))]
            within = sum(x < 10 for x in e) / len(e)
            ratio = f"{med / base:8.1f}x" if base else ""
            print(f"{d:8.2f}m {name:>14s} {med:10.1f} {p90:8.1f} {within:6.0%} {missing[name]:5d} {ratio:>9s}")
    for factory in set(factories.values()):
        factory.close()


if __name__ == "__main__":
    main()
