"""A short tour of korvane: blink an LED, read a button, react to it, fade with PWM,
move a servo with hardware PWM, talk to I2C devices.

Wiring on a real board: an LED (with its resistor) on GPIO 25, a second LED on
GPIO 12, a push button from GPIO 17 to ground, a servo's signal wire on GPIO 18
(hardware PWM: `dtoverlay=pwm-2chan` in config.txt). Press the button now and then
while the tour runs (./run-demo's board presses it twice a second).
I2C bus 1 (GPIO 2 and 3): a temperature sensor at 0x48 and a device with a register
file at 0x20.
"""
import threading
import time

import korvane
from korvane import InternPullResistorState, LogicLevel, PinState, TriggerEdge

LED, FADE_LED, BUTTON = 25, 12, 17
SERVO_CHANNEL = 0  # hardware PWM channel 0 drives GPIO 18


def i2c_step() -> None:
    print("8. I2C: a temperature sensor at 0x48, a register block at 0x20")
    i2c = korvane.I2CManager()
    i2c.open(bus=1)
    try:
        raw = i2c.write_read(0x48, b"\x00", 2)  # register 0, repeated START, two bytes
        print(f"   temperature: {(int.from_bytes(raw, 'big', signed=True) >> 4) / 16:.2f} °C")
        i2c.block_write(0x20, 0x10, b"korvane")  # registers 0x10.. after the command byte
        print("   registers 0x10..0x16 of 0x20:", i2c.block_read(0x20, 0x10, 7))
    except RuntimeError as e:
        print("   ", e)
    finally:
        i2c.close()


def main() -> None:
    gpio = korvane.Korvane()

    print("1. blink: GPIO 25 as an output, three times")
    gpio.add_output_pin(LED)
    for _ in range(3):
        gpio.set_output_pin(LED, PinState.HIGH)
        time.sleep(0.1)
        gpio.set_output_pin(LED, PinState.LOW)
        time.sleep(0.1)

    print("2. read a button: GPIO 17, active low, internal pull-up")
    gpio.add_input_pin(BUTTON, InternPullResistorState.PULLUP, LogicLevel.LOW)
    print("   now:", gpio.get_pin(BUTTON), "(HIGH: pressed)")

    print("3. a callback: the LED follows the button")
    released = threading.Event()

    def on_button(when: float, edge: TriggerEdge) -> None:  # the trigger time comes first, then the edge
        if edge == TriggerEdge.RISING:
            released.set()
        state = PinState.HIGH if edge == TriggerEdge.FALLING else PinState.LOW  # low = pressed
        gpio.set_output_pin(LED, state)
        print(f"   button {'pressed' if edge == TriggerEdge.FALLING else 'released'} "
              f"at {time.strftime('%H:%M:%S', time.localtime(when))}, LED {state}")

    gpio.assign_callback(BUTTON, on_button, TriggerEdge.BOTH, debounce_time_ms=5,
                         include_trigger_time=True, include_trigger_edge=True)
    # Not wait_for_edge on the button: a wait on a pin ends its callbacks.
    print("   (press and release the button within 5 s)")
    released.wait(5)
    gpio.unassign_callbacks(BUTTON)

    print("4. wait for an edge, with a timeout")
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

    print("6. hardware PWM: a servo signal at 50 Hz on GPIO 18")
    pwm = korvane.PWMManager()
    pwm.setup_pwm_channel(SERVO_CHANNEL, period_ms=20, pulse_width_ms=1.5)  # centre, not running yet
    pwm.start_pwm_channel(SERVO_CHANNEL)
    for pulse_ms in (1.0, 2.0, 1.5):  # one end, the other, back to the centre
        pwm.set_pulse_width(SERVO_CHANNEL, pulse_ms)
        time.sleep(0.1)
    print(f"   the kernel holds: {pwm.get_frequency(SERVO_CHANNEL):g} Hz, period {pwm.get_period(SERVO_CHANNEL):g} ms, "
          f"pulse {pwm.get_pulse_width(SERVO_CHANNEL) * 1000:g} ms, duty {pwm.get_duty_cycle(SERVO_CHANNEL):g} %")
    pwm.reset_pwm_channel(SERVO_CHANNEL)  # stopped and given back to the kernel

    print("7. cleanup: every pin given back")
    gpio.cleanup()
    i2c_step()
    print("done")


if __name__ == "__main__":
    main()
