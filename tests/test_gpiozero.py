"""gpiozero's devices on the korvane pin factory (korvane_gpiozero), on the simulated
boards: what the kernel's lines and PWM channels do when LEDs, buttons and servos are
driven through gpiozero, and which gpiozero exceptions the factory raises."""
import contextlib
import importlib.metadata
import os
import platform
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import korvane
from gpiozero import LED, PWMLED, Button, DistanceSensor, InputDevice, Servo
from gpiozero.exc import (
    DeviceClosed,
    GPIOPinInUse,
    PinFixedPull,
    PinInvalidBounce,
    PinInvalidEdges,
    PinInvalidFunction,
    PinInvalidPull,
    PinInvalidState,
    PinPWMFixedValue,
    PinSetInput,
    PWMSoftwareFallback,
)
from gpiozero.pins.local import LocalPiFactory
from gpiozero.pins.pi import PiBoardInfo
from korvane_gpiozero import KorvaneFactory, PinInvalidFrequency, PinReleased

from helpers import Wave, assert_prompt_exit, best_of, eventually, record, run_or_report
from rig import gpio_uapi



def gpiozero_tool(name, *args, env):
    """Runs gpiozero's command-line tool `name` (pinout, pintest) as its script does."""
    code = f"import sys; from gpiozerocli.{name} import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                          timeout=120)


def korvane_lines(board):
    return sorted(line for line, consumer in board.lines_in_use().items() if consumer == "korvane")


def closed(f):
    f.close()
    # A failed test's devices live on in its traceback, and gpiozero's reservations of
    # their pins (shared by the local factories) would refuse the pins to the next tests.
    LocalPiFactory._reservations.clear()
    korvane.PWMManager().cleanup()
    korvane.Korvane().cleanup()


TRACEFS = "/sys/kernel/tracing"
EDGE_PROBE = "korvane_test/edge"


def _tracefs(path, text):
    fd = os.open(f"{TRACEFS}/{path}", os.O_WRONLY | (os.O_APPEND if path.endswith("_events") else 0))
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


@contextlib.contextmanager
def edge_stamps(board):
    """``with edge_stamps(board) as stamps:`` ... after the block, ``stamps`` holds
    (line, kernel time stamp in ns, rising) of every edge event the kernel queued for a
    line request meanwhile, in order: a probe on gpiolib's linereq_put_event, which
    reads the event's own timestamp_ns, id and offset (struct gpio_v2_line_event)."""
    stamps = []
    _tracefs("kprobe_events",
             f"p:{EDGE_PROBE} linereq_put_event ts=+0($arg2):u64 id=+8($arg2):u32 offset=+12($arg2):u32\n")
    try:
        with open(f"{TRACEFS}/trace", "w"):
            pass  # truncating clears the buffer
        _tracefs("tracing_on", "1")
        _tracefs(f"events/{EDGE_PROBE}/enable", "1")
        try:
            yield stamps
        finally:
            _tracefs(f"events/{EDGE_PROBE}/enable", "0")
        with open(f"{TRACEFS}/trace") as f:
            text = f.read()
    finally:
        _tracefs("kprobe_events", f"-:{EDGE_PROBE}\n")
    m = re.search(r"entries-in-buffer/entries-written: (\d+)/(\d+)", text)
    assert m and m.group(1) == m.group(2), "the trace lost events"
    for ts, ev_id, offset in re.findall(r" edge: \([^)]*\) ts=(\d+) id=(\d+) offset=(\d+)", text):
        stamps.append((int(offset), int(ts), int(ev_id) == 1))


@pytest.fixture
def factory(board):
    f = KorvaneFactory()
    yield f
    closed(f)


# The PWM block's clock: 50 MHz on the RP1, 10 MHz on the BCM2711 (its driver's unit)
TICK_NS = {"pi5": 20, "pi4": 100}


def pwm_channel(board, gpio=18):
    """The kernel's channel of GPIO 18/19: 2 and 3 on the RP1, 0 and 1 on the BCM2711."""
    return (gpio - 18) + (2 if board.profile == "pi5" else 0)


@contextlib.contextmanager
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@contextlib.contextmanager
def fallbacks():
    """``with fallbacks() as seen:`` the PWMSoftwareFallback warnings given in the block."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        seen = []
        yield seen
    seen.extend(str(w.message) for w in caught if issubclass(w.category, PWMSoftwareFallback))
    others = [w for w in caught if not issubclass(w.category, PWMSoftwareFallback)]
    assert not others, [str(w.message) for w in others]


@pytest.fixture
def no_pwm_overlay(board):
    """The board as it is without ``dtoverlay=pwm-2chan``: the PWM block of GPIO 18/19
    has no chip."""
    driver = "/sys/bus/platform/drivers/pwm-sim"
    with open(f"{driver}/unbind", "w") as f:
        f.write(board.pwm_device)
    try:
        yield
    finally:
        with open(f"{driver}/bind", "w") as f:
            f.write(board.pwm_device)


def test_entry_point_is_installed():
    (ep,) = [ep for ep in importlib.metadata.entry_points(group="gpiozero_pin_factories") if ep.name == "korvane"]
    assert ep.load() is KorvaneFactory


@pytest.mark.timeout(240)
def test_found_by_name_with_the_board_and_pin_names(board):
    code = (
        "from gpiozero import Device\n"
        "Device.ensure_pin_factory()\n"
        "f = Device.pin_factory\n"
        "print(type(f).__name__, f.board_info.revision, f.board_info.model)\n"
        "print(len({id(f.pin(n)) for n in ('GPIO17', 'BOARD11', 'J8:11', 17, 'BCM17')}), f.pin(17).info.name)\n"
    )
    env = dict(os.environ, GPIOZERO_PIN_FACTORY="korvane")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    model = {"pi5": "5B", "pi4": "4B"}[board.profile]
    assert r.stdout.split("\n")[:2] == [f"KorvaneFactory {board.revision} {model}", "1 GPIO17"], r.stdout
    # gpiozero's pinout tool draws the board through the factory
    r = gpiozero_tool("pinout", "--monochrome", env=env)
    assert r.returncode == 0, r.stderr
    assert f"Raspberry Pi {model}" in r.stdout and "GPIO17" in r.stdout


@pytest.mark.parametrize("active_high", [True, False])
def test_led(board, factory, active_high):
    on, off = (1, 0) if active_high else (0, 1)
    led = LED(25, active_high=active_high, pin_factory=factory)
    assert board.value(25) == off
    led.on()
    assert (board.value(25), led.is_lit) == (on, True)
    led.toggle()
    assert (board.value(25), led.is_lit) == (off, False)
    led.blink(on_time=0.05, off_time=0.05, n=2, background=False)
    assert board.value(25) == off
    led.close()
    assert korvane_lines(board) == []


@pytest.mark.parametrize("pull_up", [True, False])
def test_button(board, factory, pull_up):
    pressed, released = (0, 1) if pull_up else (1, 0)
    button = Button(17, pull_up=pull_up, hold_time=0.3, pin_factory=factory)
    assert board.pulled(17) == released  # the claim's bias
    seen = []
    held_at = []
    button.when_pressed = lambda: seen.append("pressed")
    button.when_released = lambda: seen.append("released")
    button.when_held = lambda: held_at.append(time.monotonic())
    assert not button.is_pressed
    t0 = time.monotonic()
    threading.Timer(0.1, board.pull, (17, pressed)).start()
    assert button.wait_for_press(timeout=10)
    assert button.is_pressed
    assert eventually(lambda: held_at and button.is_held, timeout=10)
    assert held_at[0] - t0 >= 0.1 + 0.3
    board.pull(17, released)
    assert button.wait_for_release(timeout=10)
    assert eventually(lambda: seen == ["pressed", "released"]), seen
    assert not button.is_pressed


@pytest.mark.parametrize("edges, states", [
    ("both", [1, 0]),
    ("rising", [1]),
    ("falling", [0]),
    ("none", []),
])
def test_when_changed_edges_ticks_and_states(board, factory, edges, states):
    pin = factory.pin(22)
    pin.input_with_pull("down")
    pin.edges = edges
    calls = []

    def changed(ticks, state):
        calls.append((ticks, state))

    pin.when_changed = changed
    t0 = factory.ticks()
    board.pull(22, 1)
    time.sleep(0.05)
    board.pull(22, 0)
    assert eventually(lambda: len(calls) >= len(states))
    time.sleep(0.2)  # and no more calls than those
    t1 = factory.ticks()
    assert [s for _, s in calls] == states
    # monotonic seconds, read when the callback ran: a busy host may run the two calls
    # closer together than the edges were, so what is sure is that each read the clock
    # anew, in order
    for ticks, _ in calls:
        assert t0 <= ticks <= t1
    assert [factory.ticks_diff(b, a) > 0 for (a, _), (b, _) in zip(calls, calls[1:])] == [True] * (len(calls) - 1)


def test_when_changed_ticks_are_the_kernels_stamps(board, factory):
    """The ticks are the kernel's own time stamps of the edges, on the clock of
    ticks(), whatever the callback thread's delays."""
    pin = factory.pin(22)
    pin.input_with_pull("down")
    calls = []

    def changed(ticks, state):
        time.sleep(0.03)  # a slow callback: the next edge waits for its thread
        calls.append((ticks, state))

    pin.when_changed = changed
    levels = [1, 0, 1, 0]
    t0 = factory.ticks()
    with edge_stamps(board) as stamps:
        for level in levels:
            board.pull(22, level)
            time.sleep(0.01)
        assert eventually(lambda: len(calls) == len(levels)), calls
    t1 = factory.ticks()
    kernel = [(ns, rising) for line, ns, rising in stamps if line == 22]
    assert [bool(s) for _, s in calls] == [r for _, r in kernel] == [bool(v) for v in levels]
    for (ticks, _), (ns, _) in zip(calls, kernel):
        assert abs(ticks * 1e9 - ns) < 1000, (calls, kernel)
        assert t0 < ticks < t1


def test_bounce_is_the_kernels_debounce(board, factory):
    pin = factory.pin(22)
    pin.input_with_pull("down")
    states = []
    changed = pin.when_changed = lambda ticks, state: states.append(state)  # gpiozero keeps a weak reference
    pin.bounce = 0.3  # armed already: the callback is armed again with the debounce
    assert pin.bounce == 0.3
    for level in (1, 0, 1, 0, 1):  # a bouncing contact, steady high at the end
        board.pull(22, level)
    assert eventually(lambda: states), states  # 0.3 s after the last edge, or later on a busy host
    time.sleep(0.1)
    assert states == [1]
    pin.bounce = None  # armed again: the claim's bias meets the board's pull, which is then low
    board.pull(22, 0)
    time.sleep(0.1)
    states.clear()
    for level in (1, 0):  # apart: two edges closer than the callback thread's wake-up may read as one
        board.pull(22, level)
        time.sleep(0.05)
    assert eventually(lambda: states == [1, 0]), states
    del changed


def test_pull_change_claims_the_line_again_and_keeps_callbacks(board, factory):
    pin = factory.pin(22)
    pin.function = "input"
    states = []
    changed = pin.when_changed = lambda ticks, state: states.append(state)  # gpiozero keeps a weak reference
    for pull, level in (("up", 1), ("down", 0), ("up", 1)):
        pin.pull = pull
        assert (pin.pull, board.pulled(22), pin.state) == (pull, level, level)
    assert korvane_lines(board) == [22]
    board.pull(22, 0)  # from outside: the callback is still there
    assert eventually(lambda: states[-1:] == [0]), states
    pin.pull = "floating"
    assert pin.pull == "floating"
    del changed


def test_pwmled_frequency(board, factory):
    led = PWMLED(12, frequency=50, pin_factory=factory)
    led.value = 0.25
    # The waveform the generator wrote (the kernel's trace of the sets), judged by
    # its period and the time high it was scheduled at (Wave.check): a busy host
    # makes single edges late, not the schedule.
    best_of(3, lambda: record(board, 12, 1.0).check(0.02, 0.25))
    led.frequency = 100  # the duty cycle stays
    best_of(3, lambda: record(board, 12, 1.0).check(0.01, 0.25))
    assert (led.value, led.pin.frequency) == (0.25, 100)
    led.close()
    assert korvane_lines(board) == []


@pytest.mark.parametrize("value", [0.0, 0.25, 0.75, 1.0])
def test_pwmled_duty_through_a_wire(board, factory, value):
    board.wire(22, 27)
    led = PWMLED(22, frequency=100, pin_factory=factory)
    sensor = InputDevice(27, pull_up=False, pin_factory=factory)
    led.value = value

    def attempt():
        # The input's samples against what the output line did meanwhile (the
        # kernel's trace of its sets, same clock): a busy host that makes the
        # generator's edges late moves both alike. The schedule itself is judged by
        # Wave.check.
        samples = []
        initial = board.value(22)
        with board.trace() as events:
            start = time.monotonic()
            end = start + 1.0
            while time.monotonic() < end:  # not in step with the 10 ms period
                samples.append(sensor.value)
                time.sleep(0.0003)
            end = time.monotonic()
        assert len(samples) > 100
        duty = sum(samples) / len(samples)
        if value in (0.0, 1.0):
            assert duty == value
            return
        wave = Wave(events, 22, initial)
        assert abs(duty - wave.share_high(start, end)) < 0.08, (duty, wave)
        wave.check(0.01, value)

    best_of(3, attempt)


SR04 = """
import sys, time
sys.path.insert(0, sys.argv[1])
import gpio_uapi as g
chip = g.Chip(sys.argv[2])
trigger = chip.request(27, g.INPUT | g.EDGE_RISING, event_buffer_size=64, consumer="sr04")
echo = chip.request(24, g.OUTPUT, output=0, consumer="sr04")
print("ready", flush=True)
while True:
    if trigger.wait_event(1.0):
        echo.set(1)
        time.sleep(float(sys.argv[3]))
        echo.set(0)
"""


@pytest.mark.skipif(os.environ.get("KORVANE_SANITIZE") == "thread",
                    reason="the thread sanitizer's build wakes callbacks too late for the bound")
def test_distance_sensor_through_wires(board, factory):
    """An HC-SR04 of the test's own, another program: the trigger (GPIO 22) is wired to
    GPIO 27, where it waits for the trigger's pulse; it answers on GPIO 24, wired to the
    echo pin (GPIO 23), with a pulse of about 3 ms (0.5 m there and back; a sleep, longer
    under emulation). Each reading is judged against the kernel's trace of its pulse."""
    board.wire(22, 27)
    board.wire(24, 23)
    sr04 = subprocess.Popen([sys.executable, "-c", SR04, board.rig_dir, board.chip_path, str(2 * 0.5 / 343.26)],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert sr04.stdout.readline() == "ready\n"
        sensor = DistanceSensor(echo=23, trigger=22, max_distance=5, pin_factory=factory)
        readings = []  # (the moment it returned, its distance in m)
        read = sensor._read  # what the sensor's thread calls for each reading

        def recorded():
            value = read()
            readings.append((time.monotonic(), value))
            return value

        sensor._read = recorded

        def attempt():
            with board.trace() as events:
                readings.clear()
                time.sleep(1.5)
            ev = [e for e in events if e.line == 24]
            pulses = [(a.t, b.t) for a, b in zip(ev, ev[1:]) if a.value and not b.value]
            errors = []
            for returned, value in readings:
                done = [p for p in pulses if p[1] <= returned]
                if value is None or not done or done[-1][0] < events[0].t:
                    continue
                rise, fall = done[-1]
                errors.append(abs(value * 5 - (fall - rise) * 343.26 / 2))
            errors.sort()
            assert len(errors) >= 5, readings
            # the error is the difference of the two edges' callback wake-ups (1 cm per
            # 58 us): milliseconds now and then on the emulated board, and in most readings
            # on a busy host; a quarter of them within 25 cm, where wrong edges or units
            # would put every one of them out
            assert errors[len(errors) // 4] < 0.25, errors

        best_of(3, attempt)
        sensor.close()
    finally:
        sr04.kill()
        sr04.wait()


@pytest.mark.parametrize("value, pulse_ns", [(0, 1_500_000), (-1, 1_000_000), (1, 2_000_000),
                                             (0.37, 1_685_000), (-0.61, 1_195_000)])
def test_servo_holds_its_pulse_on_the_pwm_block(board, factory, value, pulse_ns):
    """The default factory's Servo(18): the PWM block's pulse, as the chip was told it, to a
    tick of its clock, and not touched again while it holds; no fallback warning."""
    channel, tick = pwm_channel(board), TICK_NS[board.profile]
    with no_warnings():
        servo = Servo(18, pin_factory=factory)  # 20 ms frames, 1 to 2 ms pulses, centred
        servo.value = value
    hw = board.pwm_state(channel)["hw"]
    assert (hw["period"], hw["enabled"]) == (20_000_000, 1), hw
    assert abs(hw["duty_cycle"] - pulse_ns) <= tick, (hw, pulse_ns)
    time.sleep(0.5)
    assert board.pwm_state(channel)["hw"] == hw  # held: not applied again meanwhile
    assert 18 not in korvane_lines(board)  # the PWM block has the pin, not the GPIO side
    servo.detach()
    assert not board.pwm_state(channel)["exported"]
    assert (korvane_lines(board), board.value(18)) == ([18], 0)  # a plain output again, low
    servo.close()
    assert korvane_lines(board) == []


def test_gpio18_as_output_pwm_and_output_again(board, factory):
    """One program's uses of GPIO 18 one after the other: the line and the channel pass
    it back and forth, and the duty cycle survives a change of frequency."""
    channel, tick = pwm_channel(board), TICK_NS[board.profile]
    with no_warnings():
        led = LED(18, pin_factory=factory)
        led.on()
        assert (korvane_lines(board), board.value(18)) == ([18], 1)
        led.close()
        pwmled = PWMLED(18, frequency=100, pin_factory=factory)
        pwmled.value = 0.25
        s = board.pwm_state(channel)
        assert (s["period"], s["duty_cycle"], s["enable"], korvane_lines(board)) == (10_000_000, 2_500_000, 1, [])
        pwmled.frequency = 1000
        hw = board.pwm_state(channel)["hw"]
        assert (hw["period"], hw["enabled"], pwmled.value) == (1_000_000, 1, 0.25)
        assert abs(hw["duty_cycle"] - 250_000) <= tick
        pwmled.close()
        assert not board.pwm_state(channel)["exported"] and korvane_lines(board) == []
        # the same pin object: plain output, PWM, plain output
        pin = factory.pin(18)
        pin.output_with_state(1)
        pin.frequency = 50
        pin.state = 0.5
        s = board.pwm_state(channel)
        assert (s["period"], s["duty_cycle"], s["enable"]) == (20_000_000, 10_000_000, 1)
        pin.frequency = None
        assert not board.pwm_state(channel)["exported"]
        assert (korvane_lines(board), board.value(18), pin.state) == ([18], 0, False)
        pin.state = 1
        assert board.value(18) == 1
        pin.close()
    assert korvane_lines(board) == []


@pytest.mark.parametrize("kwargs, env, hardware", [
    ({}, None, True),
    ({}, "1", True),
    ({}, "0", False),
    ({}, "off", False),
    (dict(hardware_pwm=False), None, False),
    (dict(hardware_pwm=True), "0", True),  # the argument wins
])
def test_hardware_pwm_choice(board, monkeypatch, kwargs, env, hardware):
    if env is None:
        monkeypatch.delenv("KORVANE_GPIOZERO_HARDWARE_PWM", raising=False)
    else:
        monkeypatch.setenv("KORVANE_GPIOZERO_HARDWARE_PWM", env)
    f = KorvaneFactory(**kwargs)
    try:
        with no_warnings():
            servo = Servo(18, pin_factory=f)
            servo.max()
        s = board.pwm_state(pwm_channel(board))
        if hardware:
            assert (s["enable"], s["duty_cycle"], korvane_lines(board)) == (1, 2_000_000, [])
        else:
            assert not s["exported"] and korvane_lines(board) == [18]
            best_of(3, lambda: record(board, 18, 1.0).check(0.02, 0.1))
    finally:
        closed(f)


def test_without_the_overlay_software_pwm_and_one_warning(board, factory, no_pwm_overlay):
    with fallbacks() as seen:
        servo = Servo(18, pin_factory=factory)
        servo.max()
        best_of(3, lambda: record(board, 18, 1.0).check(0.02, 0.1))
        servo.close()
        servo = Servo(18, pin_factory=factory)  # the channel is not tried again
        servo.min()
        assert korvane_lines(board) == [18]
        servo.close()
    assert len(seen) == 1, seen
    assert seen[0].startswith("GPIO18: hardware PWM channel 0 cannot be used, so software PWM runs instead")
    assert "dtoverlay=pwm-2chan" in seen[0]
    assert korvane_lines(board) == []


def test_channel_another_program_runs_is_left_alone(board, factory):
    d = f"{board.pwm_chip_path}/pwm{pwm_channel(board)}"
    with open(f"{board.pwm_chip_path}/export", "w") as f:
        f.write(str(pwm_channel(board)))
    for attr, value in (("period", 20_000_000), ("duty_cycle", 1_500_000), ("enable", 1)):
        with open(f"{d}/{attr}", "w") as f:
            f.write(str(value))
    before = board.pwm_state(pwm_channel(board))
    try:
        with no_warnings(), pytest.raises(GPIOPinInUse, match="another program uses it"):
            Servo(18, pin_factory=factory)
        assert board.pwm_state(pwm_channel(board)) == before
        assert korvane_lines(board) == []  # nor the line: it would take the pin from that program
        led = PWMLED(19, pin_factory=factory)  # the other channel serves
        led.value = 0.5
        assert board.pwm_state(pwm_channel(board, 19))["enable"] == 1
    finally:
        with open(f"{d}/enable", "w") as f:
            f.write("0")
        with open(f"{board.pwm_chip_path}/unexport", "w") as f:
            f.write(str(pwm_channel(board)))


def test_close_gives_every_pin_back(board, factory):
    channel = pwm_channel(board)
    led, button = LED(25, pin_factory=factory), Button(17, pin_factory=factory)
    pwmled, servo = PWMLED(12, pin_factory=factory), Servo(18, pin_factory=factory)
    led.on()
    button.when_pressed = print
    pwmled.value = 0.5
    servo.max()
    assert korvane_lines(board) == [12, 17, 25]
    assert board.pwm_state(channel)["enable"] == 1
    factory.close()
    assert korvane_lines(board) == []
    assert not board.pwm_state(channel)["exported"]
    for make in (lambda: LED(5, pin_factory=factory), lambda: factory.pin(6)):
        with pytest.raises(DeviceClosed):  # a closed factory makes no pin
            make()
    with pytest.raises(DeviceClosed):  # a device left open claims nothing again
        led.on()
    assert korvane_lines(board) == []
    gpio = korvane.Korvane()  # korvane's registry has let them go too
    for line in (12, 17, 18, 25):
        gpio.add_output_pin(line)
    gpio.cleanup()


def test_pin_of_another_program_names_its_holder(board, factory):
    board.request([23], consumer="doorbell")
    with pytest.raises(GPIOPinInUse, match='pin 23 is already in use by "doorbell"'):
        LED(23, pin_factory=factory)
    led = LED(24, pin_factory=factory)  # the factory goes on with other pins
    led.on()
    assert board.value(24) == 1


def _input(factory):
    pin = factory.pin(22)
    pin.function = "input"
    return pin


def _output(factory):
    pin = factory.pin(22)
    pin.output_with_state(1)
    return pin


def _pwm(factory):
    pin = _output(factory)
    pin.frequency = 100
    return pin


@pytest.mark.parametrize("make, attr, value, exc", [
    (_input, "function", "alt0", PinInvalidFunction),
    (_input, "pull", "sideways", PinInvalidPull),
    (_input, "state", 1, PinSetInput),
    (_input, "frequency", 100, PinPWMFixedValue),
    (_input, "edges", "sideways", PinInvalidEdges),
    (_input, "bounce", -0.1, PinInvalidBounce),
    (_output, "pull", "up", PinFixedPull),
    (_output, "frequency", -5, PinInvalidFrequency),
    (_pwm, "state", 1.5, PinInvalidState),
])
def test_errors(board, factory, make, attr, value, exc):
    pin = make(factory)
    before = board.value(22)
    with pytest.raises(exc):
        setattr(pin, attr, value)
    assert board.value(22) == before


def test_fixed_pull_of_gpio2(board, factory):
    pin = factory.pin("GPIO2")  # the board's own pull-up resistor: claimed pulled up
    assert (pin.pull, pin.state) == ("up", 1)
    with pytest.raises(PinFixedPull, match="physical pull-up"):
        pin.pull = "down"


@pytest.mark.timeout(240)
def test_pintest_passes_on_every_header_pin(board):
    info = PiBoardInfo.from_revision(int(board.revision, 16))
    # the SPI bus's chip selects are the kernel's, as on a Pi with SPI on: skipped
    spi_ce = sorted(f"GPIO{n}" for n in board.SPI_CE)
    expected = sorted(p.name for h in info.headers.values() for p in h.pins.values()
                      if "gpio" in p.interfaces and p.name not in spi_ce)
    env = dict(os.environ, GPIOZERO_PIN_FACTORY="korvane")
    with board.trace() as events:
        r = gpiozero_tool("pintest", "-y", "-s", ",".join(spi_ce), env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    tested = sorted(line.split("...")[0].removeprefix("Testing ") for line in r.stdout.splitlines()
                    if line.startswith("Testing "))
    assert tested == expected and all(line.endswith("...ok") for line in r.stdout.splitlines()
                                      if line.startswith("Testing ")), r.stdout
    # pintest reads an output back from the factory; the kernel saw each level written
    driven = {(e.line, e.value) for e in events}
    gpios = [int(name[4:]) for name in expected]
    assert [g for g in gpios if not {(g, 0), (g, 1)} <= driven] == []
    assert korvane_lines(board) == []


# What a callback does to its own pin while another thread closes the pin's device.
TOUCH = {
    "function": lambda pin: pin.function,
    "pull": lambda pin: pin.pull,
    "state": lambda pin: pin.state,
    # gpiozero's own, from the callback thread when the device was collected
    "when_changed=None": lambda pin: setattr(pin, "when_changed", None),
}


@pytest.mark.parametrize("touch", TOUCH)
def test_close_during_a_callback_that_touches_the_pin(board, factory, capsys, touch):
    button = Button(22, pull_up=False, pin_factory=factory)
    pin = button.pin
    entered, closing, done = threading.Event(), threading.Event(), threading.Event()
    calls = []

    def pressed():
        calls.append(1)
        entered.set()
        closing.wait(10)
        time.sleep(0.1)  # close is under way, holding what it holds
        try:
            TOUCH[touch](pin)
        finally:
            done.set()

    button.when_pressed = pressed
    board.pull(22, 1)
    assert entered.wait(10)

    def close():
        closing.set()
        button.close()

    closer = threading.Thread(target=close, daemon=True)
    closer.start()
    closer.join(10)
    assert not closer.is_alive(), "close() hung"
    assert done.wait(10), "the callback hung"
    time.sleep(0.1)  # its thread's end: what it raised, if anything, is printed by then
    board.pull(22, 0)
    board.pull(22, 1)  # no callback after close
    time.sleep(0.2)
    assert calls == [1]
    assert "Traceback" not in capsys.readouterr().err


STUCK = """
import sys, threading, time
from gpiozero import Button
button = Button(22, pull_up=False)
entered = threading.Event()
def pressed():
    entered.set()
    if sys.argv[2] == "never":
        threading.Event().wait()
    time.sleep(0.3)  # returns after its device was closed: gpiozero's code goes on with it
if sys.argv[2] == "none":
    entered.set()
else:
    button.when_pressed = pressed
with open(sys.argv[1], "w") as f:
    f.write("pull-up")
assert entered.wait(30)
if sys.argv[2] == "after close":
    button.close()
print("leaving", time.monotonic(), flush=True)
"""


@pytest.mark.timeout(400)
@pytest.mark.parametrize("callback", ["never", "after close"])
def test_program_exits_with_its_callback_running(board, monkeypatch, callback):
    """A program whose callback runs on when its main thread ends exits as promptly as
    the same program with no callback running, with no traceback: the callback never
    holds it up, not even from gpiozero's exit handler, which closes the devices. (The
    same program's exit on the emulated board takes seconds of its own on a busy host:
    judged against it, run right before.)"""
    monkeypatch.setenv("GPIOZERO_PIN_FACTORY", "korvane")

    def exit_time(variant):
        board.pull(22, 0)
        p = run_or_report([sys.executable, "-c", STUCK, board._line_dir(22) + "/pull", variant], timeout=120)
        ended = time.monotonic()
        assert p.returncode == 0, p.stderr
        assert "Traceback" not in p.stderr and "Exception" not in p.stderr, p.stderr
        (leaving,) = [float(line.split()[1]) for line in p.stdout.splitlines() if line.startswith("leaving ")]
        return ended - leaving

    def run():
        alone, running = exit_time("none"), exit_time(callback)
        print(f"exit {running:.2f} s, with no callback {alone:.2f} s")
        # at most korvane's half second of grace for a callback that runs, then gone
        assert_prompt_exit(alone, running, limit=1.0)

    best_of(3, run)


@pytest.mark.parametrize("device, use", [
    (lambda f: LED(17, pin_factory=f), lambda d: d.on()),
    (lambda f: Button(17, pin_factory=f), lambda d: d.is_pressed),
    (lambda f: PWMLED(17, pin_factory=f), lambda d: setattr(d, "value", 0.5)),
])
def test_pin_released_by_a_direct_call(board, factory, device, use):
    d = device(factory)
    korvane.Korvane().cleanup()
    message = re.escape("pin 17 was released outside gpiozero (korvane.Korvane().cleanup()?)")
    for _ in range(2):  # until its device is closed
        with pytest.raises(PinReleased, match=message):
            use(d)
    assert korvane_lines(board) == []
    d.close()
    again = device(factory)  # a new device claims it again
    use(again)
    assert korvane_lines(board) == [17]
    again.close()


@pytest.mark.skipif(os.environ.get("KORVANE_SANITIZE") == "thread" or platform.machine() == "aarch64",
                    reason="the thread sanitizer's build and the emulated aarch64 board are too slow "
                           "for the ranger's echo")
@pytest.mark.parametrize("distance", [0.05, 0.30, 1.00])
def test_distance_sensor_on_the_ranger(board, factory, distance):
    """The readings are the distances the kernel's own stamps of the echo's edges give,
    whatever the callback thread's delays (1 cm is 58 us of echo)."""
    if not hasattr(board, "ranger"):
        pytest.skip("this board has no ultrasonic ranger")
    board.ranger(trigger=23, echo=24, distance_m=distance)
    sensor = DistanceSensor(echo=24, trigger=23, max_distance=2, pin_factory=factory)
    readings = []  # (the moment it returned, its distance in m)
    read = sensor._read  # what the sensor's thread calls for each reading

    def recorded():
        value = read()
        readings.append((time.monotonic_ns(), value))
        return value

    sensor._read = recorded
    with edge_stamps(board) as stamps:
        time.sleep(1.0)
        n = len(readings)
        assert eventually(lambda: len(readings) > n + 3, timeout=10)
    sensor.close()
    echo = [(ns, rising) for line, ns, rising in stamps if line == 24]
    pulses = [(a, b) for (a, ra), (b, rb) in zip(echo, echo[1:]) if ra and not rb]
    errors = []
    for returned, value in readings:
        done = [p for p in pulses if p[1] <= returned]
        if value is None or not done or returned > echo[-1][0] + 0.5e9:
            continue
        # the pulse it timed: the last one before it returned, or the one before that
        # when the sensor's thread had triggered again before the reading was recorded
        errors.append(min(abs(value * 2 - (fall - rise) / 1e9 * 343.26 / 2) for rise, fall in done[-2:]))
    # gpiozero's sensor thread may pair the edges of two pulses now and then when a busy
    # host delivers an edge late (its own logic); the rest are the stamps' distances
    assert len(errors) >= 3, (readings, pulses)
    assert sum(e < 0.01 for e in errors) >= max(3, len(errors) // 2), errors
