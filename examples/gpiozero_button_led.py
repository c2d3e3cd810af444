"""gpiozero on korvane: an LED on GPIO 25 lights while the push button between GPIO 17
and ground is held; after three presses the program ends.

The program names no pin factory: GPIOZERO_PIN_FACTORY=korvane chooses korvane's (set
here for the program, as a user would in the shell)."""
import os
import threading

os.environ.setdefault("GPIOZERO_PIN_FACTORY", "korvane")

from gpiozero import LED, Button, Device  # noqa: E402  (after the factory's name)

PRESSES = 3


def main() -> None:
    led = LED(25)
    button = Button(17)  # to ground, against the internal pull-up; gpiozero's default
    print(f"pin factory: {type(Device.pin_factory).__name__} on a {Device.pin_factory.board_info.description}",
          flush=True)
    count = 0
    done = threading.Event()

    def pressed() -> None:  # on korvane's callback thread for GPIO 17
        nonlocal count
        led.on()
        count += 1
        print(f"press {count}: LED on", flush=True)

    def released() -> None:
        led.off()
        print("released: LED off", flush=True)
        if count >= PRESSES:
            done.set()

    button.when_pressed = pressed
    button.when_released = released
    print(f"press the button on GPIO 17 {PRESSES} times", flush=True)
    done.wait()
    button.close()
    led.close()


if __name__ == "__main__":
    main()
