"""reset_pin and cleanup on the simulated board: pins given back with their callbacks,
outputs and software PWM stopped first."""
import ctypes
import fcntl
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from korvane import InternPullResistorState as Pull
from korvane import LogicLevel, PinState, TriggerEdge
from helpers import NOT_INPUT, NOT_OUTPUT, assert_prompt_exit, best_of, eventually, raises_value
from rig import gpio_uapi

IN, OUT, PWM = 17, 25, 24


def levels(events, line):
    return [e.value for e in events if e.line == line]


def changes_after(events, line, t):
    """Levels set on `line` after monotonic time `t` that differ from the one before."""
    out, last = [], None
    for e in events:
        if e.line == line:
            if e.t > t and last is not None and e.value != last:
                out.append(e.value)
            last = e.value
    return out


def test_reset_of_a_pin_never_set_up(board, k):
    assert k.reset_pin(IN) is None
    assert k.reset_pin(board.num_lines + 2) is None  # not even on the chip


def test_reset_input_ends_its_dispatch(board, k):
    k.add_input_pin(IN, Pull.PULLDOWN)
    entered = threading.Event()
    calls = []

    def slow_callback():
        entered.set()
        time.sleep(0.3)
        calls.append(time.monotonic())

    k.assign_callback(IN, slow_callback, TriggerEdge.BOTH, 0)
    for level in (1, 0, 1):  # the first edge's call is running while the others wait
        board.pull(IN, level)
    assert entered.wait(5)
    assert k.reset_pin(IN) is None
    reset = time.monotonic()
    time.sleep(0.6)
    assert len(calls) == 1 and calls[0] <= reset  # the waiting edges are dropped
    assert not board.line_info(IN).used
    with raises_value(NOT_INPUT):
        k.get_pin(IN)

    k.add_output_pin(IN, PinState.HIGH)  # free again at once
    assert board.value(IN) == 1
    k.reset_pin(IN)
    # An input again: its first callback arms detection anew.
    k.add_input_pin(IN, Pull.PULLDOWN)
    again = []
    k.assign_callback(IN, lambda: again.append(1), TriggerEdge.RISING, 0)
    board.pull(IN, 1)
    assert eventually(lambda: again == [1])


@pytest.mark.parametrize("give_back", [lambda k: k.reset_pin(IN), lambda k: k.cleanup()], ids=["reset_pin", "cleanup"])
def test_a_callback_assigned_during_the_reset_does_not_stay(board, k, give_back):
    k.add_input_pin(IN, Pull.PULLDOWN)
    entered = threading.Event()

    def once():  # a one-shot handler that registers itself again
        entered.set()
        time.sleep(0.8)  # the reset waits for this call meanwhile
        k.assign_callback(IN, once, TriggerEdge.RISING, 0)

    k.assign_callback(IN, once, TriggerEdge.RISING, 0)
    board.pull(IN, 1)
    assert entered.wait(5)
    give_back(k)
    board.pull(IN, 0)
    # Set up anew, the pin's first callback arms its detection.
    k.add_input_pin(IN, Pull.PULLDOWN)
    calls = []
    k.assign_callback(IN, lambda: calls.append(1), TriggerEdge.RISING, 0)
    board.pull(IN, 1)
    assert eventually(lambda: calls == [1])


class LineInfoChanged(ctypes.Structure):
    _fields_ = [("info", gpio_uapi.LineInfoStruct), ("timestamp_ns", ctypes.c_uint64),
                ("event_type", ctypes.c_uint32), ("padding", ctypes.c_uint32 * 5)]


WATCH_LINEINFO = gpio_uapi._iowr(0x06, ctypes.sizeof(gpio_uapi.LineInfoStruct))
RELEASED, CONFIG = 2, 3


def configs_until_release(board, line, action):
    """Runs `action` while the kernel reports each change of `line`: the (flags, debounce µs)
    the line had from the start of the watch up to its release."""
    fd = os.open(board.chip_path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        info = gpio_uapi.LineInfoStruct()
        info.offset = line
        fcntl.ioctl(fd, WATCH_LINEINFO, info)
        action()
        seen, released = [info], False
        while not released:
            ev = LineInfoChanged.from_buffer_copy(os.read(fd, ctypes.sizeof(LineInfoChanged)))
            released = ev.event_type == RELEASED
            if ev.event_type == CONFIG:
                seen.append(ev.info)
    finally:
        os.close(fd)
    out = []
    for i in seen:
        debounce = [a.value for a in i.attrs[:i.num_attrs] if a.id == gpio_uapi.ATTR_DEBOUNCE]
        out.append((i.flags, debounce[0] if debounce else 0))
    return out


@pytest.mark.parametrize("pull,flag", [(Pull.PULLUP, gpio_uapi.BIAS_PULL_UP),
                                       (Pull.PULLDOWN, gpio_uapi.BIAS_PULL_DOWN)])
@pytest.mark.parametrize("give_back", [lambda k: k.reset_pin(IN), lambda k: k.cleanup()], ids=["reset_pin", "cleanup"])
def test_a_released_input_has_its_pull_and_detection_off(board, k, pull, flag, give_back):
    k.add_input_pin(IN, pull)
    k.assign_callback(IN, print, debounce_time_ms=500)
    configs = configs_until_release(board, IN, lambda: give_back(k))
    assert configs[0][0] & flag  # as claimed
    flags, debounce = configs[-1]  # the last configuration before the release
    edges = gpio_uapi.EDGE_RISING | gpio_uapi.EDGE_FALLING
    assert (flags & (edges | flag), flags & gpio_uapi.BIAS_DISABLED, debounce) == (0, gpio_uapi.BIAS_DISABLED, 0)


# logic level, physical level of logical HIGH and of logical LOW
OUTPUT_LEVELS = [(LogicLevel.HIGH, 1, 0), (LogicLevel.LOW, 0, 1)]


@pytest.mark.parametrize("level,high,low", OUTPUT_LEVELS)
def test_reset_output_drives_logical_low_then_frees(board, k, level, high, low):
    k.add_output_pin(OUT, PinState.HIGH, level)
    assert board.value(OUT) == high
    with board.trace() as events:
        assert k.reset_pin(OUT) is None
    assert levels(events, OUT)[-1:] == [low]  # the last level set before release
    assert not board.line_info(OUT).used
    with raises_value(NOT_OUTPUT):
        k.set_output_pin(OUT, PinState.HIGH)
    k.add_input_pin(OUT)


@pytest.mark.parametrize("level,high,low", OUTPUT_LEVELS)
def test_reset_soft_pwm_stops_it_at_the_inactive_level(board, k, level, high, low):
    k.setup_pwm(PWM, frequency_hz=50, duty_cycle=50, logic_level=level)
    k.start_pwm(PWM)
    time.sleep(0.1)
    with board.trace() as events:
        time.sleep(0.1)
        assert k.reset_pin(PWM) is None
        reset = time.monotonic()
        time.sleep(0.2)
    assert len(set(levels(events, PWM))) == 2  # it ran up to the reset
    assert levels(events, PWM)[-1] == low
    assert changes_after(events, PWM, reset) == []
    assert not board.line_info(PWM).used
    with raises_value(NOT_OUTPUT):
        k.start_pwm(PWM)
    # Settings and claim are gone: a new setup starts from scratch.
    k.setup_pwm(PWM)


def test_cleanup_resets_inputs_before_outputs(board, k):
    k.add_output_pin(OUT, PinState.HIGH)
    k.add_input_pin(IN, Pull.PULLDOWN)
    entered = threading.Event()
    seen = []

    def slow_callback():
        entered.set()
        time.sleep(0.5)  # cleanup starts meanwhile, and must wait for this dispatch
        seen.append(board.value(OUT))

    k.assign_callback(IN, slow_callback, TriggerEdge.RISING, 0)
    board.pull(IN, 1)
    assert entered.wait(5)
    with board.trace() as events:
        assert k.cleanup() is None
    assert seen == [1]  # the output was still high when the input's dispatch ended
    assert levels(events, OUT) == [0]


def test_cleanup_gives_back_every_pin(board, k):
    k.add_input_pin(IN, Pull.PULLDOWN)
    k.assign_callback(IN, print, TriggerEdge.BOTH, 0)
    k.add_input_pin(22)
    k.add_output_pin(OUT, PinState.HIGH)
    k.setup_pwm(PWM, frequency_hz=50, duty_cycle=50)
    k.start_pwm(PWM)
    k.setup_pwm(23)  # never started
    with board.trace() as events:
        assert k.cleanup() is None
        done = time.monotonic()
        time.sleep(0.2)
    assert levels(events, OUT)[-1] == 0
    assert levels(events, PWM)[-1] == 0 and changes_after(events, PWM, done) == []
    assert board.lines_in_use() == board.SPI_CE  # the SPI bus's chip selects stay the kernel's

    for pin in (IN, 22):
        with raises_value(NOT_INPUT):
            k.get_pin(pin)
    for pin in (OUT, PWM, 23):
        with raises_value(NOT_OUTPUT):
            k.set_output_pin(pin, PinState.HIGH)
        with raises_value(NOT_OUTPUT):
            k.start_pwm(pin)
    assert k.cleanup() is None  # nothing left

    # Every pin can be claimed again, in any role.
    k.add_output_pin(IN)
    k.setup_pwm(22)
    k.add_input_pin(OUT)
    k.add_input_pin(PWM)
    k.setup_pwm(23)


def test_exit_with_soft_pwm_running(board):
    code = textwrap.dedent(f"""
        import sys, time, korvane
        k = korvane.Korvane()
        k.setup_pwm({PWM}, frequency_hz=50, duty_cycle=50)
        k.start_pwm({PWM})
        time.sleep(0.1)
        print("running", flush=True)
        sys.exit(3)
    """)

    def run():
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "running"
            left = time.monotonic()
            status = child.wait(timeout=20)
            ended = time.monotonic()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert status == 3
        assert not board.line_info(PWM).used  # the kernel released the line with the process
        assert_prompt_exit(left, ended)

    best_of(3, run)


# The GPIO chip goes away (a driver reload, an overlay applied at run time) while the
# program holds pins, has a callback armed and waits for an edge, and comes back.
CHIP_GOES = """
import sys, threading, time, korvane
from korvane import InternPullResistorState as Pull
k, p = korvane.Korvane(), korvane.PWMManager()
def run(*calls):
    for call in calls:
        try:
            print(call, "->", eval(call), flush=True)
        except BaseException as e:
            print(call, type(e).__name__, e, flush=True)
def step(name):  # tells the test, waits for it to go on
    print(name, flush=True)
    sys.stdin.readline()
k.add_input_pin(17, Pull.PULLDOWN)
k.assign_callback(17, print, args=("edge",), debounce_time_ms=0)
k.add_output_pin(25)
k.add_input_pin(27, Pull.PULLDOWN)
waited = []
def wait():
    try:
        waited.append(k.wait_for_edge(27, timeout_ms=60000))
    except BaseException as e:
        waited.append(type(e).__name__)
waiter = threading.Thread(target=wait, daemon=True)
waiter.start()
time.sleep(0.5)
step("holding")
waiter.join(30)
print("wait ended", not waiter.is_alive(), flush=True)
run("k.add_output_pin(5)")
step("gone")
run("k.add_output_pin(5)", "k.set_output_pin(5, korvane.PinState.HIGH)", "k.cleanup()",
    "k.add_input_pin(17, Pull.PULLDOWN)", "k.assign_callback(17, print, args=('edge',), debounce_time_ms=0)",
    "p.setup_pwm_channel(0)")
step("back")
run("k.cleanup()", "p.cleanup()")
"""


@pytest.mark.timeout(180)
def test_a_chip_that_goes_away_and_comes_back(board):
    proc = subprocess.Popen([sys.executable, "-c", CHIP_GOES], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []

    def until(mark):
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == mark:
                return
        raise AssertionError(f"ended before {mark!r}: {lines} {proc.stderr.read()}")

    def go_on():
        proc.stdin.write("\n")
        proc.stdin.flush()

    try:
        until("holding")
        with board.chip_removed():
            go_on()
            until("gone")
            gone_lines = len(lines)
        assert board.line_info(25).used is False  # the old requests died with the chip
        go_on()
        until("back")
        assert board.line_info(17).used  # claimed anew, from the chip that came back
        assert board.pin_function(18) == ("a3" if board.profile == "pi5" else "a5", "pd")
        board.pull(17, 1)
        time.sleep(0.5)
        go_on()
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
        board.restore_chip()
    lines += out.splitlines()
    assert proc.returncode == 0, (lines, err)
    assert "wait ended True" in lines
    assert lines[gone_lines - 2].startswith("k.add_output_pin(5) RuntimeError")  # no chip to claim from
    assert lines[gone_lines:] == [
        "k.add_output_pin(5) -> None",
        "k.set_output_pin(5, korvane.PinState.HIGH) -> None",
        "k.cleanup() -> None",  # the lines of the chip that went are dropped
        "k.add_input_pin(17, Pull.PULLDOWN) -> None",
        "k.assign_callback(17, print, args=('edge',), debounce_time_ms=0) -> None",
        "p.setup_pwm_channel(0) -> None",
        "back",
        "edge",
        "k.cleanup() -> None",
        "p.cleanup() -> None",
    ], err
    assert not board.line_info(17).used and not board.line_info(5).used
