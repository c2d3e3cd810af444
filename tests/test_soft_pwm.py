"""Software PWM on the simulated board, observed through the levels the module sets.

The settings are not readable from Python: every check looks at the waveform the
generator thread writes to the line (the kernel's gpio trace). The VM's clock is
emulated and noisy, so the waveforms are slow (20..100 Hz), measured over many
periods and compared by their medians, and a waveform that misses is recorded again
(up to three tries): a busy host delays the generator now and then, a wrong timing is
wrong in every try.
"""
import os
import time

import pytest

from korvane import LogicLevel, PinState
from helpers import NOT_OUTPUT, Wave, best_of, raises_value, record

PIN, IN = 25, 17


TRIES = 3


def expect_wave(board, line, period, duty):
    """Records a dozen periods or more of `line` and checks them (Wave.check), best of TRIES."""
    best_of(TRIES, lambda: record(board, line, max(0.5, 14 * period)).check(period, duty))


def generator_threads():
    """Thread ids of this process's software PWM generators (named kv-pwm-<line>)."""
    found = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().startswith("kv-pwm-"):
                    found.add(tid)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended (the kernel says either)
    return found


def no_generator_left(timeout=2.0):
    """True once no generator thread is listed. A joined thread can stay listed
    in /proc for a moment after it has ended, until the kernel lets it go."""
    deadline = time.monotonic() + timeout
    while generator_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    return generator_threads() == set()


# setup_pwm arguments, setter calls before start, expected (period s, high fraction);
# a period of None means a steady line at the high fraction's level.
CONVERSIONS = [
    pytest.param({"period_ms": 20, "pulse_width_ms": 1.5}, [], (0.020, 0.075), id="period+pulse_width"),
    pytest.param({"frequency_hz": 50, "period_ms": 10, "duty_cycle": 50}, [], (0.020, 0.5),
                 id="frequency-wins-over-period"),
    pytest.param({"duty_cycle": 30, "period_ms": 50, "pulse_width_ms": 5}, [], (0.050, 0.30),
                 id="duty-wins-over-pulse_width"),
    pytest.param({"frequency_hz": 50, "duty_cycle": 50}, [("set_pwm_period", 10)], (0.010, 0.5),
                 id="period-keeps-duty"),
    pytest.param({"frequency_hz": 50}, [("set_pwm_pulse_width", 5)], (0.020, 0.25), id="pulse-width"),
    pytest.param({"frequency_hz": 50}, [("set_pwm_pulse_width", 20)], (None, 1), id="pulse-width-of-a-period"),
    # A pulse of a whole period fits even where ms -> Hz -> ms does not come back exactly.
    pytest.param({"period_ms": 3.3, "pulse_width_ms": 3.3}, [], (None, 1), id="setup-pulse-of-a-period"),
    pytest.param({}, [("set_pwm_period", 6.6), ("set_pwm_pulse_width", 6.6)], (None, 1),
                 id="set-pulse-of-a-period"),
    pytest.param({"frequency_hz": 20, "duty_cycle": 40}, [("set_pwm_frequency", 40)], (0.025, 0.4),
                 id="frequency-keeps-duty"),
    pytest.param({"period_ms": 40}, [("set_pwm_duty_cycle", 60)], (0.040, 0.6), id="duty-cycle"),
]


@pytest.mark.parametrize("kwargs,setters,expected", CONVERSIONS)
def test_conversions(board, k, kwargs, setters, expected):
    k.setup_pwm(PIN, **kwargs)
    for name, value in setters:
        getattr(k, name)(PIN, value)
    k.start_pwm(PIN)
    period, duty = expected
    if period is None:
        wave = record(board, PIN, 0.4)
        assert len(wave) <= 1 and board.value(PIN) == duty, wave
    else:
        expect_wave(board, PIN, period, duty)


def test_default_is_1000_hz_at_0_percent(board, k):
    k.setup_pwm(PIN)
    wave = record(board, PIN, 0.3, lambda: k.start_pwm(PIN))
    assert len(wave) == 0 and board.value(PIN) == 0
    # The period is 1 ms: a longer pulse does not fit, one of 1 ms fills it.
    with raises_value("Pulse width must be less than period"):
        k.set_pwm_pulse_width(PIN, 1.05)
    wave = record(board, PIN, 0.3, lambda: k.set_pwm_pulse_width(PIN, 1))
    assert len(wave) == 1 and wave.last == 1, wave


def test_pulse_width_longer_than_the_period_keeps_the_duty_cycle(board, k):
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)
    k.start_pwm(PIN)
    with raises_value("Pulse width must be less than period"):
        k.set_pwm_pulse_width(PIN, 20.5)
    expect_wave(board, PIN, 0.020, 0.5)


def test_setup_refusals(board, k):
    with raises_value("Pulse width must be less than period (pwm not setup"):
        k.setup_pwm(PIN, frequency_hz=1000, pulse_width_ms=2)
    # The pin was claimed on the way and stays a plain output, without settings.
    k.set_output_pin(PIN, PinState.HIGH)
    assert board.value(PIN) == 1
    with raises_value(NOT_OUTPUT):
        k.start_pwm(PIN)
    with raises_value("Pin found in output pins (pin is already setup as an output pin)"):
        k.setup_pwm(PIN)

    k.setup_pwm(24, frequency_hz=50, duty_cycle=50)
    with raises_value("Pin already configured for PWM"):
        k.setup_pwm(24, frequency_hz=20, duty_cycle=10)
    k.start_pwm(24)
    expect_wave(board, 24, 0.020, 0.5)  # the refused setup changed nothing

    k.add_input_pin(IN)
    with raises_value("Pin found in input pins (pin is already setup as an input pin)"):
        k.setup_pwm(IN)


# logic level, fraction of the period the line is physically high at 25 %, resting level
LEVELS = [(LogicLevel.HIGH, 0.25, 0), (LogicLevel.LOW, 0.75, 1)]


@pytest.mark.parametrize("level,high_fraction,rest", LEVELS)
def test_logic_level(board, k, level, high_fraction, rest):
    k.setup_pwm(PIN, frequency_hz=20, duty_cycle=25, logic_level=level)
    assert board.value(PIN) == rest
    k.start_pwm(PIN)
    expect_wave(board, PIN, 0.050, high_fraction)
    k.stop_pwm(PIN)
    wave = record(board, PIN, 0.2)
    assert len(wave) == 0 and board.value(PIN) == rest


def test_setters_on_a_stopped_pin_wait_for_start(board, k):
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)

    def change_before_first_start():
        k.set_pwm_frequency(PIN, 20)
        k.set_pwm_duty_cycle(PIN, 25)

    wave = record(board, PIN, 0.2, change_before_first_start)
    assert len(wave) == 0 and board.value(PIN) == 0
    k.start_pwm(PIN)
    expect_wave(board, PIN, 0.050, 0.25)

    k.stop_pwm(PIN)

    def change_while_stopped():
        k.set_pwm_period(PIN, 25)
        k.set_pwm_pulse_width(PIN, 15)

    wave = record(board, PIN, 0.2, change_while_stopped)
    assert len(wave) == 0 and board.value(PIN) == 0
    k.start_pwm(PIN)
    expect_wave(board, PIN, 0.025, 0.6)


def test_running_generator_is_retimed_not_restarted(board, k):
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)
    assert generator_threads() == set()
    k.start_pwm(PIN)
    generator = generator_threads()
    assert len(generator) == 1
    k.start_pwm(PIN)  # already running: the same thread goes on
    assert generator_threads() == generator

    def retime():
        k.set_pwm_frequency(PIN, 50)
        k.set_pwm_duty_cycle(PIN, 50)
        initial = board.value(PIN)
        with board.trace() as events:
            time.sleep(0.5)
            changed = time.monotonic()
            k.set_pwm_frequency(PIN, 20)
            k.set_pwm_duty_cycle(PIN, 25)
            time.sleep(0.8)
        assert generator_threads() == generator
        Wave([e for e in events if e.t < changed], PIN, initial).check(0.020, 0.5)
        # From the next period on (20 ms at most), the new timing.
        Wave([e for e in events if e.t > changed + 0.05], PIN, initial).check(0.050, 0.25)

    best_of(TRIES, retime)

    k.stop_pwm(PIN)
    assert no_generator_left()
    k.stop_pwm(PIN)  # stopping a stopped generator is fine
    wave = record(board, PIN, 0.2)
    assert len(wave) == 0 and board.value(PIN) == 0


def voluntary_switches(tid):
    with open(f"/proc/self/task/{tid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))


def test_duty_changes_between_periods_do_not_wake_the_generator(board, k):
    """A new duty cycle is taken when the period under way ends, where the generator
    wakes anyway: the changes made meanwhile cost it no wake-up of its own."""
    k.setup_pwm(PIN, frequency_hz=20, duty_cycle=50)
    k.start_pwm(PIN)
    (tid,) = generator_threads()

    def changes():
        before, start = voluntary_switches(tid), time.monotonic()
        for i in range(1000):
            k.set_pwm_duty_cycle(PIN, 40 + 20 * (i & 1))
        periods = (time.monotonic() - start) / 0.05 + 2
        woke = voluntary_switches(tid) - before
        # two sleeps per period (the rise's and the fall's) and one per change
        # that woke it: judged against the periods the changes spanned
        assert woke <= 2 * periods + 5, f"{woke} wake-ups in {periods:.1f} periods"

    best_of(TRIES, changes)
    expect_wave(board, PIN, 0.05, 0.6)  # the last change was taken


# A mistyped frequency (period 31 years, or 10 s) and its correction 0.3 s later.
@pytest.mark.parametrize("slow", [1e-9, 0.1])
def test_a_long_period_under_way_gives_way_to_a_shorter_one(board, k, slow):
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)
    k.start_pwm(PIN)

    def correct():
        k.set_pwm_frequency(PIN, 50)
        time.sleep(0.1)
        k.set_pwm_frequency(PIN, slow)
        time.sleep(0.3)
        initial = board.value(PIN)
        with board.trace() as events:
            corrected = time.monotonic()
            k.set_pwm_frequency(PIN, 50)
            time.sleep(0.8)
        # The rest of the slow period is longer than the new one: the new timing
        # starts at once, with its pulse, instead of after the slow period.
        wave = Wave(events, PIN, initial)
        assert wave.changes and wave.changes[0][0] - corrected < 0.1, wave
        Wave([e for e in events if e.t > corrected + 0.05], PIN, initial).check(0.020, 0.5)

    best_of(TRIES, correct)


def test_infinite_values_are_refused(board, k):
    with pytest.raises(ValueError, match="^Frequency must be greater than 0, The value inf does not"):
        k.setup_pwm(PIN, frequency_hz=float("inf"))
    assert not board.line_info(PIN).used  # refused before the claim
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)
    k.start_pwm(PIN)
    for method in ("set_pwm_frequency", "set_pwm_period", "set_pwm_pulse_width"):
        with pytest.raises(ValueError, match="must be greater than 0, The value inf does not meet this condition$"):
            getattr(k, method)(PIN, float("inf"))
    expect_wave(board, PIN, 0.020, 0.5)  # nothing changed


@pytest.mark.parametrize("duty,level", [(0, 0), (100, 1)])
def test_0_and_100_percent_hold_the_line(board, k, duty, level):
    k.setup_pwm(PIN, frequency_hz=50, duty_cycle=50)
    k.start_pwm(PIN)

    def hold():
        k.set_pwm_duty_cycle(PIN, 50)
        time.sleep(0.1)
        initial = board.value(PIN)
        with board.trace() as events:
            k.set_pwm_duty_cycle(PIN, duty)
            time.sleep(0.2)  # the period under way ends...
            steady = time.monotonic()
            time.sleep(0.3)  # ...then the line stays
        wave = Wave(events, PIN, initial)
        assert len(wave) <= 2 and [t for t, _ in wave.changes if t > steady] == [], wave
        assert board.value(PIN) == level

    best_of(TRIES, hold)
    # And toggles again with a duty cycle between.
    k.set_pwm_duty_cycle(PIN, 50)
    expect_wave(board, PIN, 0.020, 0.5)


def _cpu_share(seconds=1.0):
    """CPU seconds per second this process spends (the generator thread's, mostly)."""
    time.sleep(0.1)
    cpu, wall = time.process_time(), time.monotonic()
    time.sleep(seconds)
    return (time.process_time() - cpu) / (time.monotonic() - wall)


def _sleeps(tid):
    """How many times the thread has given up the CPU of its own accord."""
    with open(f"/proc/self/task/{tid}/status") as f:
        return int(next(line for line in f if line.startswith("voluntary_ctxt_switches:")).split()[1])


def test_extreme_frequency_does_not_take_a_core(board, k):
    # What a generator costs depends on the CPU (under emulation an edge costs far more
    # than on the x86 VM, and other VMs on the machine add to it), so the CPU bound is
    # relative to the same generator at 10 kHz, the 100 us period floor (checked in
    # tests/periph), measured in the same run: 1e7 Hz must cost what the floor costs.
    # Interleaved, the least of three rounds each: the load other work puts on the
    # machine comes and goes; and that, best of three tries (a busy host can leave
    # one contender no quiet round at all, a fault leaves it none in any try).
    k.setup_pwm(PIN, frequency_hz=1e4, duty_cycle=50)
    k.start_pwm(PIN)

    def compare():
        floor, extreme = [], []
        for _ in range(3):
            k.set_pwm_frequency(PIN, 1e4)
            floor.append(_cpu_share(0.4))
            k.set_pwm_frequency(PIN, 1e7)
            extreme.append(_cpu_share(0.4))
        floor, extreme = min(floor), min(extreme)
        assert extreme < 1.5 * floor + 0.1, (extreme, floor)

    best_of(3, compare)

    def sleeps_between_edges():
        (tid,) = generator_threads()
        before = _sleeps(tid)
        wave = record(board, PIN, 0.2)
        sleeps = _sleeps(tid) - before
        assert len(wave) >= 10, wave  # it toggles...
        # ...and sleeps between edges, whatever the CPU's speed: a busy-waiting generator
        # hardly ever gives up the CPU; this one does in most periods (not when a slow or
        # busy CPU has made it late for the next edge)
        assert sleeps >= len(wave) / 10, (sleeps, len(wave))

    best_of(TRIES, sleeps_between_edges)

    def stops_at_once():
        k.start_pwm(PIN)
        time.sleep(0.1)
        t = time.monotonic()
        k.stop_pwm(PIN)
        took = time.monotonic() - t
        assert took < 0.5, took

    best_of(TRIES, stops_at_once)
    wave = record(board, PIN, 0.2)
    assert len(wave) == 0 and board.value(PIN) == 0
    assert no_generator_left()
