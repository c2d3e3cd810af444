"""Blink an LED: ten flashes on GPIO 25 (the LED and its resistor from GPIO 25 to ground)."""
import time

import korvane
from korvane import PinState

LED = 25


def main() -> None:
    gpio = korvane.Korvane()
    gpio.add_output_pin(LED)  # starts low: LED off
    try:
        for _ in range(10):
            gpio.set_output_pin(LED, PinState.HIGH)
            time.sleep(0.1)
            gpio.set_output_pin(LED, PinState.LOW)
            time.sleep(0.1)
    finally:
        gpio.cleanup()  # the pin goes back to being an input
    print("blinked 10 times")


if __name__ == "__main__":
    main()
