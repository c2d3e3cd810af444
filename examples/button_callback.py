"""React to a button: a function of ours runs at every press of the push button
between GPIO 17 and ground; after three presses the program ends."""
import threading
import time

import korvane
from korvane import InternPullResistorState, LogicLevel, TriggerEdge

BUTTON = 17
PRESSES = 3


def main() -> None:
    gpio = korvane.Korvane()
    # Pressed pulls the line to ground against the internal pull-up: active low, so a
    # press is a (logical) rising edge.
    gpio.add_input_pin(BUTTON, InternPullResistorState.PULLUP, LogicLevel.LOW)
    count = 0
    done = threading.Event()

    def on_press(when: float) -> None:  # runs on korvane's thread for this pin
        nonlocal count
        count += 1
        print(f"press {count} at {time.strftime('%H:%M:%S', time.localtime(when))}", flush=True)
        if count == PRESSES:
            done.set()

    # debounce_time_ms: a contact that bounces for up to 20 ms counts once
    gpio.assign_callback(BUTTON, on_press, TriggerEdge.RISING, debounce_time_ms=20,
                         include_trigger_time=True)
    print(f"press the button on GPIO {BUTTON} {PRESSES} times", flush=True)
    try:
        done.wait()
    finally:
        gpio.cleanup()


if __name__ == "__main__":
    main()
