"""Input and output pins on the simulated board."""
import subprocess
import sys
import textwrap

import pytest

import korvane
from korvane import InternPullResistorState as Pull
from korvane import LogicLevel, PinState
from helpers import NOT_INPUT, NOT_OUTPUT, raises_value

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

IN, OUT = 17, 25


def line_flags(board, line):
    return set(board.line_info(line).flag_names())


# pull_resistor_state, logic_level, expected bias flag, physical level with nothing driving
PULL_TABLE = [
    (Pull.PULLUP, LogicLevel.HIGH, "pull-up", 1),
    (Pull.PULLUP, LogicLevel.LOW, "pull-up", 1),
    (Pull.PULLDOWN, LogicLevel.HIGH, "pull-down", 0),
    (Pull.PULLDOWN, LogicLevel.LOW, "pull-down", 0),
    (Pull.AUTO, LogicLevel.HIGH, "pull-down", 0),
    (Pull.AUTO, LogicLevel.LOW, "pull-up", 1),
]


def logical(level, logic_level):
    """The PinState that a physical level reads as."""
    return PinState.HIGH if bool(level) == (logic_level == LogicLevel.HIGH) else PinState.LOW


@pytest.mark.parametrize("pull,logic_level,bias,idle", PULL_TABLE)
def test_input_pull_and_logic_level(board, k, pull, logic_level, bias, idle):
    k.add_input_pin(IN, pull, logic_level)
    assert bias in line_flags(board, IN)
    assert k.get_pin(IN) == logical(idle, logic_level)
    for level in (1 - idle, idle):  # an outside drive is followed both ways
        board.pull(IN, level)
        assert k.get_pin(IN) == logical(level, logic_level)


def test_external_switches_the_internal_resistor_off(board, k):
    k.add_input_pin(IN, Pull.EXTERNAL)
    flags = line_flags(board, IN)
    assert "bias-disabled" in flags and not flags & {"pull-up", "pull-down"}
    for level in (1, 0, 1):
        board.pull(IN, level)
        assert k.get_pin(IN) == logical(level, LogicLevel.HIGH)


def test_get_pin_returns_new_pin_state_objects(board, k):
    k.add_input_pin(IN, Pull.PULLUP)
    state = k.get_pin(IN)
    assert type(state) is PinState and state == PinState.HIGH and state is not PinState.HIGH
    assert state is not True and state != True  # noqa: E712


# pin_state, logic_level, physical level
OUTPUT_TABLE = [
    (PinState.HIGH, LogicLevel.HIGH, 1),
    (PinState.LOW, LogicLevel.HIGH, 0),
    (PinState.HIGH, LogicLevel.LOW, 0),
    (PinState.LOW, LogicLevel.LOW, 1),
]


@pytest.mark.parametrize("state,logic_level,physical", OUTPUT_TABLE)
def test_output_levels_without_a_glitch(board, k, state, logic_level, physical):
    board.trace_start()
    k.add_output_pin(OUT, state, logic_level)
    events = [v for _, line, v in board.trace_stop() if line == OUT]
    assert board.value(OUT) == physical
    # The line never showed the other level on its way to the first one.
    assert set(events) <= {physical}
    # set_output_pin maps every state through the pin's logic level.
    for s, _, p in [row for row in OUTPUT_TABLE if row[1] == logic_level]:
        k.set_output_pin(OUT, s)
        assert board.value(OUT) == p


@pytest.mark.parametrize("order", ["in order", "reversed"])
def test_keywords_reach_their_parameters_in_any_order(board, k, order):
    kwargs = {"pin_state": PinState.HIGH, "logic_level": LogicLevel.LOW}
    if order == "reversed":
        kwargs = dict(reversed(kwargs.items()))
    k.add_output_pin(OUT, **kwargs)
    assert board.value(OUT) == 0
    k.set_output_pin(pin_state=PinState.LOW, pin_num=OUT)
    assert board.value(OUT) == 1
    k.set_output_pin(OUT, pin_state=PinState.HIGH)
    assert board.value(OUT) == 0
    k.set_output_pin(pin_num=OUT, pin_state=PinState.LOW)
    assert board.value(OUT) == 1


def test_output_default_is_logical_low(board, k):
    k.add_output_pin(OUT)
    assert board.value(OUT) == 0
    assert "output" in line_flags(board, OUT)


def test_messages_for_the_wrong_kind_of_pin(board, k):
    k.add_input_pin(IN)
    k.add_output_pin(OUT)
    with raises_value("Pin found in input pins (pin is already setup as an input pin)"):
        k.add_output_pin(IN)
    with raises_value("Pin found in output pins (pin is already setup as an output pin"):
        k.add_input_pin(OUT)
    with raises_value("Pin found in input pins (pin is setup as an input pin)"):
        k.set_output_pin(IN, PinState.HIGH)
    with raises_value("Pin found in output pins (pin is already setup as an output pin)"):
        k.get_pin(OUT)
    with raises_value(NOT_OUTPUT):
        k.set_output_pin(5, PinState.HIGH)
    with raises_value(NOT_INPUT):
        k.get_pin(5)
    # Every refusal left both pins as they were.
    board.pull(IN, 1)
    assert k.get_pin(IN) == PinState.HIGH
    k.set_output_pin(OUT, PinState.HIGH)
    assert board.value(OUT) == 1


def test_set_output_pin_refuses_a_software_pwm_pin(board, k):
    k.setup_pwm(OUT)
    with raises_value("Pin configured for PWM, please reset the pin to use as regular output pin"):
        k.set_output_pin(OUT, PinState.HIGH)
    k.start_pwm(OUT)
    with raises_value("Pin configured for PWM, please reset the pin to use as regular output pin"):
        k.set_output_pin(OUT, PinState.HIGH)


def test_a_given_back_pin_never_reaches_a_line_claimed_after_it(board, k):
    # A new claim usually gets the descriptor number of the line given back
    # just before; the old pin number must not lead to it.
    other = OUT + 1
    k.add_output_pin(OUT)
    k.reset_pin(OUT)
    k.add_output_pin(other)
    with raises_value(NOT_OUTPUT):
        k.set_output_pin(OUT, PinState.HIGH)
    assert board.value(other) == 0

    k.add_input_pin(IN, Pull.PULLDOWN)
    k.reset_pin(IN)
    k.add_input_pin(IN + 1, Pull.PULLUP)
    with raises_value(NOT_INPUT):
        k.get_pin(IN)

    # A pin given back and claimed as the other kind, or made a PWM pin.
    k.reset_pin(other)
    k.add_input_pin(other, Pull.PULLUP)
    with raises_value("Pin found in input pins (pin is setup as an input pin)"):
        k.set_output_pin(other, PinState.LOW)
    assert k.get_pin(other) == PinState.HIGH
    k.reset_pin(other)
    k.setup_pwm(other)
    with raises_value("Pin configured for PWM, please reset the pin to use as regular output pin"):
        k.set_output_pin(other, PinState.HIGH)
    with raises_value("Pin found in output pins (pin is already setup as an output pin)"):
        k.get_pin(other)
    k.reset_pin(other)
    k.add_output_pin(other, PinState.HIGH)
    k.set_output_pin(other, PinState.LOW)
    assert board.value(other) == 0


def test_pin_that_does_not_exist(board, k):
    missing = board.num_lines + 2
    for add in (k.add_input_pin, k.add_output_pin):
        with pytest.raises(RuntimeError, match=f"^pin {missing} does not exist"):
            add(missing)
    with raises_value(NOT_INPUT):
        k.get_pin(missing)
    with raises_value(NOT_OUTPUT):
        k.set_output_pin(missing, PinState.LOW)


def test_double_claims_keep_the_first(board, k):
    k.add_input_pin(IN, Pull.PULLUP)
    with pytest.raises(RuntimeError, match=f'^pin {IN} is already in use by "korvane"'):
        k.add_input_pin(IN)
    assert k.get_pin(IN) == PinState.HIGH
    k.add_output_pin(OUT, PinState.HIGH)
    with pytest.raises(RuntimeError, match=f"^pin {OUT} is already in use"):
        k.add_output_pin(OUT, PinState.LOW)
    assert board.value(OUT) == 1  # the second claim never touched the line


def test_line_held_by_another_process(board, k, tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, time
            sys.path.insert(0, {str(board.rig_dir)!r})
            from gpio_uapi import Chip, INPUT
            chip = Chip({board.chip_path!r})
            req = chip.request([{IN}], INPUT, consumer="other-app")
            print("held", flush=True)
            sys.stdin.readline()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(RuntimeError, match=f'^pin {IN} is already in use by "other-app"'):
            k.add_input_pin(IN)
        with raises_value(NOT_INPUT):
            k.get_pin(IN)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    k.add_input_pin(IN)  # free again once the other process let go


def test_objects_share_the_registry(board, k):
    other = korvane.Korvane()
    k.add_output_pin(OUT)
    other.set_output_pin(OUT, PinState.HIGH)
    assert board.value(OUT) == 1
    del other
    again = korvane.Korvane()
    with pytest.raises(RuntimeError, match="already in use"):
        again.add_output_pin(OUT)
    again.reset_pin(OUT)
    k.add_input_pin(OUT)  # reset through one object frees it for all
