"""Fade an LED up and down with software PWM: the LED and its resistor on GPIO 12,
200 pulses a second, the duty cycle (the share of each period the pin is high) from
0 to 100 % and back, twice."""
import time

import korvane

LED = 12


def main() -> None:
    gpio = korvane.Korvane()
    gpio.setup_pwm(LED, frequency_hz=200, duty_cycle=0)
    gpio.start_pwm(LED)
    try:
        for _ in range(2):
            for duty in [*range(0, 101, 5), *range(100, -1, -5)]:
                gpio.set_pwm_duty_cycle(LED, duty)
                time.sleep(0.02)
        gpio.stop_pwm(LED)
    finally:
        gpio.cleanup()
    print("faded twice")


if __name__ == "__main__":
    main()
