"""Self-tests of the simulated board (tests/rig): the board tests check that the kernel-side
simulators behave as the rest of the suite relies on; the host tests check the VM runner
and the way board tests are run and reported."""
import errno
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

from rig import gpio_uapi as g
from rig import i2c_uapi
from rig.plugin import RIG_DIR
from helpers import best_of

RUNNER = os.path.join(RIG_DIR, "run-in-vm.sh")
# The runner is a shell script: a sanitizer runtime preloaded into this interpreter
# (./run-tests with KORVANE_SANITIZE) must not reach it.
HOST_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
CACHE = os.environ.get("RIG_CACHE") or os.path.join(RIG_DIR, ".cache")

PROFILE_FACTS = {
    # label, lines, model, compatible, PWM device, channels
    "pi5": ("pinctrl-rp1", 54, "Raspberry Pi 5 Model B Rev 1.0", b"raspberrypi,5-model-b\0brcm,bcm2712\0",
            "1f00098000.pwm", 4),
    "pi4": ("pinctrl-bcm2711", 58, "Raspberry Pi 4 Model B Rev 1.5", b"raspberrypi,4-model-b\0brcm,bcm2711\0",
            "fe20c000.pwm", 2),
}


def sysfs_write(path, value):
    """One write() of ``value``, as sysfs wants it (a buffered file would report a refusal
    only when closed)."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, str(value).encode())
    finally:
        os.close(fd)


def oserror(fn, *args):
    """The errno an OS call fails with (None if it succeeds)."""
    try:
        fn(*args)
    except OSError as e:
        return e.errno
    return None


# ---------------------------------------------------------------------- board identity
def test_board_looks_like_its_profile(board):
    label, lines, model, compatible, pwm_device, npwm = PROFILE_FACTS[board.profile]
    with g.Chip(board.chip_path) as chip:
        assert chip.info()[1:] == (label, lines)
        assert oserror(chip.line_info, lines) == errno.EINVAL  # one past the last line
    assert (board.chip_label, board.num_lines) == (label, lines)
    with open("/sys/firmware/devicetree/base/model", "rb") as f:
        assert f.read() == model.encode() + b"\0"
    with open("/sys/firmware/devicetree/base/compatible", "rb") as f:
        assert f.read() == compatible
    with open("/proc/cpuinfo") as f:
        assert f"Model\t\t: {model}\n" in f.read()
    # a layer that finds the PWM chip by its device sees the Pi's PWM block
    assert os.path.basename(os.readlink(f"{board.pwm_chip_path}/device")) == pwm_device
    with open(f"{board.pwm_chip_path}/npwm") as f:
        assert int(f.read()) == npwm == board.npwm
    assert os.access(board.chip_path, os.R_OK | os.W_OK) and os.access(board.i2c_path, os.R_OK | os.W_OK)


# The aarch64 boards: the Debian release of the root each boots, and the Python (and so the
# wheel) that runs there.
ARM64_BOARDS = {"pi5-aarch64": ("bookworm", (3, 11)), "pi5-aarch64-trixie": ("trixie", (3, 13))}


@pytest.mark.profiles(*ARM64_BOARDS)
def test_aarch64_board_runs_its_release_python_and_wheel(board, request):
    import korvane
    suite, version = ARM64_BOARDS[request.node.callspec.params["board"]]
    with open("/etc/os-release") as f:
        assert f"VERSION_CODENAME={suite}\n" in f.read()
    assert sys.version_info[:2] == version and sys.executable.startswith("/usr/bin/")
    # the wheel for this Python, installed from the cross-built wheel (not a module of the checkout)
    name = os.path.basename(korvane.__file__)
    assert name == f"korvane.cpython-{version[0]}{version[1]}-aarch64-linux-gnu.so", korvane.__file__
    site = os.path.dirname(korvane.__file__)
    assert os.path.basename(site) == ("site" if suite == "bookworm" else f"site-{suite}"), site
    dist = [n for n in os.listdir(site) if n.endswith(".dist-info")]
    with open(os.path.join(site, dist[0], "WHEEL")) as f:
        tags = [line.split(": ", 1)[1].strip() for line in f if line.startswith("Tag: ")]
    assert tags and all(t.startswith(f"cp{version[0]}{version[1]}-cp{version[0]}{version[1]}-manylinux_2_")
                        and t.endswith("_aarch64") for t in tags), tags


# ---------------------------------------------------------------------- GPIO
def test_input_follows_outside_pull_with_one_event_per_change(board):
    line = board.num_lines - 1
    req = board.request(line, g.INPUT | g.EDGE_RISING | g.EDGE_FALLING)
    assert req.get() == 0 and req.read_events(0.2) == []
    for level, kind in ((1, g.RISING), (0, g.FALLING), (1, g.RISING)):
        board.pull(line, level)
        assert req.get() == level
        events = req.read_events(0.5)
        assert [(e.kind, e.offset) for e in events] == [(kind, line)]
    board.pull(line, 1)  # no change, no event
    assert req.read_events(0.3) == []


def test_bias_of_a_request_sets_the_pull(board):
    with board.request(13, g.INPUT | g.BIAS_PULL_UP) as req:
        assert req.get() == 1 and board.pulled(13) == 1
    with board.request(13, g.INPUT | g.BIAS_PULL_DOWN | g.ACTIVE_LOW) as req:
        assert req.get() == 1 and board.pulled(13) == 0  # active-low inverts the low level


@pytest.mark.parametrize("where", ["first", "last"])
def test_output_level_is_visible_outside(board, where):
    line = 0 if where == "first" else board.num_lines - 1
    req = board.request(line, g.OUTPUT, output=1)
    assert board.value(line) == 1
    for level in (0, 1, 0):
        req.set(level)
        assert board.value(line) == level
    req.close()
    # released: back to its reset pull (GPIO 0 is pulled up, the last line down)
    assert board.value(line) == board.pulled(line) == board.reset_pull(line)


def test_debounce_filters_a_glitch_shorter_than_its_period(board):
    line, period_us = 5, 100_000
    req = board.request(line, g.INPUT | g.EDGE_RISING | g.EDGE_FALLING, debounce_us=period_us)
    assert board.line_info(line).debounce_us == period_us

    def glitch():
        board.pull(line, 1)
        board.pull(line, 0)  # back within far less than 100 ms (unless a starved VM stretched it)
        assert req.read_events(0.4) == []

    best_of(3, glitch)
    t0 = time.monotonic_ns()
    board.pull(line, 1)
    events = req.read_events(0.6)
    assert [e.kind for e in events] == [g.RISING]
    assert events[0].timestamp_ns - t0 >= period_us * 1000  # reported once it was stable


def test_a_busy_line_cannot_be_requested_twice(board):
    board.request(6, g.OUTPUT, consumer="first")
    assert board.line_info(6).consumer == "first"
    assert oserror(board.request, 6, g.INPUT) == errno.EBUSY
    assert board.lines_in_use() == {6: "first", **board.SPI_CE}


def test_wires_are_made_moved_and_removed(board):
    """The wiring itself (what it carries is tests/test_wires.py's): a driver reaches a line
    as soon as the two are wired, and leaves it when the wire moves or goes."""
    driver = board.request(10, g.OUTPUT, output=1)
    board.wire(10, 11)
    assert board.wires() == {10: 11, 11: 10}
    assert board.value(11) == 1 and board.pulled(11) == 0  # an unrequested end shows the level too
    board.wire(11, 12)  # moves the wire: 10 is no longer wired
    assert board.wires() == {11: 12, 12: 11}
    assert (board.value(11), board.value(12)) == (0, 0)
    board.wire(10, 12)
    assert board.wires() == {10: 12, 12: 10} and board.value(12) == 1
    driver.set(0)
    assert board.value(12) == 0
    driver.set(1)
    board.unwire(12)  # either end removes it
    assert board.wires() == {} and board.value(12) == 0
    board.wire(12, 10)
    board.reset()
    assert board.wires() == {}


def _drive_by_request(board, line):
    req = board.request(line, g.OUTPUT, output=1)  # the direction's initial value
    yield
    req.set(0)  # a set of the request's values
    yield
    req.close()


def _drive_by_sysfs(board, line):
    # the kernel's legacy sysfs interface sets one line at a time (the driver's single set)
    gpio = f"/sys/class/gpio/gpio{board.gpio_base + line}"
    sysfs_write("/sys/class/gpio/export", board.gpio_base + line)
    try:
        sysfs_write(f"{gpio}/direction", "high")
        yield
        sysfs_write(f"{gpio}/value", 0)
        yield
    finally:
        sysfs_write("/sys/class/gpio/unexport", board.gpio_base + line)


@pytest.mark.parametrize("drive", [_drive_by_request, _drive_by_sysfs], ids=["uapi", "legacy-sysfs"])
def test_every_way_of_driving_a_line_reaches_its_peer(board, drive):
    board.wire(12, 13)
    board.pull(13, 1)
    steps = drive(board, 12)
    try:
        next(steps)
        assert board.value(13) == 1
        board.pull(13, 0)
        assert board.value(13) == 1
        next(steps)
        assert board.value(13) == 0
        board.pull(13, 1)
        assert board.value(13) == 0
        next(steps, None)
        assert board.value(13) == 1  # released: its own pull again
    finally:
        steps.close()  # (gives the line back if a check failed halfway)


@pytest.mark.parametrize("text", ["5", str(10**6), "-2", "x"])
def test_the_kernel_refuses_a_wire_to_nowhere(board, text):
    assert oserror(sysfs_write, f"{board._line_dir(5)}/wire", text) == errno.EINVAL
    assert board.wires() == {}


def test_trace_records_output_transitions(board):
    line = 17
    req = board.request(line, g.OUTPUT, output=0)
    before = time.monotonic()
    with board.trace() as events:
        for level in (1, 0, 1):
            req.set(level)
        board.request(line + 1, g.INPUT).get()  # reads are not recorded
    after = time.monotonic()
    assert [(e.line, e.value) for e in events] == [(line, 1), (line, 0), (line, 1)]
    times = [e.t for e in events]
    assert before <= times[0] <= times[1] <= times[2] <= after


# ---------------------------------------------------------------------- PWM
def test_pwm_core_validates_what_reaches_pwm_sim(board):
    chip, ch = board.pwm_chip_path, board.npwm - 1

    def write(attr, value):
        return oserror(sysfs_write, f"{chip}/{attr}", value)

    assert board.pwm_state(ch)["exported"] is False
    assert write("export", ch) is None
    for attr, value in (("period", 1_000_000), ("duty_cycle", 250_000), ("polarity", "inversed"), ("enable", 1)):
        assert write(f"pwm{ch}/{attr}", value) is None, attr
    refused = [
        (f"pwm{ch}/duty_cycle", 2_000_000, errno.EINVAL),  # above the period while enabled
        (f"pwm{ch}/period", 100_000, errno.EINVAL),         # below the duty cycle while enabled
        (f"pwm{ch}/enable", 2, errno.EINVAL),
        ("export", board.npwm, errno.ENODEV),               # no such channel
    ]
    for attr, value, expected in refused:
        assert write(attr, value) == expected, (attr, value)
    state = board.pwm_state(ch)
    assert {k: state[k] for k in ("period", "duty_cycle", "polarity", "enable")} == \
        {"period": 1_000_000, "duty_cycle": 250_000, "polarity": "inversed", "enable": 1}
    hw = state["hw"]
    assert (hw["period"], hw["duty_cycle"], hw["polarity"], hw["enabled"]) == (1_000_000, 250_000, "inversed", 1)
    assert board.pwm_state(0)["hw"]["applies"] == 0 or ch == 0  # other channels untouched


# ---------------------------------------------------------------------- I2C
@pytest.fixture
def bus(board):
    with i2c_uapi.Bus(board.i2c_path) as b:
        yield b


def test_i2c_adapter_functions(board, bus):
    funcs = bus.funcs()
    for needed in (i2c_uapi.FUNC_I2C, i2c_uapi.FUNC_SMBUS_I2C_BLOCK, i2c_uapi.FUNC_SMBUS_BYTE_DATA):
        assert funcs & needed == needed
    assert not funcs & i2c_uapi.FUNC_10BIT_ADDR


def test_i2c_plain_write_and_read_move_the_register_pointer(board, bus):
    bus.set_address(0x20)
    assert bus.write(b"\x10\x01\x02\x03") == 4  # pointer 0x10, then three registers
    assert board.i2c_regs(0x20)[0x0F:0x14] == b"\x00\x01\x02\x03\x00"
    assert board.i2c_pointer(0x20) == 0x13
    bus.write(b"\x10")
    assert bus.read(2) == b"\x01\x02"
    assert bus.read(2) == b"\x03\x00"  # the pointer moved on
    assert board.i2c_regs(0x40) == bytes(256)  # the other device is apart


def test_i2c_combined_write_then_read(board, bus):
    board.i2c_set(0x40, 0xFE, b"\xde\xad")
    board.i2c_set(0x40, 0x00, b"\xbe\xef")
    # one transfer, repeated start: set the pointer, read on across the wrap 0xFF -> 0x00
    assert bus.transfer(("w", 0x40, b"\xfe"), ("r", 0x40, 4)) == [b"\xde\xad\xbe\xef"]
    assert bus.transfer(("w", 0x40, b"\x01\x99"), ("r", 0x40, 1), ("w", 0x20, b"\x07\x42")) == [b"\x00"]
    assert board.i2c_regs(0x40)[1] == 0x99 and board.i2c_regs(0x20)[7] == 0x42


def test_i2c_smbus_block_transfers(board, bus):
    bus.set_address(0x20)
    bus.write_i2c_block(0x40, b"korvane")
    assert board.i2c_regs(0x20)[0x40:0x47] == b"korvane"
    board.i2c_set(0x20, 0x80, bytes(range(32)))
    assert bus.read_i2c_block(0x80, 32) == bytes(range(32))
    assert bus.read_byte_data(0x85) == 5


def test_i2c_absent_address_is_not_acknowledged(board, bus):
    absent = 0x21
    assert absent not in board.i2c_addrs
    bus.set_address(absent)
    attempts = {
        "write": lambda: bus.write(b"\x00\x01"),
        "read": lambda: bus.read(1),
        "I2C_RDWR": lambda: bus.transfer(("w", absent, b"\x00"), ("r", absent, 1)),
        "I2C_SMBUS block": lambda: bus.read_i2c_block(0, 4),
    }
    assert {name: oserror(fn) for name, fn in attempts.items()} == dict.fromkeys(attempts, errno.EREMOTEIO)


# ---------------------------------------------------------------------- reset between tests
def test_reset_returns_to_a_clean_board(board):
    board.request(2, g.OUTPUT, output=1)
    board.pull(9, 1)
    board.i2c_set(0x20, 0, b"\xff" * 256)
    board.i2c_pointer(0x40, 0x33)
    sysfs_write(f"{board.pwm_chip_path}/export", 0)
    sysfs_write(f"{board.pwm_chip_path}/pwm0/period", 1000)
    board.press(4)
    board.drive(3, 0)
    board.ranger(23, 24, 1.0)
    board.trace_start()
    board.reset()
    assert board.lines_in_use() == board.SPI_CE
    assert [board.pulled(line) for line in range(board.num_lines)] == [1] * 9 + [0] * (board.num_lines - 9)
    assert [board.value(line) for line in range(board.num_lines)] == [1] * 9 + [0] * (board.num_lines - 9)
    assert board.driven(4) is None and board.driven(24) is None and board.ranger_state() is None
    assert board.i2c_regs(0x20) == bytes(256) and board.i2c_pointer(0x40) == 0
    assert board.pwm_state(0)["exported"] is False and board.pwm_state(0)["hw"]["period"] == 0
    with open("/sys/kernel/tracing/events/gpio/gpio_value/enable") as f:
        assert f.read().strip() == "0"


# ---------------------------------------------------------------------- the runner (host)
# These run on the host but boot VMs of their own: marked like board tests, so that
# -m "not board" leaves them out where the rig is not set up.
needs_rig = pytest.mark.board


def _require_rig():
    if not os.path.exists(os.path.join(CACHE, "kernel.version")):
        pytest.fail("the simulated board is not set up: run tests/rig/setup.sh", pytrace=False)


def _vm_processes(name):
    """PIDs of qemu processes started with -name NAME."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"qemu-system-x86_64") and name.encode() in args:
            pids.append(int(pid))
    return pids


def _wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


GPIOZERO_PROGRAM = """
import os, time
from gpiozero import Button, Device
presses = []
button = Button(17)  # pulled up, as gpiozero's Button is by default
button.when_pressed = lambda: presses.append(1)
time.sleep(2.5)
print(type(Device.pin_factory).__name__, len(presses) > 0, os.environ.get("MY_SETTING"))
"""


@needs_rig
@pytest.mark.timeout(900)
def test_run_demo_runs_a_gpiozero_program_with_the_users_environment(tmp_path):
    """GPIOZERO_PIN_FACTORY reaches the program, so does a variable named with -e; the
    button's presses reach gpiozero and the drawing marks them."""
    _require_rig()
    prog = tmp_path / "prog.py"
    prog.write_text(GPIOZERO_PROGRAM)
    env = dict(HOST_ENV, GPIOZERO_PIN_FACTORY="korvane", MY_SETTING="passed")
    root = os.path.dirname(os.path.dirname(RIG_DIR))
    p = subprocess.run([os.path.join(root, "run-demo"), "-e", "MY_SETTING", str(prog)], cwd=root, env=env,
                       capture_output=True, text=True, timeout=850)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "KorvaneFactory True passed" in p.stdout.splitlines(), p.stdout
    rows = [line for line in p.stdout.splitlines() if line.startswith("GPIO 17")]
    assert rows and "level on the pin: input" in rows[0] and "pressed" in rows[0], p.stdout


SETTINGS_PROGRAM = """
import os, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests"))
from rig.board import Board
import korvane
from korvane import InternPullResistorState, LogicLevel, PinState, TriggerEdge
board = Board()
print("args", sys.argv[1:])
print("ranger", board.ranger_state(), "temperature", board.temperature(), "adc", board.adc_voltage(3))
gpio = korvane.Korvane()
falls = {5: [], 17: []}
for pin in falls:
    gpio.add_input_pin(pin, InternPullResistorState.PULLUP, LogicLevel.LOW)
    gpio.assign_callback(pin, lambda pin=pin: falls[pin].append(1), TriggerEdge.FALLING, debounce_time_ms=5)
gpio.add_input_pin(24)  # the ranger's echo, answering one trigger pulse on 23
gpio.add_output_pin(23)
gpio.set_output_pin(23, PinState.HIGH)
time.sleep(0.001)
gpio.set_output_pin(23, PinState.LOW)
time.sleep(1.5)
print("falls", len(falls[5]) >= 3, len(falls[17]))
gpio.cleanup()
"""


def _run_demo(*args, timeout=600):
    root = os.path.dirname(os.path.dirname(RIG_DIR))
    return subprocess.run([os.path.join(root, "run-demo"), *args], cwd=root, env=HOST_ENV, capture_output=True,
                          text=True, timeout=timeout)


@needs_rig
@pytest.mark.timeout(700)
def test_run_demo_passes_the_programs_arguments_and_sets_the_board_as_asked(tmp_path):
    """The arguments after the program reach it as given (options of its own too); the
    ranger's distance, the temperature and the button's pin and pace are the ones asked
    for; the drawing marks presses on the button's line alone (not on the echo's)."""
    _require_rig()
    prog = tmp_path / "prog.py"
    prog.write_text(SETTINGS_PROGRAM)
    p = _run_demo("--distance", "1.5", "--temperature=31.5", "--button", "5:0.2", "--adc", "3:1.25", str(prog),
                  "--count", "8", "a b")
    assert p.returncode == 0, p.stdout + p.stderr
    out = p.stdout.splitlines()
    assert "args ['--count', '8', 'a b']" in out and "ranger (23, 24, 1.5) temperature 31.5 adc 1.25" in out, p.stdout
    assert "falls True 0" in out, p.stdout  # GPIO 5 pressed, GPIO 17 (the default) not
    rows = {line.split()[1]: line for line in out if line.startswith("GPIO ")}
    assert {"5", "17", "23", "24"} <= set(rows), p.stdout
    assert "pressed" in rows["5"] and "pressed" not in rows["17"] + rows["24"], p.stdout


INTERRUPTED_PROGRAM = """
import signal, sys, time
if sys.argv[1:] == ["deaf"]:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
print("ready", flush=True)
try:
    time.sleep(120)
except KeyboardInterrupt:
    sys.exit(7)
finally:
    print("finally ran", flush=True)
"""


@needs_rig
@pytest.mark.timeout(700)
@pytest.mark.parametrize("program, ctrl_c, status, said", [
    ("hears", 1, 7, "SIGINT passed to the program"),
    ("deaf", 2, 130, "interrupted: stopping the VM"),  # a second Ctrl-C stops the board
])
def test_run_demo_gives_the_first_ctrl_c_to_the_program(tmp_path, program, ctrl_c, status, said):
    """Ctrl-C at the terminal (SIGINT to run-demo) reaches the program as a
    KeyboardInterrupt: its finally: runs and its exit status is run-demo's. A program
    that ignores it is stopped, with the board, by a second one."""
    _require_rig()
    prog = tmp_path / "prog.py"
    prog.write_text(INTERRUPTED_PROGRAM)
    name = f"rigtest-{uuid.uuid4().hex[:8]}"
    root = os.path.dirname(os.path.dirname(RIG_DIR))
    # (a run started in the background has SIGINT ignored: given back its default, as a terminal's)
    p = subprocess.Popen(["env", "--default-signal=INT", os.path.join(root, "run-demo"), "--no-button", str(prog),
                          program], cwd=root, env=dict(HOST_ENV, VM_NAME=name), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        seen = []
        for line in p.stdout:
            seen.append(line)
            if line == "ready\n":
                break
        assert seen and seen[-1] == "ready\n", "".join(seen) + p.stderr.read()
        for _ in range(ctrl_c):
            p.send_signal(signal.SIGINT)
            time.sleep(1)
        out, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
        for pid in _vm_processes(name):
            os.kill(pid, signal.SIGKILL)
    assert p.returncode == status, out + err
    assert out.startswith("finally ran\n") == (program == "hears"), out
    assert said in err, err
    assert _wait_until(lambda: not _vm_processes(name), 10), "qemu outlived run-demo"


@needs_rig
@pytest.mark.timeout(700)
def test_run_demo_runs_a_command_of_the_venv_and_the_board_shows_a_pis_reset_state():
    """`-- korvane pins` on the board: every header pin no one holds an input (9-11 named
    as SPI0's), pulled as a Pi's come out of reset (0-8 up, 9-27 down), read from the GPIO
    memory stand-in; the SPI core holds the chip selects."""
    _require_rig()
    p = _run_demo("--no-button", "--", "korvane", "pins")
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    header = next(line for line in lines if line.startswith("GPIO "))
    names = header.split()
    starts = [header.index(name) for name in names]
    ends = starts[1:] + [None]
    rows = [{n: line[a:b].strip() for n, a, b in zip(names, starts, ends)}
            for line in lines if line[:4].strip().isdigit()]
    assert [int(r["GPIO"]) for r in rows] == list(range(28)), p.stdout
    held = {int(r["GPIO"]) for r in rows if r["HOLDER"] != "-"}
    assert held == {7, 8}, p.stdout  # the SPI core's chip selects
    spi = {9: "SPI0 MISO", 10: "SPI0 MOSI", 11: "SPI0 SCLK"}
    free = [r for r in rows if int(r["GPIO"]) not in held]
    assert {int(r["GPIO"]): r["FUNCTION"] for r in free} == {
        g: spi.get(g, "input") for g in range(28) if g not in held}, p.stdout
    assert [r["BIAS"] for r in free] == ["pull-up" if int(r["GPIO"]) <= 8 else "pull-down" for r in free], p.stdout
    assert any(line.startswith("(-: ") for line in p.stdout.splitlines()), p.stdout


@needs_rig
def test_runner_passes_command_output_and_status(tmp_path):
    _require_rig()
    script = 'printf "<%s>" "$@"; echo; pwd; echo "$KORVANE_RIG_PROFILE/$KORVANE_RIG_PASSED"; echo err >&2; exit 7'
    env = dict(HOST_ENV, KORVANE_RIG_PASSED="yes")
    p = subprocess.run([RUNNER, "--profile", "none", "bash", "-c", script, "-", "a b", "c$d'e"],
                       cwd=RIG_DIR, env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 7, p.stderr
    assert p.stdout.splitlines() == ["<a b><c$d'e>", RIG_DIR, "/yes", "err"]


@needs_rig
def test_runner_kills_a_vm_that_runs_out_of_time():
    _require_rig()
    name = f"rigtest-{uuid.uuid4().hex[:8]}"
    start = time.monotonic()
    p = subprocess.run([RUNNER, "--profile", "none", "sleep", "600"], capture_output=True, text=True,
                       env=dict(HOST_ENV, VM_TIMEOUT="3", VM_NAME=name), timeout=60)
    assert p.returncode == 124 and "ran out of time" in p.stderr
    assert time.monotonic() - start < 20
    assert _vm_processes(name) == []


@needs_rig
def test_runner_reports_a_guest_kernel_panic():
    _require_rig()
    p = subprocess.run([RUNNER, "--profile", "none", "true"], capture_output=True, text=True, timeout=120,
                       env=dict(HOST_ENV, VM_APPEND="rdinit=/no-such-init"))  # the kernel finds no init
    assert p.returncode == 125
    assert "the guest kernel panicked" in p.stderr and "Kernel panic - not syncing" in p.stderr


@needs_rig
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=lambda s: s.name)
def test_runner_leaves_no_qemu_behind_when_stopped(sig):
    _require_rig()
    name = f"rigtest-{uuid.uuid4().hex[:8]}"
    # As from a terminal: a run started in the background (nohup, `&`, some CI runners)
    # has SIGINT ignored, and a shell started so keeps it ignored, its trap or not.
    p = subprocess.Popen(["env", "--default-signal=INT", RUNNER, "--profile", "none", "sleep", "600"],
                         env=dict(HOST_ENV, VM_NAME=name),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert _wait_until(lambda: _vm_processes(name), 30), "qemu did not start"
        p.send_signal(sig)
        try:
            rc = p.wait(90)  # a few seconds on an idle host; far longer is a hang
        except subprocess.TimeoutExpired:
            running = _vm_processes(name)
            p.kill()
            err = p.communicate(timeout=30)[1].decode(errors="replace")
            pytest.fail(f"the runner was still there 90 s after {sig.name}, qemu "
                        f"{'too' if running else 'no longer'}; its stderr: {err[-3000:]}")
        assert _wait_until(lambda: not _vm_processes(name), 10), "qemu outlived the runner"
        assert rc == {signal.SIGTERM: 143, signal.SIGINT: 130, signal.SIGKILL: -9}[sig]
    finally:
        if p.poll() is None:
            p.kill()
        for pid in _vm_processes(name):
            os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------- the plugin (host)
PLUGIN_PROBE = '''
import os, time
import pytest

def test_passes(board):
    assert board.profile == "pi5"

def test_fails(board):
    assert board.num_lines == 1, "wrong on purpose"

def test_skips(board):
    pytest.skip("skipped in the VM")

def test_prints_then_fails(board):
    print("seen in the VM")
    assert False

@pytest.mark.timeout(2)
def test_hangs(board):
    time.sleep(60)

def test_kills_its_process(board):
    os.kill(os.getpid(), 9)

def test_after_the_crash(board):
    assert (board.value(0), board.value(9)) == (1, 0)  # a fresh board: its reset pulls

def test_on_the_host():
    assert "KORVANE_RIG_PROFILE" not in os.environ
'''


def _run_plugin_probe(request, probe, conftest_extra=""):
    """pytest on the host over a probe module of board tests (pi5); its process and outcomes."""
    _require_rig()
    os.makedirs(CACHE, exist_ok=True)
    d = tempfile.mkdtemp(prefix="plugin-probe-", dir=CACHE)  # inside the checkout: the VM sees it
    request.addfinalizer(lambda: shutil.rmtree(d, ignore_errors=True))
    with open(os.path.join(d, "conftest.py"), "w") as f:
        f.write(f"import sys\nsys.path.insert(0, {os.path.dirname(RIG_DIR)!r})\nfrom rig.plugin import *\n")
        f.write(conftest_extra)
    with open(os.path.join(d, "test_probe.py"), "w") as f:
        f.write(probe)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "PYTEST_"))}
    p = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA", "--rig-profiles", "pi5",
                        "--rootdir", d, "--confcutdir", d, "-c", os.devnull, d],
                       cwd=d, env=env, capture_output=True, text=True, timeout=600)
    summary = {line.split()[1].split("::")[-1]: line.split()[0]
               for line in p.stdout.splitlines()
               if line.split()[:1] in (["PASSED"], ["FAILED"], ["SKIPPED"], ["ERROR"]) and "::" in line}
    return p, summary


@needs_rig
def test_plugin_reports_board_tests_as_they_ran_in_the_vm(request):
    """Outcomes, failure texts and captured output come back from the VM; a test that hangs
    is stopped; a test that kills its process fails and the tests after it still run."""
    p, summary = _run_plugin_probe(request, PLUGIN_PROBE)
    out = p.stdout
    skipped = [line for line in out.splitlines() if line.startswith("SKIPPED")]
    assert summary == {
        "test_passes[pi5]": "PASSED", "test_fails[pi5]": "FAILED", "test_prints_then_fails[pi5]": "FAILED",
        "test_hangs[pi5]": "FAILED", "test_kills_its_process[pi5]": "FAILED",
        "test_after_the_crash[pi5]": "PASSED", "test_on_the_host": "PASSED",
    }, out
    assert len(skipped) == 1 and "skipped in the VM" in skipped[0], out
    assert "AssertionError: wrong on purpose" in out
    assert "seen in the VM" in out
    assert "Timeout" in out
    assert "ended during this test" in out
    assert p.returncode == 1


# In the VM only: the process dies right after the first test's result is out (once: the
# VM booted for the rest finds the mark), and the second VM's pytest ends with status 66
# after a clean session, as a sanitizer does when it reports at exit.
DIES_OUTSIDE_TESTS = '''
import atexit, os
import pytest

@pytest.hookimpl(trylast=True)
def pytest_runtest_logfinish(nodeid, location):
    if not os.environ.get("KORVANE_RIG_PROFILE"):
        return
    mark = os.path.join(os.path.dirname(__file__), "died-once")
    if not os.path.exists(mark):
        open(mark, "w").close()
        os._exit(9)
    atexit.register(os._exit, 66)
'''


@needs_rig
def test_plugin_fails_a_session_whose_vm_process_dies_outside_any_test(request):
    p, summary = _run_plugin_probe(request, "def test_first(board): pass\n\ndef test_second(board): pass\n",
                                   DIES_OUTSIDE_TESTS)
    out = p.stdout
    assert summary == {"test_first[pi5]": "PASSED", "test_second[pi5]": "PASSED"}, out
    assert "ended between tests, after test_probe.py::test_first[pi5] (runner exit status 9)" in out, out
    assert "ended with a failure after its last test (runner exit status 66)" in out, out
    assert p.returncode == 1, out


# ./run-tests asks the plugin which boards a test selection needs before it prepares them
# (tests/prepare.sh: the aarch64 part only when an aarch64 board has a test in it).
SELECTION_PROBE = '''
import pytest

def test_on_the_host():
    pass

def test_on_every_board(board):
    pass

@pytest.mark.profiles("pi4")
def test_on_the_pi4(board):
    pass
'''
EVERY_BOARD = {"pi5", "pi4", "pi5-aarch64", "pi5-aarch64-trixie"}


# ./run-tests runs on an x86_64 host; in the arm64 roots (qemu-user) each of these
# pytest runs costs a minute
@pytest.mark.skipif(platform.machine() != "x86_64", reason="./run-tests prepares boards on an x86_64 host")
@pytest.mark.parametrize("selection, boards", [
    ([], EVERY_BOARD),
    (["-m", "not board"], set()),
    (["-k", "on_the_host"], set()),
    (["-k", "on_the_pi4"], {"pi4"}),
    (["--rig-profiles", "pi5"], {"pi5"}),
    (["-k", "every_board and aarch64"], {"pi5-aarch64", "pi5-aarch64-trixie"}),
    (["-m", "board", "--rig-profiles", "pi5,pi5-aarch64"], {"pi5", "pi5-aarch64"}),
])
def test_plugin_names_the_boards_a_selection_needs(tmp_path, selection, boards):
    with open(tmp_path / "conftest.py", "w") as f:
        f.write(f"import sys\nsys.path.insert(0, {os.path.dirname(RIG_DIR)!r})\nfrom rig.plugin import *\n")
    (tmp_path / "test_probe.py").write_text(SELECTION_PROBE)
    needs = tmp_path / "needs"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "PYTEST_")) and k != "LD_PRELOAD"}
    env.update(KORVANE_ARM64_ROOTS="bookworm trixie", KORVANE_RIG_PROFILES_OF_SELECTION=str(needs))
    p = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--collect-only", "-q",
                        "--rootdir", str(tmp_path), "--confcutdir", str(tmp_path), "-c", os.devnull,
                        *selection, str(tmp_path)],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode in (0, 5), p.stdout + p.stderr
    assert set(needs.read_text().split()) == boards, p.stdout


def test_a_lean_board_runs_only_the_tests_marked_for_every_board(tmp_path):
    """--rig-lean: the named boards keep the all_boards tests alone; the others keep all."""
    (tmp_path / "conftest.py").write_text(
        f"import sys\nsys.path.insert(0, {os.path.dirname(RIG_DIR)!r})\nfrom rig.plugin import *\n")
    (tmp_path / "test_probe.py").write_text(
        "import pytest\n"
        "def test_plain(board): pass\n"
        "@pytest.mark.all_boards\n"
        "def test_everywhere(board): pass\n"
        "def test_host(): pass\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "PYTEST_"))}
    p = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--collect-only", "-q",
                        "--rig-profiles", "pi5,pi4", "--rig-lean", "pi4", "--rootdir", str(tmp_path),
                        "--confcutdir", str(tmp_path), "-c", os.devnull, str(tmp_path)],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    ids = {line.split("::")[-1] for line in p.stdout.splitlines() if "::" in line}
    assert ids == {"test_plain[pi5]", "test_everywhere[pi5]", "test_everywhere[pi4]", "test_host"}, p.stdout
