"""The simulated board decides levels as a Pi's pins do: a driven output beats a pull, a
pull beats nothing and reaches every line wired to it, the reset pulls and GPIO 2/3's
pull-ups are a Pi's, and the button's switch only ever pulls its line to ground."""
import time

import pytest

from korvane import InternPullResistorState as Pull
from korvane import PinState, TriggerEdge
from rig import gpio_uapi as g
from helpers import eventually

BOTH_EDGES = g.INPUT | g.EDGE_RISING | g.EDGE_FALLING
BIAS = {"up": g.BIAS_PULL_UP, "down": g.BIAS_PULL_DOWN, "none": g.BIAS_DISABLED}


def test_reset_pulls_are_a_pis(board):
    """GPIO 0-8 up, 9-27 down; what a request without bias reads, and what the kernel says
    (GPIO 7 and 8 are the SPI bus's chip selects, held by its driver and driven high)."""
    free = [n for n in range(28) if n not in (7, 8)]
    req = board.request(free, g.INPUT)
    assert req.get_values() == [1 if n < 9 else 0 for n in free]
    assert [board.pulled(n) for n in range(28)] == [1] * 9 + [0] * 19


@pytest.mark.parametrize("line", [2, 3])
def test_i2c_pins_read_high_whatever_pull_is_asked(board, line):
    """The board's 1.8 kOhm pull-ups beat the SoC's pull-down; the kernel still reports
    the bias the request asked for."""
    req = board.request(line, g.INPUT | g.BIAS_PULL_DOWN)
    assert req.get() == 1
    assert "pull-down" in board.line_info(line).flag_names()
    board.press(line)  # a part driving the line beats the resistor
    assert req.get() == 0


@pytest.mark.parametrize("first,second", [("up", "none"), ("none", "up"), ("down", "none"), ("none", "down")])
def test_a_pull_reaches_the_bias_less_end_of_a_wire_with_its_edge(board, first, second):
    """Two inputs on one wire, one pulled and one without bias: both read the pull, and
    the bias-less one gets its edge when the pull changes."""
    a, b = 22, 27
    board.wire(a, b)
    ra = board.request(a, BOTH_EDGES | BIAS[first], event_buffer_size=8)
    rb = board.request(b, BOTH_EDGES | BIAS[second], event_buffer_size=8)
    pulled, loose = (ra, rb) if first != "none" else (rb, ra)
    level = 1 if "up" in (first, second) else 0
    assert pulled.get() == loose.get() == level
    loose.read_events(0.2)
    pulled.reconfigure(BOTH_EDGES | (g.BIAS_PULL_DOWN if level else g.BIAS_PULL_UP))
    assert pulled.get() == loose.get() == 1 - level
    events = loose.read_events(1.0)
    assert [e.rising for e in events] == [not level], events


def test_opposite_pulls_on_a_wire_the_last_set_wins(board):
    a, b = 22, 27
    board.wire(a, b)
    ra = board.request(a, g.INPUT | g.BIAS_PULL_UP)
    rb = board.request(b, g.INPUT | g.BIAS_PULL_DOWN)
    assert ra.get() == rb.get() == 0
    ra.reconfigure(g.INPUT | g.BIAS_PULL_UP)  # set again: now the latest
    assert ra.get() == rb.get() == 1
    board.pull(b, 0)  # from outside: the latest again
    assert ra.get() == rb.get() == 0


def test_a_line_with_nothing_on_it_keeps_its_level(board):
    """No pull anywhere (bias disabled): the line keeps what it read last (a real
    floating pin reads noise)."""
    req = board.request(4, g.INPUT | g.BIAS_DISABLED)  # reset pull-up: high
    assert req.get() == 1
    board.drive(4, 0)
    board.drive(4, None)  # let go: nothing pulls it back up
    assert req.get() == 0
    req.reconfigure(g.INPUT | g.BIAS_PULL_UP)
    assert req.get() == 1


def test_an_output_beats_the_pulls_of_its_wire(board, k):
    board.wire(22, 27)
    rb = board.request(27, g.INPUT | g.BIAS_PULL_UP)
    k.add_output_pin(22, PinState.LOW)
    assert rb.get() == 0 and board.value(27) == 0


def press_for(board, pin, times, period=0.3):
    for _ in range(times):
        board.press(pin)
        time.sleep(period / 3)
        board.release(pin)
        time.sleep(period * 2 / 3)


@pytest.mark.parametrize("pull,presses", [(Pull.PULLUP, 3), (Pull.EXTERNAL, 0), (Pull.PULLDOWN, 0)],
                         ids=["pull-up", "no-pull", "pull-down"])
def test_a_button_is_seen_only_with_a_pull_up(board, k, pull, presses):
    """The switch holds the line low while pressed and drives nothing when let go: only
    a program's pull-up brings the line back, so without one it never changes (GPIO 17's
    reset pull keeps it low, as on a Pi)."""
    k.add_input_pin(17, pull)
    falls = []
    k.assign_callback(17, lambda edge: falls.append(edge), TriggerEdge.BOTH, debounce_time_ms=0,
                      include_trigger_edge=True)
    press_for(board, 17, 3)
    assert eventually(lambda: len(falls) >= 2 * presses, timeout=3)
    time.sleep(0.3)
    assert falls == [TriggerEdge.FALLING, TriggerEdge.RISING] * presses
    assert k.get_pin(17) == (PinState.HIGH if presses else PinState.LOW)
