"""A short tour of korvane: blink an LED, read a button, react to it, fade with PWM.

Wiring on a real board: an LED (with its resistor) on GPIO 25, a second LED on
GPIO 12, a push button from GPIO 17 to ground. On the simulated board
(./run-demo) the "button" is pressed by writing to the simulator's sysfs files.
"""
import glob
import threading
import time
from collections.abc import Callable

import korvane
from korvane import InternPullResistorState, LogicLevel, PinState, TriggerEdge

LED, FADE_LED, BUTTON = 25, 12, 17


def simulated_button(pin: int) -> Callable[[bool], None] | None:
    """Presses and releases the button of the simulated board, or None on real hardware."""
    paths = glob.glob(f"/sys/devices/platform/gpio-sim.*/gpiochip*/sim_gpio{pin}/pull")
    if not paths:
        return None

    def press(down: bool) -> None:
        # The button connects the line to ground: pressed = pulled low.
        with open(paths[0], "w") as f:
            f.write("pull-down" if down else "pull-up")

    return press


def main() -> None:
    gpio = korvane.Korvane()
    press = simulated_button(BUTTON)

    print("1. blink: GPIO 25 as an output, three times")
    gpio.add_output_pin(LED)
    for _ in range(3):
        gpio.set_output_pin(LED, PinState.HIGH)
        time.sleep(0.1)
        gpio.set_output_pin(LED, PinState.LOW)
        time.sleep(0.1)

    print("2. read a button: GPIO 17, active low, internal pull-up")
    gpio.add_input_pin(BUTTON, InternPullResistorState.PULLUP, LogicLevel.LOW)
    print("   released:", gpio.get_pin(BUTTON))
    if press:
        press(True)
        print("   pressed: ", gpio.get_pin(BUTTON))
        press(False)

    print("3. a callback: the LED follows the button")
    presses: list[TriggerEdge] = []

    def on_button(when: float, edge: TriggerEdge) -> None:  # the trigger time comes first, then the edge
        presses.append(edge)
        state = PinState.HIGH if edge == TriggerEdge.FALLING else PinState.LOW  # low = pressed
        gpio.set_output_pin(LED, state)
        print(f"   button {'pressed' if edge == TriggerEdge.FALLING else 'released'} "
              f"at {time.strftime('%H:%M:%S', time.localtime(when))}, LED {state}")

    gpio.assign_callback(BUTTON, on_button, TriggerEdge.BOTH, debounce_time_ms=5,
                         include_trigger_time=True, include_trigger_edge=True)
    if press:
        for down in (True, False):
            press(down)
            time.sleep(0.3)
    else:
        print("   (press the button within 5 s)")
        gpio.wait_for_edge(BUTTON, TriggerEdge.FALLING, timeout_ms=5000)
    gpio.unassign_callbacks(BUTTON)

    print("4. wait for an edge, with a timeout")
    if press:
        threading.Timer(0.2, press, (True,)).start()
    t = time.monotonic()
    gpio.wait_for_edge(BUTTON, TriggerEdge.RISING, timeout_ms=2000)  # logical rising = pressed
    print(f"   returned after {time.monotonic() - t:.2f} s")

    print("5. fade: software PWM on GPIO 12 at 200 Hz")
    gpio.setup_pwm(FADE_LED, frequency_hz=200, duty_cycle=0)
    gpio.start_pwm(FADE_LED)
    for duty in (0, 25, 50, 75, 100, 50, 0):
        gpio.set_pwm_duty_cycle(FADE_LED, duty)
        time.sleep(0.1)
    gpio.stop_pwm(FADE_LED)

    print("6. cleanup: every pin given back")
    gpio.cleanup()
    print("done")


if __name__ == "__main__":
    main()
