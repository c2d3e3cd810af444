"""Wires on the simulated board: korvane drives one end of a wire, an input on the other
end sees it (levels, edge events and their kernel timestamps, software PWM), as a
program on a Pi sees a jumper between two header pins."""
import random
import statistics
import time

import pytest

from korvane import InternPullResistorState as Pull
from korvane import PinState, TriggerEdge
from rig import gpio_uapi as g
from helpers import best_of, eventually

A, B = 22, 27
HIGH, LOW = PinState.HIGH, PinState.LOW
BOTH_EDGES = g.INPUT | g.EDGE_RISING | g.EDGE_FALLING


@pytest.fixture
def wired(board):
    board.wire(A, B)
    return board


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


@pytest.mark.parametrize("out,inp", [(A, B), (B, A)], ids=["22-drives-27", "27-drives-22"])
def test_an_output_drives_the_input_at_the_other_end(wired, k, out, inp):
    k.add_input_pin(inp, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(inp, rec, TriggerEdge.BOTH, debounce_time_ms=0, include_trigger_edge=True)
    k.add_output_pin(out, HIGH)
    assert k.get_pin(inp) == HIGH and wired.value(inp) == 1
    for state in (LOW, HIGH, LOW):
        k.set_output_pin(out, state)
        assert k.get_pin(inp) == state  # at once: the set has reached the other end when it returns
    expected = [(TriggerEdge.RISING,), (TriggerEdge.FALLING,), (TriggerEdge.RISING,), (TriggerEdge.FALLING,)]
    assert eventually(lambda: len(rec.calls) >= len(expected))
    time.sleep(0.2)  # and no more than one callback per change
    assert rec.calls == expected


def test_edges_are_stamped_when_the_driver_sets_the_level(wired, k):
    """Each edge on the input carries a kernel timestamp right after the set on the output
    (the kernel's trace of the set is the reference): within a millisecond (some 50 us
    on an idle host)."""
    req = wired.request(B, BOTH_EDGES, event_buffer_size=64)
    k.add_output_pin(A, LOW)

    def attempt():
        for state in (HIGH, LOW):  # the first pass through the kernel's paths is slow under emulation
            k.set_output_pin(A, state)
        req.read_events(0.3)  # nothing left over from that or from an earlier try
        with wired.trace() as sets:
            for state in (HIGH, LOW) * 5:
                k.set_output_pin(A, state)
                time.sleep(0.01)
        edges = req.read_events(0.5)
        sets = [s for s in sets if s.line == A]
        assert [s.value for s in sets] == [1, 0] * 5
        assert [e.kind for e in edges] == [g.RISING, g.FALLING] * 5
        delays = [e.timestamp_ns / 1e9 - s.t for s, e in zip(sets, edges)]
        # the trace prints microseconds (truncated): an edge may look up to 1 us early
        assert all(-2e-6 <= d < 0.001 for d in delays), [f"{d * 1e6:.0f} us" for d in delays]

    best_of(3, attempt)


# the input's pull (a bias korvane requests, or from outside with the bias off), the
# level the output drives, the outside pulls applied while it drives
RELEASES = [
    pytest.param(Pull.PULLDOWN, None, HIGH, [], id="bias-down-driven-high"),
    pytest.param(Pull.PULLUP, None, LOW, [], id="bias-up-driven-low"),
    pytest.param(Pull.EXTERNAL, 1, LOW, [0, 1], id="outside-up-driven-low"),
    pytest.param(Pull.EXTERNAL, 0, HIGH, [1, 0], id="outside-down-driven-high"),
]


@pytest.mark.parametrize("bias,outside,driven,pulls_while_driven", RELEASES)
def test_released_driver_gives_the_input_back_to_its_pull(wired, k, bias, outside, driven, pulls_while_driven):
    if outside is not None:
        wired.pull(B, outside)
    k.add_input_pin(B, bias)
    own = k.get_pin(B)
    assert own != driven
    k.add_output_pin(A, driven)
    assert k.get_pin(B) == driven
    for level in pulls_while_driven:  # a pull does not beat a driven line
        wired.pull(B, level)
        assert k.get_pin(B) == driven
    k.reset_pin(A)
    # neither end drives: the input's pull has the whole wire again
    assert k.get_pin(B) == own and wired.value(A) == wired.value(B)


def test_two_outputs_do_not_drive_each_other(wired, k):
    k.add_output_pin(A, HIGH)
    k.add_output_pin(B, LOW)
    assert (wired.value(A), wired.value(B)) == (1, 0)
    k.set_output_pin(B, HIGH)
    k.set_output_pin(A, LOW)
    assert (wired.value(A), wired.value(B)) == (0, 1)
    k.reset_pin(A)  # (driven low first, then released: B's high reaches it)
    assert (wired.value(A), wired.value(B)) == (1, 1)
    k.add_input_pin(A, Pull.PULLDOWN)
    assert k.get_pin(A) == HIGH
    k.set_output_pin(B, LOW)
    assert k.get_pin(A) == LOW


def test_an_input_requested_on_a_driven_line_sees_the_driver(wired, k):
    k.add_output_pin(A, HIGH)
    k.add_input_pin(B, Pull.PULLDOWN)  # its bias does not beat the driver either
    assert k.get_pin(B) == HIGH and wired.pulled(B) == 0
    wired.unwire()
    assert k.get_pin(B) == LOW


PERIOD, DUTY = 0.010, 0.30  # 100 Hz, 30 %


def test_software_pwm_reaches_the_other_end_edge_by_edge(wired, k):
    """Period and time high measured from the kernel timestamps of the input's edges."""
    req = wired.request(B, BOTH_EDGES, event_buffer_size=512)
    k.setup_pwm(A, frequency_hz=1 / PERIOD, duty_cycle=DUTY * 100)
    k.start_pwm(A)

    def attempt():
        req.read_events(0.05)
        edges = req.read_events(0.6)
        rises = [e.timestamp_ns / 1e9 for e in edges if e.kind == g.RISING]
        highs = [f.timestamp_ns - r.timestamp_ns for r, f in zip(edges, edges[1:])
                 if r.kind == g.RISING and f.kind == g.FALLING]
        assert len(rises) >= 30, f"{len(edges)} edges in 0.6 s"
        period = statistics.median(b - a for a, b in zip(rises, rises[1:]))
        high = statistics.median(highs) / 1e9
        assert period == pytest.approx(PERIOD, rel=0.15)
        assert high == pytest.approx(PERIOD * DUTY, abs=max(0.001, 0.06 * PERIOD))

    best_of(3, attempt)


def test_software_pwm_duty_by_sampling_and_edges_by_callback(wired, k):
    """A program on the other end: the share of samples that read high is the duty cycle,
    a callback runs at each period."""
    k.add_input_pin(B, Pull.PULLDOWN)
    k.setup_pwm(A, frequency_hz=1 / PERIOD, duty_cycle=DUTY * 100)
    k.start_pwm(A)
    rng = random.Random(7)

    def sample():
        samples, t0 = [], time.monotonic()
        while time.monotonic() - t0 < 2.0:
            samples.append(k.get_pin(B) == HIGH)
            # at random moments, no beat with the period; and with a pause, as a program
            # polling a pin does (reads back to back would keep gpio-sim's lock from the
            # generator on the VM's one CPU)
            time.sleep(rng.uniform(0, 0.001))
        assert len(samples) >= 200, f"{len(samples)} samples: too few to judge"
        assert sum(samples) / len(samples) == pytest.approx(DUTY, abs=0.08), f"{len(samples)} samples"

    best_of(3, sample)
    k.stop_pwm(A)
    rises = Recorder()
    k.assign_callback(B, rises, TriggerEdge.RISING, debounce_time_ms=0)
    k.set_pwm_frequency(A, 20)

    def count():
        # The rises written in a second, from the kernel's trace of A, each give one call: a
        # busy host delays the calls, but does not change how many there are. (At 20 Hz a
        # second's rises fit in the line's event queue however late the calls come.)
        del rises.calls[:]
        level = wired.value(A)
        with wired.trace() as events:
            k.start_pwm(A)
            time.sleep(1.0)
            k.stop_pwm(A)
        written = 0
        for e in events:
            if e.line == A and e.value != level:
                level = e.value
                written += level
        assert written >= 10, f"{written} rises in 1 s at 20 Hz"
        eventually(lambda: len(rises.calls) >= written, timeout=10)
        time.sleep(0.2)  # and not one more
        assert len(rises.calls) == written

    best_of(3, count)
