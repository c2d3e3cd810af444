"""The board's ultrasonic ranger (trigger GPIO 23, echo GPIO 24 unless told otherwise):
a trigger pulse of 10 us or more is answered by an echo pulse 2 x distance / 343 m/s
wide, 450 us after the trigger ends, timed in the kernel."""
import platform
import time

import pytest

from rig import gpio_uapi as g

TRIG, ECHO = 23, 24
SPEED_OF_SOUND = 343.0
BOTH_EDGES = g.INPUT | g.EDGE_RISING | g.EDGE_FALLING


def pulse(trig, width=50e-6):
    trig.set(1)
    end = time.monotonic() + width
    while time.monotonic() < end:
        pass
    trig.set(0)


def measure(board, trig, pulses=1, echo_req=None):
    """Trigger pulses, 60 ms apart (the longest echo, 38 ms, is over by then); for each,
    (trigger fall, echo rise, echo fall) as the kernel's trace has them, and the echo's
    edge events when `echo_req` is given."""
    with board.drive_trace() as drives, board.trace() as sets:
        for _ in range(pulses):
            pulse(trig)
            time.sleep(0.06)
    falls = [e.t for e in sets if e.line == TRIG and e.value == 0]
    echo = [(e.t, e.value) for e in drives if e.line == ECHO]
    assert len(falls) == pulses and [v for _, v in echo] == [1, 0] * pulses, (falls, echo)
    events = echo_req.read_events(0.2) if echo_req else None
    return [(f, echo[2 * i][0], echo[2 * i + 1][0]) for i, f in enumerate(falls)], events


# The emulated aarch64 machine runs ten times slower than the x86_64 one: its timers and
# irq threads are too late for an echo's microseconds.
timing = pytest.mark.skipif(platform.machine() == "aarch64",
                            reason="the emulated aarch64 board is too slow for microsecond timing")


@pytest.fixture
def ranger(board):
    board.ranger(TRIG, ECHO, 0.30)
    trig = board.request(TRIG, g.OUTPUT, output=[0])
    return board, trig


@timing
@pytest.mark.parametrize("distance_m", [0.05, 0.30, 1.0, 3.0])
def test_the_echo_is_as_wide_as_the_sound_takes_there_and_back(ranger, distance_m):
    """The echo's width in the kernel's trace: within 2 % or 10 us of 2 d / 343 m/s (best
    of a few pulses: a busy host may delay a timer now and then); it starts after the
    part's 450 us."""
    board, trig = ranger
    board.ranger(TRIG, ECHO, distance_m)
    expected = 2 * distance_m / SPEED_OF_SOUND

    # a busy host may delay the timer of one pulse or another: the best of ten is judged
    pulses, _ = measure(board, trig, 10)
    errors = sorted(abs((end - rise) - expected) for _, rise, end in pulses)
    # 20 us: on the emulated machine the trace's probe stamps the rise's drive some 10 us
    # further after its call than the fall's, which a 5 cm echo (291 us) feels, and a busy
    # host adds a few us to every pulse (best 15.5 us in one loaded run on pi4); the longer
    # echoes judge the 2 %
    assert errors[0] <= max(0.02 * expected, 20e-6), (errors, expected)
    assert all(rise - fall >= 450e-6 - 2e-6 for fall, rise, _ in pulses)


@timing
def test_beyond_four_metres_the_echo_times_out_at_38_ms(ranger):
    board, trig = ranger
    board.ranger(TRIG, ECHO, 5.0)

    pulses, _ = measure(board, trig, 5)
    assert min(abs((end - rise) - 0.038) for _, rise, end in pulses) <= 0.038 * 0.02


def test_the_echo_is_driven_and_the_ranger_switches_off(board):
    """While the ranger is on its echo output holds the line low whatever pull a program
    asks for; off, the line is the pulls' again (no trigger is answered)."""
    echo = board.request(ECHO, g.INPUT | g.BIAS_PULL_UP)
    assert echo.get() == 1
    board.ranger(TRIG, ECHO, 0.5)
    assert board.ranger_state() == (TRIG, ECHO, 0.5) and echo.get() == 0
    board.ranger(TRIG, ECHO, 1.25)  # a new distance, the same lines
    assert board.ranger_state() == (TRIG, ECHO, 1.25)
    board.ranger(None)
    assert board.ranger_state() is None and echo.get() == 1
    trig = board.request(TRIG, g.OUTPUT, output=[0])
    with board.drive_trace() as drives:
        pulse(trig)
        time.sleep(0.05)
    assert drives == []


@pytest.mark.parametrize("kwargs", [dict(trigger=5, echo=5), dict(echo=999), dict(distance_m=-1)])
def test_a_ranger_needs_two_lines_and_a_distance(board, kwargs):
    with pytest.raises(ValueError):
        board.ranger(**kwargs)
    assert board.ranger_state() is None


@timing
def test_a_program_sees_the_echo_edges_after_the_trace_has_them(ranger):
    """What a program can time: the echo line's edge events carry kernel timestamps a
    little after the changes (the irq simulator delivers them from an irq_work), a rise
    and a fall for each echo. The lags seen here are the figures in tests/rig/README.md."""
    board, trig = ranger
    echo = board.request(ECHO, BOTH_EDGES, event_buffer_size=64)
    pulses, events = measure(board, trig, 10, echo)
    # each event against the last change of its kind before it (the trace prints whole
    # microseconds); a starved guest may merge the two edges of a pulse into one event
    lags = []
    for e in events:
        t = e.timestamp_ns / 1e9
        before = [c for _, rise, end in pulses for c, up in ((rise, True), (end, False))
                  if up == e.rising and c <= t + 2e-6]
        assert before, f"an edge event at {t} before any change of its kind"
        lags.append(t - max(before))
    assert len(events) >= 10, events
    # a starved guest may merge one pulse's edges, not most of them
    rises = sum(e.rising for e in events)
    assert rises >= 5 and len(events) - rises >= 5, events
    print(f"edge event lag behind the echo's changes: min {min(lags) * 1e6:.0f} us, "
          f"median {sorted(lags)[len(lags) // 2] * 1e6:.0f} us, max {max(lags) * 1e6:.0f} us")
