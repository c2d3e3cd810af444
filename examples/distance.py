"""Measure distances with an ultrasonic ranger (the common trigger/echo kind).

A pulse of 10 us or more on the trigger pin starts a measurement; the ranger answers with
a pulse on its echo pin as long as the sound takes to the obstacle and back. This program
times the echo from the kernel's time stamps of its two edges (a callback on both edges)
and prints the distance in centimetres: half the echo's width times the speed of sound.

Wiring on a real board: the ranger's TRIG to GPIO 23; its ECHO to GPIO 24 through a
divider (the part drives 5 V: e.g. 1 kOhm to the pin, 2 kOhm from the pin to ground);
VCC to 5 V, GND to ground.

    python examples/distance.py [--trigger 23] [--echo 24] [--count 5]
"""
import argparse
import threading
import time

import korvane
from korvane import InternPullResistorState, PinState, TriggerEdge

SPEED_OF_SOUND = 343.0  # m/s, in air at 20 °C


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--trigger", type=int, default=23)
    parser.add_argument("--echo", type=int, default=24)
    parser.add_argument("--count", type=int, default=5)
    args = parser.parse_args()

    gpio = korvane.Korvane()
    gpio.add_output_pin(args.trigger, PinState.LOW)
    gpio.add_input_pin(args.echo, InternPullResistorState.PULLDOWN)
    edges: list[tuple[float, TriggerEdge]] = []
    echoed = threading.Event()

    def on_echo(when: float, edge: TriggerEdge) -> None:
        edges.append((when, edge))
        if edge == TriggerEdge.FALLING:
            echoed.set()

    gpio.assign_callback(args.echo, on_echo, TriggerEdge.BOTH, debounce_time_ms=0,
                         include_trigger_time=True, include_trigger_edge=True)
    misses = 0
    try:
        time.sleep(0.05)  # the ranger settles
        for _ in range(args.count):
            edges.clear()
            echoed.clear()
            gpio.set_output_pin(args.trigger, PinState.HIGH)
            time.sleep(0.00002)  # at least 10 us
            gpio.set_output_pin(args.trigger, PinState.LOW)
            if not echoed.wait(0.5) or [e for _, e in edges] != [TriggerEdge.RISING, TriggerEdge.FALLING]:
                print("no echo")
                misses += 1
            else:
                width = edges[1][0] - edges[0][0]
                print(f"{width * SPEED_OF_SOUND / 2 * 100:6.1f} cm  (echo {width * 1e6:.0f} us)", flush=True)
            time.sleep(0.1)  # the echo of the last pulse has died away
    finally:
        gpio.cleanup()
    return 1 if misses == args.count else 0


if __name__ == "__main__":
    raise SystemExit(main())
