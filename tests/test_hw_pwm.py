"""Hardware PWM channels on the simulated board, checked through the kernel's own state:
the channel's sysfs files, what pwm-sim was told (debugfs) and the pin-function
registers in the GPIO memory stand-in."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import korvane
from korvane import LogicLevel
from helpers import ROOT, best_of, build_program, raises_value

NOT_INIT = "PWM channel not initialized"
HW_PWM_PIN = "Pin configured for hardware PWM, please reset the pin to use as regular input pin"
GPIO = {0: 18, 1: 19}


@pytest.fixture
def pwm(board):
    """A PWMManager; every channel is reset afterwards."""
    manager = korvane.PWMManager()
    yield manager
    manager.cleanup()


def kernel_channel(board, channel):
    """The kernel's channel of GPIO 18/19: 2 and 3 on the RP1, 0 and 1 on the BCM2711."""
    return channel + 2 if board.profile == "pi5" else channel


def state(board, channel):
    return board.pwm_state(kernel_channel(board, channel))


def routed(board):
    """The pin function of GPIO 18/19 once the tool has run: a3 on the RP1, a5 elsewhere."""
    return ("a3" if board.profile == "pi5" else "a5", "pd")


def channel_dir(board, channel):
    return f"{board.pwm_chip_path}/pwm{kernel_channel(board, channel)}"


def test_lifecycle(board, pwm, k):
    assert pwm.setup_pwm_channel(0) is None
    s = state(board, 0)
    assert (s["exported"], s["period"], s["duty_cycle"], s["polarity"], s["enable"]) == \
        (True, 1_000_000, 0, "normal", 0)
    assert board.pin_function(18) == routed(board)
    assert board.pin_function(19) != routed(board)  # only the channel's own pin
    with raises_value(HW_PWM_PIN):
        k.add_output_pin(18)
    k.add_output_pin(19)  # the other channel's pin is free

    pwm.start_pwm_channel(0)
    assert state(board, 0)["enable"] == 1 and state(board, 0)["hw"]["enabled"] == 1
    pwm.start_pwm_channel(0)  # again: the same value once more
    assert state(board, 0)["enable"] == 1
    pwm.stop_pwm_channel(0)
    assert state(board, 0)["enable"] == 0 and state(board, 0)["hw"]["enabled"] == 0
    pwm.start_pwm_channel(0)

    assert pwm.reset_pwm_channel(0) is None  # running: disabled, unexported, removed
    s = state(board, 0)
    assert not s["exported"] and s["hw"]["enabled"] == 0
    assert board.pin_function(18) == routed(board)  # the pin is not routed back
    with raises_value(NOT_INIT):
        pwm.reset_pwm_channel(0)
    k.add_output_pin(18)  # GPIO may have it again


@pytest.mark.parametrize("channel, kwargs, period, duty_cycle", [
    (0, {}, 1_000_000, 0),
    (1, dict(period_ms=20, pulse_width_ms=1.5), 20_000_000, 1_500_000),
    (0, dict(frequency_hz=1000, period_ms=50), 1_000_000, 0),          # the frequency wins
    (0, dict(frequency_hz=1000, pulse_width_ms=1), 1_000_000, 1_000_000),  # a whole period
    (0, dict(duty_cycle=30, pulse_width_ms=0.5), 1_000_000, 300_000),  # the duty cycle wins
    (1, dict(frequency_hz=50, duty_cycle=7.5), 20_000_000, 1_500_000),
    (0, dict(frequency_hz=3, duty_cycle=50), 333_333_333, 166_666_666),  # cut, not rounded
    # a whole period: 1 / (0.23 / 1000) is a few ulps off, the cut period 229999 ns
    (0, dict(period_ms=0.23, pulse_width_ms=0.23), 229_999, 229_999),
])
def test_setup_arithmetic(board, pwm, channel, kwargs, period, duty_cycle):
    pwm.setup_pwm_channel(channel, **kwargs)
    s = state(board, channel)
    assert (s["period"], s["duty_cycle"], s["enable"]) == (period, duty_cycle, 0)
    assert board.pin_function(GPIO[channel]) == routed(board)


def test_polarity_from_logic_level(board, pwm):
    pwm.setup_pwm_channel(0, frequency_hz=100, duty_cycle=25, logic_level=LogicLevel.LOW)
    pwm.setup_pwm_channel(1, frequency_hz=100, duty_cycle=25, logic_level=LogicLevel.HIGH)
    assert state(board, 0)["polarity"] == "inversed"
    assert state(board, 1)["polarity"] == "normal"
    pwm.start_pwm_channel(0)
    assert state(board, 0)["hw"]["polarity"] == "inversed"


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((2,), {}, ValueError, "Invalid PWM channel number"),
    ((2,), dict(frequency_hz=-1), ValueError, "Invalid PWM channel number"),  # the channel first
    ((256,), {}, OverflowError, "out of range integral type conversion attempted"),
    ((0,), dict(duty_cycle=150, frequency_hz=-1), ValueError,
     "Duty cycle must be between 0 and 100, The value 150 does not meet this condition"),
    ((0,), dict(frequency_hz=1000, pulse_width_ms=2), ValueError, "Pulse width must be less than period (pwm not setup"),
    ((0,), dict(frequency_hz=float("nan")), ValueError,
     "Frequency must be greater than 0, The value nan does not meet this condition"),
    ((0,), dict(duty_cycle=float("nan")), ValueError,
     "Duty cycle must be between 0 and 100, The value nan does not meet this condition"),
    ((0,), dict(frequency_hz=1e-12), ValueError,
     "Frequency must give a period of less than 2^64 ns, The value 0.000000000001 does not meet this condition"),
    # a period the kernel would be given as 0 ns
    ((0,), dict(frequency_hz=2e9), ValueError,
     "Frequency must give a period of at least 1 ns, The value 2000000000 does not meet this condition"),
    ((0,), dict(frequency_hz=2e9, period_ms=1), ValueError,
     "Frequency must give a period of at least 1 ns, The value 2000000000 does not meet this condition"),
    ((0,), dict(period_ms=1e-7), ValueError,
     "Period must be at least 1 ns, The value 0.0000001 does not meet this condition"),
    ((0,), dict(frequency_hz=float("inf")), ValueError,
     "Frequency must be greater than 0, The value inf does not meet this condition"),
    ((0,), dict(logic_level=korvane.PinState.LOW), TypeError, None),
])
def test_setup_refusals_change_nothing(board, pwm, args, kwargs, error, message):
    before = board.pin_function(18)
    with pytest.raises(error) as e:
        pwm.setup_pwm_channel(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message
    assert not state(board, 0)["exported"]
    assert board.pin_function(18) == before  # nothing routed
    pwm.setup_pwm_channel(0)  # and the table is as it was


def test_set_up_twice(board, pwm):
    pwm.setup_pwm_channel(0, frequency_hz=200)
    with raises_value("Duty cycle must be between 0 and 100, The value -1 does not meet this condition"):
        pwm.setup_pwm_channel(0, duty_cycle=-1)  # the values are checked first
    with raises_value("PWM channel already initialized"):
        pwm.setup_pwm_channel(0, frequency_hz=100)
    assert state(board, 0)["period"] == 5_000_000  # the first set-up stands


@pytest.mark.parametrize("claim, message", [
    ("add_input_pin", "Pin is already in use as an input pin"),
    ("add_output_pin", "Pin is already in use as an output pin"),
    ("setup_pwm", "Pin is already in use as an output pin"),  # software PWM pins are outputs
])
def test_gpio_pin_refused_as_channel(board, pwm, k, claim, message):
    getattr(k, claim)(19)
    before = board.pin_function(19)
    with raises_value(message):
        pwm.setup_pwm_channel(1)
    assert board.pin_function(19) == before and not state(board, 1)["exported"]
    pwm.setup_pwm_channel(0)  # the other channel is free
    k.reset_pin(19)
    pwm.setup_pwm_channel(1)


@pytest.mark.parametrize("claim", ["add_input_pin", "add_output_pin", "setup_pwm"])
def test_channel_pin_refused_by_gpio(board, pwm, k, claim):
    pwm.setup_pwm_channel(0)
    pwm.start_pwm_channel(0)
    with raises_value(HW_PWM_PIN):
        getattr(k, claim)(18)
    pwm.stop_pwm_channel(0)  # running or not
    with raises_value(HW_PWM_PIN):
        getattr(k, claim)(18)
    assert 18 not in board.lines_in_use()
    pwm.reset_pwm_channel(0)
    getattr(k, claim)(18)


def test_setters_and_getters(board, pwm):
    pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=25)
    pwm.set_frequency(0, 500)  # the duty cycle stays
    assert (state(board, 0)["period"], state(board, 0)["duty_cycle"]) == (2_000_000, 500_000)
    pwm.set_duty_cycle(0, 100)
    assert state(board, 0)["duty_cycle"] == 2_000_000
    pwm.set_period(0, 20)  # the pulse width stays
    assert (state(board, 0)["period"], state(board, 0)["duty_cycle"]) == (20_000_000, 2_000_000)
    pwm.set_pulse_width(0, 1.5)
    assert state(board, 0)["duty_cycle"] == 1_500_000
    assert pwm.get_period(0) == 20.0
    assert pwm.get_pulse_width(0) == 0.0015  # seconds
    assert pwm.get_duty_cycle(0) == 7.5
    assert pwm.get_frequency(0) == 50.0
    pwm.set_pulse_width(0, 20)  # a whole period
    assert state(board, 0)["duty_cycle"] == 20_000_000
    pwm.set_pulse_width(0, 0)
    assert state(board, 0)["duty_cycle"] == 0
    pwm.set_frequency(0, 3)
    assert state(board, 0)["period"] == 333_333_333
    assert pwm.get_frequency(0) == 1 / 0.333333333
    pwm.set_period(0, 0.0015)  # rounded to the nearest nanosecond
    assert state(board, 0)["period"] == 1500


def test_getters_read_the_kernel(board, pwm):
    pwm.setup_pwm_channel(1, period_ms=20, pulse_width_ms=1)
    d = channel_dir(board, 1)
    with open(f"{d}/duty_cycle", "w") as f:
        f.write("5000000")
    assert pwm.get_pulse_width(1) == 0.005
    assert pwm.get_duty_cycle(1) == 25.0
    with open(f"{d}/period", "w") as f:
        f.write("2500000000")
    assert pwm.get_period(1) == 2500.0
    assert pwm.get_frequency(1) == 0.4
    for name in ("duty_cycle", "period"):  # a stopped channel takes a period of 0
        with open(f"{d}/{name}", "w") as f:
            f.write("0")
    assert (pwm.get_frequency(1), pwm.get_duty_cycle(1), pwm.get_period(1)) == (0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="condition period: 0ns$"):
        pwm.set_pulse_width(1, 0.000001)
    pwm.set_duty_cycle(1, 50)  # half of nothing
    assert state(board, 1)["duty_cycle"] == 0


def test_pulse_width_above_the_period(board, pwm):
    pwm.setup_pwm_channel(0, period_ms=20)
    with pytest.raises(ValueError) as e:
        pwm.set_pulse_width(0, 25)
    assert str(e.value) == ("Pulse width must be less than the period, The value 25 does not meet this\n"
                            "                 condition period: 20ms")
    pwm.set_period(0, 20.000001)
    with pytest.raises(ValueError, match=r"condition period: 20\.000001ms$"):
        pwm.set_pulse_width(0, 21)
    pwm.set_period(0, 0.5)
    with pytest.raises(ValueError, match="condition period: 500\u00b5s$"):
        pwm.set_pulse_width(0, 1)


def test_kernel_refusals_are_runtime_errors(board, pwm):
    pwm.setup_pwm_channel(0, period_ms=1, pulse_width_ms=0.25)
    pwm.start_pwm_channel(0)
    d = channel_dir(board, 0)
    with pytest.raises(RuntimeError) as e:
        pwm.set_period(0, 0.1)  # below the pulse width of a running channel
    assert str(e.value) == f"write 100000 to {d}/period: Invalid argument"
    assert state(board, 0)["period"] == 1_000_000
    pwm.stop_pwm_channel(0)
    pwm.set_period(0, 0.1)  # a stopped channel takes it ...
    assert pwm.get_period(0) == 0.1
    with pytest.raises(RuntimeError) as e:
        pwm.start_pwm_channel(0)  # ... and the start sees it
    assert str(e.value) == f"write 1 to {d}/enable: Invalid argument"
    pwm.set_pulse_width(0, 0.05)
    pwm.start_pwm_channel(0)
    assert state(board, 0)["hw"]["enabled"] == 1


@pytest.mark.parametrize("method, value, message", [
    ("set_pulse_width", -1.0, "The value -1 does not meet this condition"),
    ("set_pulse_width", float("nan"), "The value nan does not meet this condition"),
    ("set_pulse_width", float("inf"), "The value inf does not meet this condition"),
    ("set_pulse_width", 2.0 ** 64 * 1000, "The value 18446744073709551616000 does not meet this condition"),
    ("set_period", float("nan"), "The value nan does not meet this condition"),
    ("set_period", float("inf"), "The value inf does not meet this condition"),
    ("set_period", 1.9e13, "The value 19000000000000 does not meet this condition"),  # > 2^64 ns
    ("set_duty_cycle", float("nan"),
     "Duty cycle must be between 0 and 100, current value nan does not meet this condition"),
    ("set_frequency", float("nan"), "Frequency must be greater than 0, The value nan does not meet this condition"),
    ("set_frequency", 1e-12, "The value 0.000000000001 does not meet this condition"),
    # the kernel's period would be 0 ns
    ("set_frequency", 2e9, "Frequency must give a period of at least 1 ns, The value 2000000000 does not meet "
                           "this condition"),
    ("set_frequency", float("inf"), "Frequency must give a period of at least 1 ns, The value inf does not meet "
                                    "this condition"),
    ("set_period", 1e-7, "Period must be at least 1 ns, The value 0.0000001 does not meet this condition"),
    ("set_period", 5e-7, "Period must be at least 1 ns, The value 0.0000005 does not meet this condition"),
])
def test_values_without_nanoseconds_are_refused(board, pwm, method, value, message):
    pwm.setup_pwm_channel(0, period_ms=10, pulse_width_ms=5)
    with pytest.raises(ValueError) as e:
        getattr(pwm, method)(0, value)
    assert str(e.value).endswith(message)
    assert "\n" not in str(e.value)
    assert (state(board, 0)["period"], state(board, 0)["duty_cycle"]) == (10_000_000, 5_000_000)
    pwm.set_duty_cycle(0, 20)  # nothing left locked
    pwm.start_pwm_channel(0)
    assert (state(board, 0)["duty_cycle"], state(board, 0)["enable"]) == (2_000_000, 1)


def test_one_nanosecond_periods_pass(board, pwm):
    pwm.setup_pwm_channel(0, frequency_hz=1e9, duty_cycle=100)
    assert (state(board, 0)["period"], state(board, 0)["duty_cycle"]) == (1, 1)
    pwm.set_period(0, 6e-7)  # 0.6 ns: rounded to 1
    pwm.set_frequency(0, 1e9)
    pwm.start_pwm_channel(0)
    assert state(board, 0)["hw"]["period"] == 1 and state(board, 0)["hw"]["enabled"] == 1


@pytest.fixture
def pwm_applies(board):
    """Records the states the PWM core applies (kernel event pwm:pwm_apply); call the
    returned function to stop and get [(period, duty_cycle, enabled), ...] in order."""
    tracing = "/sys/kernel/tracing"
    event = f"{tracing}/events/pwm/pwm_apply/enable"

    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    write(event, "0")
    write(f"{tracing}/trace", "")
    write(f"{tracing}/tracing_on", "1")
    started = []

    def start():
        write(event, "1")
        started.append(True)

    def stop():
        write(event, "0")
        with open(f"{tracing}/trace") as f:
            text = f.read()
        return [(int(p), int(d), int(e)) for p, d, e in
                re.findall(r"pwm_apply: \S+ period=(\d+) duty_cycle=(\d+) polarity=\d+ enabled=(\d+)", text)]

    yield start, stop
    write(event, "0")


def test_retiming_keeps_the_duty_ratio(board, pwm, pwm_applies):
    # A running channel passes only through states at its duty ratio or between the
    # old and the new pulse: never a period at 0 % (a servo would twitch).
    start, stop = pwm_applies
    pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=25)
    pwm.start_pwm_channel(0)
    start()
    pwm.set_frequency(0, 500)    # the period grows: it goes first
    pwm.set_frequency(0, 2000)   # it shrinks: the pulse goes first
    assert stop() == [(2_000_000, 250_000, 1), (2_000_000, 500_000, 1),
                      (2_000_000, 125_000, 1), (500_000, 125_000, 1)]
    assert (state(board, 0)["hw"]["period"], state(board, 0)["hw"]["duty_cycle"]) == (500_000, 125_000)


@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.set_duty_cycle(5, 100.5), ValueError,
     "Duty cycle must be between 0 and 100, current value 100.5 does not meet this condition"),
    (lambda p: p.set_duty_cycle(5, 50), ValueError, NOT_INIT),
    (lambda p: p.set_frequency(5, 0), ValueError, "Frequency must be greater than 0"),
    (lambda p: p.set_frequency(5, 50), ValueError, NOT_INIT),
    (lambda p: p.set_period(7, -1), ValueError, "Period must be greater than 0"),
    (lambda p: p.set_period(0, 0), ValueError, "Period must be greater than 0"),
    (lambda p: p.set_period(7, 1), ValueError, NOT_INIT),
    (lambda p: p.set_pulse_width(5, 1), ValueError, NOT_INIT),
    (lambda p: p.set_pulse_width(1, float("nan")), ValueError, NOT_INIT),  # no value check first
    (lambda p: p.get_frequency(1), ValueError, NOT_INIT),
    (lambda p: p.get_period(1), ValueError, NOT_INIT),
    (lambda p: p.get_pulse_width(1), ValueError, NOT_INIT),
    (lambda p: p.get_duty_cycle(1), ValueError, NOT_INIT),
    (lambda p: p.start_pwm_channel(2), ValueError, NOT_INIT),
    (lambda p: p.stop_pwm_channel(1), ValueError, NOT_INIT),
    (lambda p: p.reset_pwm_channel(1), ValueError, NOT_INIT),
    (lambda p: p.set_duty_cycle(256, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda p: p.get_period("0"), TypeError, None),
])
def test_messages_without_a_channel(board, pwm, call, error, message):
    pwm.setup_pwm_channel(0)  # channel 0 is there; these name others
    with pytest.raises(error) as e:
        call(pwm)
    if message is not None:
        assert str(e.value) == message


def test_managers_share_the_channels(board):
    first, second = korvane.PWMManager(), korvane.PWMManager()
    assert first is not second
    try:
        first.setup_pwm_channel(1, frequency_hz=100)
        second.start_pwm_channel(1)
        assert state(board, 1)["enable"] == 1
        del first
        assert second.get_frequency(1) == 100.0  # dropping an object releases nothing
        second.reset_pwm_channel(1)
        assert not state(board, 1)["exported"]
    finally:
        second.cleanup()


def test_cleanup(board, pwm, k):
    assert pwm.cleanup() is None  # nothing set up
    pwm.setup_pwm_channel(0)
    pwm.setup_pwm_channel(1, frequency_hz=50)
    pwm.start_pwm_channel(0)
    assert pwm.cleanup() is None
    assert not state(board, 0)["exported"] and not state(board, 1)["exported"]
    assert state(board, 0)["hw"]["enabled"] == 0
    k.add_input_pin(18)
    k.add_output_pin(19)


@pytest.mark.profiles("pi4")
def test_chip_found_by_its_device(board, pwm):
    # The audio block is pwmchip0 here; GPIO 18/19 belong to the other chip.
    assert os.path.basename(os.readlink("/sys/class/pwm/pwmchip0/device")) == "fe20c800.pwm"
    assert board.pwm_chip_path != "/sys/class/pwm/pwmchip0"
    pwm.setup_pwm_channel(0, frequency_hz=100)
    assert state(board, 0)["period"] == 10_000_000
    assert not os.path.exists("/sys/class/pwm/pwmchip0/pwm0")


@pytest.mark.profiles("pi5")
def test_rp1_muxing_changes_only_its_bits(board, pwm):
    # reset() preset GPIO 18's CTRL and pad with every field set the other way round
    regs = board.pin_registers(18)
    pwm.setup_pwm_channel(0)
    ctrl, pad = board.gpiomem_word(regs["ctrl"]), board.gpiomem_word(regs["pad"])
    assert ctrl == (board.RP1_CTRL_RESET & ~0xF01F) | 3  # overrides cleared, FUNCSEL 3
    assert pad == (board.RP1_PAD_RESET & ~0x8C) | 0x44   # OD and PUE off, IE and PDE on
    r19 = board.pin_registers(19)
    assert board.gpiomem_word(r19["ctrl"]) == board.RP1_CTRL_RESET


@pytest.mark.profiles("pi4")
def test_bcm2711_muxing_changes_only_its_bits(board, pwm):
    pwm.setup_pwm_channel(1)
    assert board.gpiomem_word(0x04) == board.BCM_FSEL1_RESET | (2 << 27)          # GPIO 19 at a5
    assert board.gpiomem_word(0xE8) == (board.BCM_PULL1_RESET & ~(3 << 6)) | (2 << 6)  # pull-down


def _fds():
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


def test_no_descriptor_left_behind(board, pwm):
    before = _fds()
    pwm.setup_pwm_channel(0)
    during = _fds()
    assert len(during) == len(before) + 4  # the channel's period, duty_cycle, enable, polarity
    pwm.reset_pwm_channel(0)
    assert _fds() == before
    with raises_value("Pulse width must be less than period (pwm not setup"):
        pwm.setup_pwm_channel(0, frequency_hz=1000, pulse_width_ms=2)
    assert _fds() == before


def _write(path, text):
    with open(path, "w") as f:
        f.write(str(text))


CHANNEL_GONE = """
import korvane, sys
chip, kch = sys.argv[1], sys.argv[2]
d = f"{chip}/pwm{kch}"
def put(path, text):
    with open(path, "w") as f:
        f.write(text)
def run(*calls):
    for call in calls:
        try:
            r = eval(call)
            print(call, "->", r)
        except BaseException as e:
            print(call, type(e).__name__, e)
p, k = korvane.PWMManager(), korvane.Korvane()
p.setup_pwm_channel(1, frequency_hz=100)
p.start_pwm_channel(1)
put(chip + "/unexport", kch)  # someone else takes the channel away ...
run("p.get_frequency(1)", "p.get_period(1)", "p.get_pulse_width(1)", "p.get_duty_cycle(1)",
    "p.set_duty_cycle(1, 50)", "p.start_pwm_channel(1)")
put(chip + "/export", kch)  # ... and runs it as its own
put(d + "/period", "5000000")
put(d + "/enable", "1")
run("p.reset_pwm_channel(1)", "p.reset_pwm_channel(1)", "p.setup_pwm_channel(1)", "k.add_output_pin(19)")
"""


def test_channel_taken_away_is_dropped_by_reset(board):
    # in a process of its own, as the channel's files go under it
    kch = kernel_channel(board, 1)
    d = channel_dir(board, 1)
    r = subprocess.run([sys.executable, "-c", CHANNEL_GONE, board.pwm_chip_path, str(kch)],
                       capture_output=True, text=True, timeout=60)
    assert r.stdout.splitlines() == [
        "p.get_frequency(1) RuntimeError Failed to get PWM frequency",
        "p.get_period(1) RuntimeError Failed to get PWM frequency",
        "p.get_pulse_width(1) RuntimeError Failed to get PWM frequency",
        "p.get_duty_cycle(1) RuntimeError Failed to get PWM duty cycle",
        f"p.set_duty_cycle(1, 50) RuntimeError read {d}/period: No such device",
        f"p.start_pwm_channel(1) RuntimeError write 1 to {d}/enable: No such device",
        "p.reset_pwm_channel(1) -> None",  # dropped: nothing left to stop
        f"p.reset_pwm_channel(1) ValueError {NOT_INIT}",
        f"p.setup_pwm_channel(1) RuntimeError {RUNNING_ELSEWHERE.format(d)}",
        "k.add_output_pin(19) -> None",
    ], r.stderr
    s = state(board, 1)  # the other owner's channel was left as it runs
    assert (s["exported"], s["period"], s["enable"], s["hw"]["enabled"]) == (True, 5_000_000, 1, 1)


RUNNING_ELSEWHERE = ("PWM channel {} is already exported and running: another program uses it "
                     "(write 0 to its enable, or unexport it, to let this one take it over)")


def test_channel_running_elsewhere_is_refused(board, pwm):
    d = channel_dir(board, 0)
    _write(f"{board.pwm_chip_path}/export", kernel_channel(board, 0))  # another program's servo
    _write(f"{d}/period", 20_000_000)
    _write(f"{d}/duty_cycle", 1_500_000)
    _write(f"{d}/enable", 1)
    before, pin = state(board, 0), board.pin_function(18)
    with pytest.raises(RuntimeError) as e:
        pwm.setup_pwm_channel(0, frequency_hz=1000)
    assert str(e.value) == RUNNING_ELSEWHERE.format(d)
    assert state(board, 0) == before  # not one write reached the channel
    assert board.pin_function(18) == pin
    _write(f"{d}/enable", 0)  # stopped, it may be taken over
    pwm.setup_pwm_channel(0, frequency_hz=1000)
    assert (state(board, 0)["period"], state(board, 0)["duty_cycle"]) == (1_000_000, 0)


@pytest.mark.parametrize("consumer, named", [("servo-daemon", ' by "servo-daemon"'), ("", "")])
def test_line_held_elsewhere_is_refused(board, pwm, k, consumer, named):
    board.request(18, consumer=consumer)  # another program's (or a driver's) line request
    before = board.pin_function(18)
    with pytest.raises(RuntimeError) as e:
        pwm.setup_pwm_channel(0)
    assert str(e.value) == f"pin 18 is already in use{named}"
    with pytest.raises(RuntimeError) as gpio_side:
        k.add_output_pin(18)
    assert str(gpio_side.value) == str(e.value)
    assert board.pin_function(18) == before and not state(board, 0)["exported"]
    pwm.setup_pwm_channel(1)  # the other channel's line is free


@pytest.fixture
def no_pwm_overlay(board):
    """The board as it is without the overlay: the PWM block of GPIO 18/19 has no chip
    (on the pi4 the audio block stays, as pwmchip0)."""
    driver = "/sys/bus/platform/drivers/pwm-sim"
    _write(f"{driver}/unbind", board.pwm_device)
    try:
        yield
    finally:
        _write(f"{driver}/bind", board.pwm_device)
        assert os.path.isdir(board.pwm_chip_path)  # back under its number


def test_without_the_overlay_no_chip_is_used(board, pwm, no_pwm_overlay):
    before = board.pin_function(18)
    chips = sorted(os.listdir("/sys/class/pwm"))
    with pytest.raises(RuntimeError) as e:
        pwm.setup_pwm_channel(0)
    assert str(e.value).startswith("no PWM chip ") and board.pwm_device in str(e.value), e.value
    assert str(e.value).endswith("enable it with 'dtoverlay=pwm-2chan' in /boot/firmware/config.txt "
                                 "(channels 0 (GPIO 18) and 1 (GPIO 19)) and reboot")
    assert board.pin_function(18) == before  # the pin is not routed either
    for chip in chips:  # no other block's channel was taken
        assert not [n for n in os.listdir(f"/sys/class/pwm/{chip}") if n.startswith("pwm")], chip


def test_servo_example(board):
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "servo.py")
    r = subprocess.run([sys.executable, example, "0", "180"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["  0.0 degrees: pulse 1.000 ms every 20 ms",
                                     "180.0 degrees: pulse 2.000 ms every 20 ms"]
    assert not state(board, 0)["exported"] and board.pin_function(18) == routed(board)


CLEANUP_DROPS_A_CHANNEL_TAKEN_AWAY = """
import korvane, sys
p, k = korvane.PWMManager(), korvane.Korvane()
p.setup_pwm_channel(0)
p.setup_pwm_channel(1)
p.start_pwm_channel(1)
with open(sys.argv[1] + "/unexport", "w") as f:  # channel 0 taken away
    f.write(sys.argv[2])
for call in ("p.cleanup()", "p.get_frequency(0)", "p.get_frequency(1)", "k.add_output_pin(18)",
             "k.add_output_pin(19)"):
    try:
        r = eval(call)
        print(call, "->", r)
    except BaseException as e:
        print(call, type(e).__name__, e)
"""


def test_cleanup_drops_a_channel_taken_away(board):
    # channels go in number order: the one that is gone does not stop the other's reset
    r = subprocess.run([sys.executable, "-c", CLEANUP_DROPS_A_CHANNEL_TAKEN_AWAY, board.pwm_chip_path,
                        str(kernel_channel(board, 0))], capture_output=True, text=True, timeout=60)
    assert r.stdout.splitlines() == [
        "p.cleanup() -> None",
        f"p.get_frequency(0) ValueError {NOT_INIT}",
        f"p.get_frequency(1) ValueError {NOT_INIT}",
        "k.add_output_pin(18) -> None",
        "k.add_output_pin(19) -> None",
    ], r.stderr
    s = state(board, 1)
    assert not s["exported"] and s["hw"]["enabled"] == 0


# ---------------------------------------------------------------- set-up under faults
def _build_shim():
    return build_program("tool_shim.so", "gcc", [os.path.join(ROOT, "tests", "periph", "tool_shim.c")],
                         ["-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror"])


# Built on the host while the tests are collected (a compiler in the VM takes minutes).
_SHIM = _build_shim() if shutil.which("gcc") and not os.environ.get("KORVANE_RIG_VM") else None


@pytest.fixture(scope="session")
def shimmed():
    """run(code, modes, *args): runs `code` in a Python with tests/periph/tool_shim.c
    preloaded, doing `modes` (KV_SHIM); its CompletedProcess."""
    if not (_SHIM or shutil.which("gcc")):
        pytest.skip("no C compiler on this machine to build the shim")
    shim = _SHIM or _build_shim()

    def run(code, modes, *args, timeout=60):
        env = dict(os.environ, KV_SHIM=modes)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), shim]))
        return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                              env=env, timeout=timeout)
    return run


def _stopped_tools():
    """Processes of the pin tool (run from its in-memory file) that are still there."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if "memfd:pinctrl" in os.readlink(f"/proc/{pid}/exe"):
                found.append(pid)
        except OSError:
            pass
    return found


HELD_TOOL = """
import korvane, os, signal, sys, threading, time
p = korvane.PWMManager()
beats = [time.monotonic()]
def heartbeat():
    while True:
        beats.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=heartbeat, daemon=True).start()
handled = []
signal.signal(signal.SIGALRM, lambda *a: handled.append(time.monotonic()))
how = sys.argv[1]
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 1.0)
if how == "ctrl-c":  # as a terminal's Ctrl-C: SIGINT to the process, from elsewhere
    threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    p.setup_pwm_channel(0)
    print("set up")
except BaseException as e:
    print(type(e).__name__, e)
end = time.monotonic()
gaps = [b - a for a, b in zip(beats, beats[1:]) if a >= start and b <= end]
print("handler %.3f" % (handled[0] - start - 1.0) if handled else "handler none")
print("longest gap %.3f over %d beats, %.1f s" % (max(gaps, default=99), len(gaps), end - start))
kids = []
for t in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{t}/children") as f:
        kids += f.read().split()
print("children", kids)
"""


@pytest.mark.timeout(240)
@pytest.mark.parametrize("how, ended", [
    ("held", "InternalError Failed to set pin: pinctrl did not finish within 5 s and was killed"),
    ("ctrl-c", "KeyboardInterrupt "),
])
def test_a_stalled_tool_stalls_nothing_else(board, shimmed, how, ended):
    """The tool stops itself as it starts: other threads and signal handlers run on, the
    set-up ends (after its time limit, or at Ctrl-C) with the tool and its starter gone
    and the pin and the channel as they were."""
    pin = board.pin_function(18)

    def attempt():
        r = shimmed(HELD_TOOL, "stop-tool", how)
        lines = r.stdout.splitlines()
        assert lines[:1] == [ended], r.stdout + r.stderr
        handler = float(lines[1].split()[1])
        gap = float(lines[2].split()[2])
        # (a stall of the others lasts as long as the set-up: seconds)
        assert 0 <= handler < 0.1 and gap < 0.5, r.stdout
        assert lines[3] == "children []", r.stdout
    best_of(3, attempt)
    assert board.pin_function(18) == pin and not state(board, 0)["exported"]
    assert _stopped_tools() == []


SETUPS_LEAVE_NOTHING = """
import korvane, os
p = korvane.PWMManager()
def children():
    kids = []
    for t in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{t}/children") as f:
            kids += f.read().split()
    return kids
def mappings():
    with open("/proc/self/maps") as f:
        return len(f.readlines())
try:
    p.setup_pwm_channel(0)
    p.reset_pwm_channel(0)
    before = mappings()
    for _ in range(3):
        p.setup_pwm_channel(0)
        p.reset_pwm_channel(0)
    print("ok", children(), mappings() - before)
except BaseException as e:
    print(type(e).__name__, e, children())
"""


@pytest.mark.parametrize("modes", ["no-pidfd", "no-waitid-pidfd", "no-pidfd,no-waitid-pidfd"])
def test_setup_without_pidfd_waits(board, shimmed, modes):
    """A kernel without CLONE_PIDFD (before 5.2), or whose waitid takes no pidfd (5.2,
    5.3, a seccomp profile): the starter is waited for by its pid, and always reaped."""
    r = shimmed(SETUPS_LEAVE_NOTHING, modes)
    assert r.stdout.splitlines() == ["ok [] 0"], r.stdout + r.stderr


REFUSED_EXPORT = """
import korvane
p = korvane.PWMManager()
for channel in (0, 0, 1):
    try:
        p.setup_pwm_channel(channel)
        print("set up")
    except BaseException as e:
        print(type(e).__name__, e)
"""


def test_refused_export_leaves_the_pin_as_it_was(board, shimmed):
    """The channel is exported and programmed before the pin is routed: a refused export
    (a user in group gpio without the udev rule for PWM channels) leaves the pin's
    function and pull as they were, for what is wired to it."""
    pins = board.pin_function(18), board.pin_function(19)
    assert routed(board) not in pins
    r = shimmed(REFUSED_EXPORT, "refuse-export")
    export = f"{board.pwm_chip_path}/export"
    assert r.stdout.splitlines() == [
        f"RuntimeError write {kernel_channel(board, 0)} to {export}: Permission denied",
        f"RuntimeError write {kernel_channel(board, 0)} to {export}: Permission denied",
        f"RuntimeError write {kernel_channel(board, 1)} to {export}: Permission denied",
    ], r.stderr
    assert (board.pin_function(18), board.pin_function(19)) == pins


def test_channel_exported_elsewhere_is_left_exported(board, pwm):
    """A stopped channel that another program exported is taken over, and given back
    as it was found: exported, disabled."""
    _write(f"{board.pwm_chip_path}/export", kernel_channel(board, 0))
    pwm.setup_pwm_channel(0, frequency_hz=1000)
    pwm.start_pwm_channel(0)
    pwm.reset_pwm_channel(0)
    s = state(board, 0)
    assert (s["exported"], s["enable"], s["hw"]["enabled"]) == (True, 0, 0)
    pwm.setup_pwm_channel(1)  # one we exported goes again
    pwm.cleanup()
    assert not state(board, 1)["exported"] and state(board, 0)["exported"]
