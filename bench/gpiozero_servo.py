#!/usr/bin/env python3
"""A gpiozero Servo(18) holding one position (value 0.3: 1.65 ms pulses every 20 ms) for
`--seconds` (default 60) on each of: the korvane factory as a program gets it by default
(GPIO 18 on the PWM block), the korvane factory with hardware_pwm=False (korvane's
software PWM), and gpiozero's lgpio factory (lgpio from PyPI: its PWM is lgpio's
software PWM thread). One after the other, on the same pin.

What is measured is the pulse the pin carried:
  - on the PWM block, every state the PWM core applied to the channel (the kernel event
    pwm:pwm_apply) during the stretch, plus the state it held when the stretch began: the
    channel repeats that pulse by itself, so its width changes only with an apply;
  - in software, the width of each high pulse the generator wrote, from the kernel's
    trace of the line's sets (gpio:gpio_value), microsecond stamps.
Printed per source: the pulse count (or applies), min / p5 / median / p95 / max of the
width, and the spread max - min and p95 - p5; then each spread against lgpio's.

On a Pi the PWM block's pulse is quantised to its clock (20 ns on the Pi 5's 50 MHz,
100 ns on the Pi 4's 10 MHz) and does not move; the simulated chip keeps the nanoseconds it
is given. lgpio makes a FIFO in the current folder at import: run it from the guest's
/tmp:

    tests/rig/run-in-vm.sh [--profile pi4] bash -c 'cd /tmp && /path/to/checkout/.venv/bin/python \\
        /path/to/checkout/bench/gpiozero_servo.py [--seconds 60]'
"""
import argparse
import os
import re
import sys
import time

from gpiozero import Servo

from korvane_gpiozero import KorvaneFactory

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib  # noqa: E402

GPIO = 18
VALUE = 0.3  # 1 ms + 0.65 ms


def hold(factory, seconds, events):
    """Servo(18) on `factory` at VALUE; the trace of `events` over `seconds` of it holding."""
    servo = Servo(GPIO, pin_factory=factory)
    servo.value = VALUE
    time.sleep(0.5)
    trace = boardlib.Trace(*events)
    trace.start()
    time.sleep(seconds)
    out = trace.stop()
    return servo, out


def software_widths(events, base):
    widths, rise = [], None
    for t, name, fields in events:
        f = fields.split()
        if name != "gpio_value" or len(f) != 3 or f[1] != "set" or int(f[0]) - base != GPIO:
            continue
        if f[2] == "1":
            rise = t
        elif rise is not None:
            widths.append(t - rise)
            rise = None
    return widths


def channel_dir(env):
    # the kernel's channel of GPIO 18: 2 on the RP1, 0 on the BCM2711
    return f"{env['PWM_CHIP']}/pwm{2 if env['PROFILE'].startswith('pi5') else 0}"


def hardware_widths(events, held_ns):
    widths = [held_ns]
    for _, name, fields in events:
        m = re.search(r"duty_cycle=(\d+)", fields)
        if name == "pwm_apply" and m:
            widths.append(int(m.group(1)))
    return widths


def stats(widths):
    w = sorted(widths)
    return dict(n=len(w), min=w[0], p5=boardlib.pct(w, 5), med=boardlib.median(w), p95=boardlib.pct(w, 95),
                max=w[-1], spread=w[-1] - w[0], inner=boardlib.pct(w, 95) - boardlib.pct(w, 5))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    env = boardlib.board()
    base = int(env["GPIO_BASE"])
    results = {}

    f = KorvaneFactory()
    servo, events = hold(f, args.seconds, ["pwm/pwm_apply"])
    with open(f"{channel_dir(env)}/duty_cycle") as fd:
        held = int(fd.read())
    applies = sum(1 for _, name, _ in events if name == "pwm_apply")
    results["korvane (PWM block)"] = (stats(hardware_widths(events, held)), f"{applies} applies")
    servo.close()
    f.close()

    f = KorvaneFactory(hardware_pwm=False)
    servo, events = hold(f, args.seconds, ["gpio/gpio_value"])
    w = software_widths(events, base)
    results["korvane software"] = (stats(w), f"{len(w)} pulses")
    servo.close()
    f.close()

    try:
        from gpiozero.pins.lgpio import LGPIOFactory
    except ImportError as e:
        print(f"lgpio factory not measured: {e}")
    else:
        f = LGPIOFactory(chip=0)
        servo, events = hold(f, args.seconds, ["gpio/gpio_value"])
        w = software_widths(events, base)
        results["lgpio"] = (stats(w), f"{len(w)} pulses")
        servo.close()
        f.close()

    print(f"Servo({GPIO}).value = {VALUE} held {args.seconds:.0f} s each; pulse width in us "
          f"(set: {1000 + 500 * (VALUE + 1):.0f} us)")
    print(f"  {'':22s}{'count':>14s}{'min':>10s}{'p5':>10s}{'median':>10s}{'p95':>10s}{'max':>10s}"
          f"{'max-min':>10s}{'p95-p5':>10s}")
    for name, (s, count) in results.items():
        cells = "".join(f"{s[k] / 1000:10.1f}" for k in ("min", "p5", "med", "p95", "max", "spread", "inner"))
        print(f"  {name:22s}{count:>14s}{cells}")
    if "lgpio" in results:
        ref = results["lgpio"][0]
        for name, (s, _) in results.items():
            if name != "lgpio":
                print(f"  {name} / lgpio: max-min {s['spread'] / ref['spread']:.3f}, "
                      f"p95-p5 {s['inner'] / max(ref['inner'], 1):.3f}")


if __name__ == "__main__":
    main()
