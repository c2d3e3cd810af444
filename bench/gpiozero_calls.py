#!/usr/bin/env python3
"""Per-call cost of gpiozero's devices on the korvane pin factory, on the board.

Compares, in one process and one run:
  LED.on()            gpiozero's LED on GPIO 25 (factory KorvaneFactory)
  pin.state = 1       the factory's pin alone (gpiozero's Pin property, no device)
  set_output_pin      korvane's direct call, Korvane().set_output_pin(25, PinState.HIGH)
and, for an input (GPIO 17, pulled up):
  Button.is_pressed   gpiozero's Button
  pin.state           the factory's pin alone
  get_pin             korvane's direct call, Korvane().get_pin(17)
On a board whose GPIO block gpiozero's own native factory can drive (the Pi 4
profile: its GPIO memory stand-in is a plain file, so that path writes memory, as it
does on a Pi, but moves no line), the same LED.on() and Button.is_pressed on
NativeFactory are timed too, as a mock-free reference.

Each run times every case once (timeit, `number` calls), in an order rotated from run
to run; ns/call are medians over the runs, and a ratio is the median over the runs of
the ratio within each run (the two calls it compares were timed moments apart).

    tests/rig/run-in-vm.sh [--profile pi4] .venv/bin/python bench/gpiozero_calls.py [--runs 21] [--number 20000]
"""
import argparse
import statistics
import timeit

import korvane
from gpiozero import LED, Button
from korvane import InternPullResistorState, PinState
from korvane_gpiozero import KorvaneFactory

OUT, IN = 25, 17


def cases(factory, native):
    led, button = LED(OUT, pin_factory=factory), Button(IN, pin_factory=factory)
    led_pin, button_pin = led.pin, button.pin
    k = korvane.Korvane()
    HIGH = PinState.HIGH
    out = {
        "LED.on()": led.on,
        "pin.state = 1 (out)": lambda: setattr(led_pin, "state", 1),
        "Button.is_pressed": lambda: button.is_pressed,
        "pin.state (in)": lambda: button_pin.state,
    }
    devices = [led, button]
    if native is not None:
        for name, make, call in (("native LED.on()", lambda: LED(OUT + 1, pin_factory=native), lambda d: d.on),
                                 ("native Button.is_pressed", lambda: Button(IN + 1, pin_factory=native),
                                  lambda d: lambda: d.is_pressed)):
            try:
                device = make()
            except Exception as e:  # e.g. its edge detection needs the sysfs GPIO interface
                print(f"{name}: not on this board ({type(e).__name__}: {e})")
                continue
            out[name] = call(device)
            devices.append(device)

    def direct():
        # korvane's own calls on pins of their own (the factory holds 25 and 17)
        k.add_output_pin(OUT - 1)
        k.add_input_pin(IN - 1, InternPullResistorState.PULLUP)
        return {
            "set_output_pin": lambda: k.set_output_pin(OUT - 1, HIGH),
            "get_pin": lambda: k.get_pin(IN - 1),
        }

    out.update(direct())
    return out, devices, k


RATIOS = [
    ("LED.on()", "set_output_pin"),
    ("pin.state = 1 (out)", "set_output_pin"),
    ("Button.is_pressed", "get_pin"),
    ("pin.state (in)", "get_pin"),
    ("LED.on()", "native LED.on()"),
    ("Button.is_pressed", "native Button.is_pressed"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--number", type=int, default=20_000, help="calls per timing")
    args = ap.parse_args()

    factory = KorvaneFactory()
    native = None
    try:
        from gpiozero.pins.native import NativeFactory
        native = NativeFactory()
    except Exception as e:  # a board (or SoC) the native factory does not drive
        print(f"gpiozero's NativeFactory: not on this board ({type(e).__name__}: {e})")
    table, devices, k = cases(factory, native)
    names = list(table)
    times = {n: [] for n in names}
    for run in range(args.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for n in order:
            times[n].append(timeit.timeit(table[n], number=args.number) / args.number * 1e9)
    print(f"{factory.board_info.description}; {args.runs} runs x {args.number} calls")
    for n in names:
        print(f"  {n:26s} {statistics.median(times[n]):9.0f} ns/call")
    for a, b in RATIOS:
        if a in times and b in times:
            ratio = statistics.median(x / y for x, y in zip(times[a], times[b]))
            print(f"  {a} / {b}: {ratio:.2f}")
    for d in devices:
        d.close()
    k.cleanup()
    factory.close()
    if native is not None:
        native.close()


if __name__ == "__main__":
    main()
