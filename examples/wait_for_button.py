"""Wait for a button: the program stops until the push button between GPIO 17 and
ground is pressed, three times, each within 10 seconds."""
import sys

import korvane
from korvane import InternPullResistorState, LogicLevel, PinState, TriggerEdge

BUTTON = 17


def main() -> int:
    gpio = korvane.Korvane()
    gpio.add_input_pin(BUTTON, InternPullResistorState.PULLUP, LogicLevel.LOW)  # active low
    try:
        for n in range(1, 4):
            print(f"waiting for press {n}", flush=True)
            # Returns at the edge or after the timeout, alike: the pin tells which.
            gpio.wait_for_edge(BUTTON, TriggerEdge.RISING, timeout_ms=10_000)
            if gpio.get_pin(BUTTON) != PinState.HIGH:
                print("no press within 10 s")
                return 1
            print("pressed", flush=True)
    finally:
        gpio.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
