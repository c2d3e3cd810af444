"""Validation of software PWM values and the rendering of numbers in messages.

All of these are decided before any pin is claimed, so they run on the host."""
import math

import pytest

import korvane

DUTY = "Duty cycle must be between 0 and 100, The value {} does not meet this condition"
PERIOD = "Period must be greater than 0, The value {} does not meet this condition"
PULSE = "Pulse width must be greater than 0, The value {} does not meet this condition"
PULSE_ABOVE = "Pulse width must be less than the period, The value {} does not meet this condition"
FREQ = "Frequency must be greater than 0, The value {} does not meet this condition"


@pytest.fixture(scope="module")
def k():
    return korvane.Korvane()


# (setup_pwm keyword arguments, message)
REFUSED = [
    ({"duty_cycle": 100.5}, DUTY.format("100.5")),
    ({"duty_cycle": -1}, DUTY.format("-1")),
    ({"duty_cycle": 100.25}, DUTY.format("100.25")),
    ({"duty_cycle": 150.0}, DUTY.format("150")),
    ({"duty_cycle": math.inf}, DUTY.format("inf")),
    ({"duty_cycle": 1e21}, DUTY.format("1000000000000000000000")),
    ({"duty_cycle": -1e-7}, DUTY.format("-0.0000001")),
    ({"duty_cycle": 100 + 1 / 3}, DUTY.format("100.33333333333333")),
    ({"duty_cycle": 100.00000000000001}, DUTY.format("100.00000000000001")),
    ({"duty_cycle": math.nan}, DUTY.format("nan")),
    ({"period_ms": 0}, PERIOD.format("0")),
    ({"period_ms": -0.0}, PERIOD.format("-0")),
    ({"period_ms": -math.inf}, PERIOD.format("-inf")),
    ({"period_ms": math.nan}, PERIOD.format("nan")),
    ({"pulse_width_ms": 0}, PULSE.format("0")),
    ({"pulse_width_ms": -2.5}, PULSE.format("-2.5")),
    ({"period_ms": 20, "pulse_width_ms": 25}, PULSE_ABOVE.format("25")),
    ({"frequency_hz": 0}, FREQ.format("0")),
    ({"frequency_hz": -5.0}, FREQ.format("-5")),
    ({"frequency_hz": math.nan}, FREQ.format("nan")),
    # infinity is refused wherever NaN is, with the message of the same check
    ({"frequency_hz": math.inf}, FREQ.format("inf")),
    ({"period_ms": math.inf}, PERIOD.format("inf")),
    ({"pulse_width_ms": math.inf}, PULSE.format("inf")),
    # only the first failing check in the fixed order is reported
    ({"duty_cycle": 150, "frequency_hz": -1}, DUTY.format("150")),
    ({"period_ms": -1, "pulse_width_ms": -1}, PERIOD.format("-1")),
    ({"period_ms": 20, "pulse_width_ms": 30, "frequency_hz": -5}, PULSE_ABOVE.format("30")),
]


@pytest.mark.parametrize("kwargs,message", REFUSED)
def test_setup_pwm_refuses(k, kwargs, message):
    with pytest.raises(ValueError) as info:
        k.setup_pwm(17, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"duty_cycle": 0},
        {"duty_cycle": 100},
        {"period_ms": 20, "pulse_width_ms": 20},
        {"pulse_width_ms": 25},  # no period given: compared later with the derived one
        {"frequency_hz": 1000, "period_ms": 50},  # inconsistent, but each valid
    ],
)
def test_setup_pwm_values_that_pass(k, kwargs):
    # Past validation the pin is claimed; the host has no GPIO chip, so the claim
    # fails with the peripheral layer's RuntimeError rather than a ValueError.
    with pytest.raises(RuntimeError):
        k.setup_pwm(17, **kwargs)


SETTERS = [
    ("set_pwm_duty_cycle", 100.5, DUTY.format("100.5")),
    ("set_pwm_duty_cycle", -0.25, DUTY.format("-0.25")),
    ("set_pwm_duty_cycle", math.nan, DUTY.format("nan")),
    ("set_pwm_frequency", -5, FREQ.format("-5")),
    ("set_pwm_frequency", 0, FREQ.format("0")),
    ("set_pwm_period", 0, "period must be greater than 0, The value 0 does not meet this condition"),
    ("set_pwm_period", -0.0, "period must be greater than 0, The value -0 does not meet this condition"),
    ("set_pwm_pulse_width", -1, PULSE.format("-1")),
    ("set_pwm_frequency", math.inf, FREQ.format("inf")),
    ("set_pwm_period", math.inf, "period must be greater than 0, The value inf does not meet this condition"),
    ("set_pwm_pulse_width", math.inf, PULSE.format("inf")),
]


@pytest.mark.parametrize("method,value,message", SETTERS)
def test_setter_value_checks_come_before_the_pin(k, method, value, message):
    # Pin 17 has no software PWM settings; the value is still reported first.
    with pytest.raises(ValueError) as info:
        getattr(k, method)(17, value)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "method,args,message",
    [
        ("set_pwm_duty_cycle", (50,), "Pin not setup for PWM"),
        ("set_pwm_duty_cycle", (100,), "Pin not setup for PWM"),
        ("set_pwm_duty_cycle", (0,), "Pin not setup for PWM"),
        ("set_pwm_frequency", (50,), "Pin not setup for pwm"),
        ("set_pwm_period", (20,), "Pin not setup for pwm"),
        ("set_pwm_pulse_width", (1.5,), "Pin not setup for pwm"),
        ("start_pwm", (), "Pin not found in output pins (pin is either input or not setup)"),
        ("stop_pwm", (), "Pin not found in output pins (pin is either input or not setup)"),
    ],
)
def test_pwm_methods_on_a_pin_without_settings(k, method, args, message):
    with pytest.raises(ValueError) as info:
        getattr(k, method)(17, *args)
    assert str(info.value) == message
