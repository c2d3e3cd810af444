"""A forked child starts with an empty registry and a closed I2C bus, and leaves its
parent's pins and bus alone.

The parent runs callbacks on pin 17 and software PWM on pin 25 while its children
(os.fork and multiprocessing workers) use the module. Every scenario runs in a
program of its own, so a hang fails at a timeout instead of stalling the suite."""
import os
import subprocess
import sys
import textwrap

import pytest

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

HELPERS = """
import os, sys, time

def fork(child):
    # Runs child() in a forked process that ends with sys.exit(0) (the whole
    # interpreter exit), or with 1 when child() raised. Returns its status, or
    # "hung".
    pid = os.fork()
    if pid == 0:
        import faulthandler
        faulthandler.enable()  # a hung child shows its stacks when wait() ends it
        try:
            child()
        except BaseException as e:
            print("child raised", type(e).__name__, e, flush=True)
            os._exit(1)
        sys.exit(0)
    return wait(pid)

def wait(pid, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    # What it was doing (then its Python stacks, from faulthandler, on its standard error).
    sys.path.insert(0, TESTS)
    from helpers import thread_states
    threads = thread_states(pid)
    os.kill(pid, 6)
    time.sleep(2)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung (" + ", ".join(threads) + ")"
""".replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__))))

PARENT = """
import multiprocessing, os, sys, threading, time, korvane
from korvane import InternPullResistorState as Pull, PinState
SIM = {sim!r}
def pull(line, level):
    with open(SIM + str(line) + "/pull", "w") as f:
        f.write("pull-up" if level else "pull-down")
def level(line):
    with open(SIM + str(line) + "/value") as f:
        return int(f.read())

k = korvane.Korvane()
k.add_input_pin(17, Pull.PULLDOWN)
calls = []
in_callback, let_go = threading.Event(), threading.Event()
def cb():
    calls.append(1)
    in_callback.set()
    let_go.wait(30)
k.assign_callback(17, cb, debounce_time_ms=0)
k.setup_pwm(25, frequency_hz=50, duty_cycle=50)
k.start_pwm(25)

def parent_unaffected():
    # The callbacks still run and the PWM still toggles.
    let_go.set()
    time.sleep(0.2)
    before = len(calls)
    for v in (0, 1, 0, 1):
        pull(17, v)
        time.sleep(0.1)
    deadline = time.monotonic() + 10
    while len(calls) < before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    seen = set()
    for _ in range(60):
        seen.add(level(25))
        time.sleep(0.003)
    return len(calls) >= before + 2 and seen == {{0, 1}}

{scenario}

print("unaffected", parent_unaffected(), flush=True)
k.cleanup()
k.add_output_pin(17)  # the lines are free: no child holds them
k.add_output_pin(25)
k.cleanup()
print("cleanup ok", flush=True)
"""

SCENARIOS = {
    "child-cleanup": """
        print("child", fork(k.cleanup), flush=True)
    """,
    "child-resets-the-pwm-pin": """
        print("child", fork(lambda: k.reset_pin(25)), flush=True)
    """,
    "child-claims-its-own-pins": """
        def child():
            for pin in (17, 25):
                try:
                    k.add_input_pin(pin)
                except RuntimeError as e:
                    assert "in use" in str(e), e
                else:
                    raise AssertionError(f"pin {pin} was not refused")
            k.add_output_pin(22, PinState.HIGH)
            assert level(22) == 1
            # The parent's pins are not the child's, whatever descriptor the
            # new line got.
            for call in (lambda: k.get_pin(17), lambda: k.set_output_pin(25, PinState.HIGH)):
                try:
                    call()
                except ValueError:
                    pass
                else:
                    raise AssertionError("a parent's pin was used")
            k.cleanup()
        print("child", fork(child), flush=True)
    """,
    "fork-while-a-callback-runs": """
        pull(17, 1)
        assert in_callback.wait(10)
        print("child", fork(lambda: None), flush=True)
    """,
    "child-outlives-a-release": """
        r, w = os.pipe()
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(w)
            os.write(ready_w, b"x")  # its copies were closed inside fork()
            os.read(r, 1)  # until the parent is done
            os._exit(0)
        os.close(r)
        os.read(ready_r, 1)
        k.reset_pin(17)
        k.add_input_pin(17, Pull.PULLDOWN)  # released for real, though the child lives
        k.assign_callback(17, cb, debounce_time_ms=0)
        os.close(w)
        print("child", wait(pid), flush=True)
    """,
    "multiprocessing-workers": """
        def work(pin):
            k.cleanup()
            k.add_output_pin(pin, PinState.HIGH)
            k.reset_pin(pin)
            return pin
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(2) as pool:
            got = pool.map_async(work, [22, 23, 24]).get(30)
        print("child", 0 if got == [22, 23, 24] else got, flush=True)
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_children_leave_the_parent_alone(board, scenario):
    code = PARENT.format(sim=board._line_dir(0)[:-1], scenario=textwrap.dedent(scenario))
    lines = run(code)
    assert "child 0" in lines, lines
    assert "unaffected True" in lines, lines
    assert "cleanup ok" in lines, lines


def run(code):
    """Runs HELPERS + code in a program of its own; its lines of output."""
    out = subprocess.run([sys.executable, "-c", HELPERS + code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines() + ["stderr: " + out.stderr]


# ---------------------------------------------------------------------- the I2C bus
I2C = """
import threading, korvane
i2c = korvane.I2CManager()
i2c.open(1)

def bus_fds():
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith("/dev/i2c-"):
                out.append(int(fd))
        except OSError:
            pass
    return out

def set_delay(ms):
    with open({delay!r}, "w") as f:
        f.write(str(ms))
"""


@pytest.mark.timeout(150)
def test_fork_during_a_transfer_gives_the_child_a_closed_bus(board):
    """The bus lock is held by a thread inside a slow transfer when the main thread
    forks: the child's bus is closed and free (not locked for ever), and the parent's
    transfer and bus go on."""
    board.i2c_set(0x20, 0, b"\x42")
    code = I2C.format(delay=board._i2c_sim_delay) + textwrap.dedent("""
        set_delay(1500)
        got = []
        reader = threading.Thread(target=lambda: got.append(i2c.read_byte(0x20)))
        reader.start()
        time.sleep(0.5)  # the reader is in its transfer, with the bus lock
        set_delay(0)

        def child():
            for call in (i2c.close, lambda: i2c.write_byte(0x40, 0)):
                try:
                    call()
                except RuntimeError as e:
                    assert str(e) == "I2C bus is not opened", e
                else:
                    raise AssertionError("the child's bus was open")
            assert bus_fds() == [], bus_fds()  # the parent's descriptor is not the child's
            i2c.open(1)
            i2c.write(0x40, b"\x10\x5a")
            assert i2c.write_read(0x40, b"\x10", 1) == b"\x5a"
            i2c.close()

        print("child", fork(child), flush=True)
        reader.join()
        print("reader", got, flush=True)
        i2c.write(0x20, b"\x11\x77")
        assert i2c.write_read(0x20, b"\x11", 1) == b"\x77"
        i2c.close()
        print("parent ok", flush=True)
    """)
    lines = run(code)
    assert lines[:3] == ["child 0", "reader [66]", "parent ok"], "\n".join(lines)
    assert board.i2c_regs(0x40)[0x10] == 0x5A


@pytest.mark.timeout(150)
def test_parent_and_child_never_send_to_each_others_address(board):
    """Parent and child write at once for two seconds, the parent tag 0xA0 to registers
    0..127 of 0x20, the child tag 0xB0 to registers 128..255 of 0x40. A message sent
    to the address the other process set would land in a range nobody writes."""
    for addr in (0x20, 0x40):
        board.i2c_set(addr, 0, bytes(256))
    code = I2C.format(delay=board._i2c_sim_delay) + textwrap.dedent("""
        end = time.monotonic() + 2.0

        def child():
            try:
                i2c.open(1)
            except ConnectionRefusedError:
                pass  # the bus came open from the parent
            i = 0
            while time.monotonic() < end:
                i2c.write(0x40, bytes([128 + i % 128, 0xB0]))
                i += 1
            i2c.close()

        pid = os.fork()
        if pid == 0:
            try:
                child()
            except BaseException as e:
                print("child raised", type(e).__name__, e, flush=True)
                os._exit(1)
            os._exit(0)
        i = 0
        while time.monotonic() < end:
            i2c.write(0x20, bytes([i % 128, 0xA0]))
            i += 1
        print("child", wait(pid), flush=True)
        i2c.close()
    """)
    lines = run(code)
    assert lines[0] == "child 0", "\n".join(lines)
    regs20, regs48 = board.i2c_regs(0x20), board.i2c_regs(0x40)
    assert regs20[:128] == b"\xa0" * 128 and regs48[128:] == b"\xb0" * 128
    assert regs20[128:] == bytes(128), "the child's bytes landed in 0x20"
    assert regs48[:128] == bytes(128), "the parent's bytes landed in 0x40"


PWM_PARENT = """
import os, sys, korvane
chip, kch = sys.argv[1], sys.argv[2]
d = f"{chip}/pwm{kch}"
files = os.path.realpath(d) + "/"
p = korvane.PWMManager()
p.setup_pwm_channel(0, frequency_hz=50, duty_cycle=10)
p.start_pwm_channel(0)

def open_files():
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # the listing's own descriptor
    return out

def refused(call, error):
    try:
        call()
    except error as e:
        return str(e)
    raise AssertionError(f"not refused with {error.__name__}")

def child():
    c = korvane.PWMManager()
    c.cleanup()  # an empty table of its own
    assert not [f for f in open_files() if f.startswith(files)], open_files()
    assert refused(lambda: p.reset_pwm_channel(0), ValueError) == "PWM channel not initialized"
    assert refused(lambda: c.get_frequency(0), ValueError) == "PWM channel not initialized"
    # the parent's channel runs: not the child's to take
    assert "already exported and running" in refused(lambda: c.setup_pwm_channel(0), RuntimeError)

pid = os.fork()
if pid == 0:
    try:
        child()
    except BaseException as e:
        print("child raised", type(e).__name__, e, flush=True)
        os._exit(1)
    sys.exit(0)  # the whole interpreter exit, as a worker ends
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
with open(d + "/enable") as f:
    print("enable", f.read().strip(), flush=True)
print("frequency", p.get_frequency(0), flush=True)
p.reset_pwm_channel(0)
print("exported", os.path.isdir(d), flush=True)
"""


def test_child_leaves_the_parents_pwm_channel_alone(board):
    kch = 2 if board.profile == "pi5" else 0
    out = subprocess.run([sys.executable, "-c", PWM_PARENT, board.pwm_chip_path, str(kch)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["child 0", "enable 1", "frequency 50.0", "exported False"], \
        out.stdout + out.stderr
