"""A hobby servo on hardware PWM: 50 Hz, a pulse of 1 to 2 ms sets the angle.

Wiring: the servo's signal wire on GPIO 18 (hardware PWM channel 0), its ground to a
ground pin, its power from a 5 V supply able to feed it (not the Pi's 3.3 V). The
Pi's PWM block must be enabled: `dtoverlay=pwm-2chan` in /boot/firmware/config.txt.

    python examples/servo.py            # sweeps 0 -> 180 -> 90 degrees
    python examples/servo.py 45 135     # goes to each angle given, in turn
"""
import sys
import time

import korvane

CHANNEL = 0                 # GPIO 18 (channel 1 is GPIO 19)
PERIOD_MS = 20              # 50 Hz
MIN_MS, MAX_MS = 1.0, 2.0   # the pulse at 0 and 180 degrees; many servos take 0.5..2.5


def pulse_for(angle: float) -> float:
    angle = min(max(angle, 0.0), 180.0)
    return MIN_MS + (MAX_MS - MIN_MS) * angle / 180.0


def main(angles: list[float]) -> None:
    pwm = korvane.PWMManager()
    pwm.setup_pwm_channel(CHANNEL, period_ms=PERIOD_MS, pulse_width_ms=pulse_for(angles[0]))
    pwm.start_pwm_channel(CHANNEL)
    try:
        for angle in angles:
            pwm.set_pulse_width(CHANNEL, pulse_for(angle))
            held = pwm.get_pulse_width(CHANNEL) * 1000  # the getter answers in seconds
            print(f"{angle:5.1f} degrees: pulse {held:.3f} ms every {pwm.get_period(CHANNEL):g} ms")
            time.sleep(0.5)  # time for the servo to get there
    finally:
        pwm.reset_pwm_channel(CHANNEL)  # stops the pulses; the servo goes limp


if __name__ == "__main__":
    main([float(a) for a in sys.argv[1:]] or [0.0, 180.0, 90.0])
