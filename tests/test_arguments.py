"""Argument handling at the Python boundary, checked on the host.

Every case here is decided before any hardware is touched: either the
conversion refuses the argument, or it accepts it and the method then refuses
the pin with a ValueError that needs no board (no pin is ever set up on the
host)."""
import re

import pytest

import korvane
from korvane import LogicLevel, PinState, TriggerEdge
from helpers import NOT_INPUT, NOT_OUTPUT

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class TupleSub(tuple):
    pass


@pytest.fixture(scope="module")
def k():
    return korvane.Korvane()


def call(k, method, *args, **kwargs):
    return getattr(k, method)(*args, **kwargs)


# (method, args, kwargs, exception, message)
REFUSED = [
    # unsigned 8-bit pin numbers, through __index__
    ("get_pin", ("18",), {}, TypeError, "argument 'pin_num': 'str' object cannot be interpreted as an integer"),
    ("get_pin", (1.5,), {}, TypeError, "argument 'pin_num': 'float' object cannot be interpreted as an integer"),
    ("get_pin", (None,), {}, TypeError, "argument 'pin_num': 'NoneType' object cannot be interpreted as an integer"),
    ("get_pin", (256,), {}, OverflowError, OUT_OF_RANGE),
    ("get_pin", (-1,), {}, OverflowError, OUT_OF_RANGE),
    ("get_pin", (Index(300),), {}, OverflowError, OUT_OF_RANGE),
    ("get_pin", (Index(-1),), {}, OverflowError, OUT_OF_RANGE),
    ("get_pin", (2**70,), {}, OverflowError, OUT_OF_RANGE),
    ("add_input_pin", (300,), {}, OverflowError, OUT_OF_RANGE),
    # unsigned 64-bit
    ("assign_callback", (5, print, TriggerEdge.BOTH, -1), {}, OverflowError, OUT_OF_RANGE),
    ("assign_callback", (5, print, TriggerEdge.BOTH, 2**64), {}, OverflowError, OUT_OF_RANGE),
    ("assign_callback", (5, print, TriggerEdge.BOTH, -(2**70)), {}, OverflowError, OUT_OF_RANGE),
    ("assign_callback", (5, print), {"debounce_time_ms": 2.0}, TypeError,
     "argument 'debounce_time_ms': 'float' object cannot be interpreted as an integer"),
    # signed 64-bit or None
    ("wait_for_edge", (5, TriggerEdge.BOTH, 2**63), {}, OverflowError, OUT_OF_RANGE),
    ("wait_for_edge", (5, TriggerEdge.BOTH, -(2**63) - 1), {}, OverflowError, OUT_OF_RANGE),
    ("wait_for_edge", (5,), {"timeout_ms": "1"}, TypeError,
     "argument 'timeout_ms': 'str' object cannot be interpreted as an integer"),
    # floats: float and int only; huge ints overflow unchanged
    ("set_pwm_frequency", (5, "50"), {}, TypeError, "argument 'frequency_hz': must be real number, not str"),
    ("set_pwm_frequency", (5, None), {}, TypeError, "argument 'frequency_hz': must be real number, not NoneType"),
    ("set_pwm_frequency", (5, 10**400), {}, OverflowError, "int too large to convert to float"),
    ("setup_pwm", (5,), {"pulse_width_ms": [1]}, TypeError, "argument 'pulse_width_ms': must be real number, not list"),
    # bools are strict
    ("assign_callback", (5, print), {"include_trigger_time": 1}, TypeError,
     "argument 'include_trigger_time': must be bool, not int"),
    ("assign_callback", (5, print), {"include_trigger_edge": None}, TypeError,
     "argument 'include_trigger_edge': must be bool, not NoneType"),
    # a tuple or None
    ("assign_callback", (5, print), {"args": [1, 2]}, TypeError, "argument 'args': must be tuple or None, not list"),
    # enumerated values: instances of their own class only
    ("add_input_pin", (5, 0), {}, TypeError,
     "argument 'pull_resistor_state': 'int' object cannot be converted to 'InternPullResistorState'"),
    ("add_input_pin", (5,), {"logic_level": None}, TypeError,
     "argument 'logic_level': 'NoneType' object cannot be converted to 'LogicLevel'"),
    ("add_output_pin", (5, LogicLevel.HIGH), {}, TypeError,
     "argument 'pin_state': 'LogicLevel' object cannot be converted to 'PinState'"),
    ("set_output_pin", (5, True), {}, TypeError, "argument 'pin_state': 'bool' object cannot be converted to 'PinState'"),
    ("wait_for_edge", (5, "both"), {}, TypeError,
     "argument 'trigger_edge': 'str' object cannot be converted to 'TriggerEdge'"),
    ("setup_pwm", (5,), {"logic_level": PinState.LOW}, TypeError,
     "argument 'logic_level': 'PinState' object cannot be converted to 'LogicLevel'"),
    # conversions run in signature order: the first failure wins
    ("add_input_pin", ("x", 5, 6), {}, TypeError, "argument 'pin_num': 'str' object cannot be interpreted as an integer"),
    ("setup_pwm", (5, "a", "b"), {}, TypeError, "argument 'frequency_hz': must be real number, not str"),
    # counts and keywords, in the interpreter's wording
    ("get_pin", (), {}, TypeError, "Korvane.get_pin() missing 1 required positional argument: 'pin_num'"),
    ("set_output_pin", (), {}, TypeError,
     "Korvane.set_output_pin() missing 2 required positional arguments: 'pin_num' and 'pin_state'"),
    ("set_output_pin", (), {"pin_state": PinState.LOW}, TypeError,
     "Korvane.set_output_pin() missing 1 required positional argument: 'pin_num'"),
    ("get_pin", (1, 2), {}, TypeError, "Korvane.get_pin() takes 1 positional argument but 2 were given"),
    ("add_input_pin", (1, 2, 3, 4), {}, TypeError,
     "Korvane.add_input_pin() takes from 1 to 3 positional arguments but 4 were given"),
    ("get_pin", (), {"pin": 1}, TypeError, "Korvane.get_pin() got an unexpected keyword argument 'pin'"),
    ("get_pin", (1,), {"pin_num": 1}, TypeError, "Korvane.get_pin() got multiple values for argument 'pin_num'"),
    ("setup_pwm", (1,), {"duty": 5}, TypeError, "Korvane.setup_pwm() got an unexpected keyword argument 'duty'"),
    ("cleanup", (1,), {}, TypeError, "Korvane.cleanup() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,message", REFUSED)
def test_refused(k, method, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        call(k, method, *args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


# (method, args, kwargs, message of the ValueError that follows a successful conversion)
ACCEPTED = [
    ("set_output_pin", (255, PinState.HIGH), {}, NOT_OUTPUT),
    ("set_output_pin", (Index(7), PinState.LOW), {}, NOT_OUTPUT),
    ("set_output_pin", (True, PinState.LOW), {}, NOT_OUTPUT),  # bool is an int
    ("set_output_pin", (), {"pin_state": PinState.HIGH, "pin_num": 0}, NOT_OUTPUT),
    ("get_pin", (0,), {}, NOT_INPUT),
    ("assign_callback", (5, print, TriggerEdge.RISING, 2**64 - 1), {}, NOT_INPUT),
    ("assign_callback", (5, print), {"args": None, "include_trigger_time": True}, NOT_INPUT),
    ("assign_callback", (5, print), {"args": TupleSub((1,))}, NOT_INPUT),
    ("wait_for_edge", (5, TriggerEdge.FALLING, -(2**63)), {}, NOT_INPUT),
    ("wait_for_edge", (5,), {"timeout_ms": None}, NOT_INPUT),
    ("wait_for_edge", (5,), {"timeout_ms": Index(10)}, NOT_INPUT),
    ("set_pwm_frequency", (5, 50), {}, "Pin not setup for pwm"),
    ("set_pwm_frequency", (5, 50.5), {}, "Pin not setup for pwm"),
    ("set_pwm_frequency", (5, True), {}, "Pin not setup for pwm"),
    ("set_pwm_duty_cycle", (5,), {}, "Pin not setup for PWM"),
    ("unassign_callback", (5, print), {}, NOT_INPUT),
]


@pytest.mark.parametrize("method,args,kwargs,message", ACCEPTED)
def test_accepted(k, method, args, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call(k, method, *args, **kwargs)


def test_enum_default_used_only_when_omitted(k):
    # Omitting logic_level is fine; None is not a default stand-in.
    with pytest.raises(ValueError, match=re.escape(NOT_INPUT)):
        k.wait_for_edge(3)
    with pytest.raises(TypeError, match="argument 'trigger_edge': 'NoneType'"):
        k.wait_for_edge(3, None)


def test_keyword_names_need_not_be_interned(k):
    name = "".join(["pin", "_", "num"])  # a fresh, non-interned string
    with pytest.raises(ValueError, match=re.escape(NOT_INPUT)):
        k.get_pin(**{name: 3})
