"""The pin-function tool (tools/pinfunc) and its runner (src/periph/pin_tool.cpp).

- Register logic, per SoC family, against a recording register window: every read,
  write and delay in order, with the registers preset so that each bit the tool must
  leave alone is set.
- The image the module carries: an executable of the module's own architecture.
- The runner with stand-in images: the argument vector, the descriptors the child
  sees, the wait status, the descriptors left behind.
- On the board: the carried tool against the GPIO memory stand-in, and what a user
  reads when it fails.
"""
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

import pytest

import korvane
from helpers import build_program

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL_DIR = os.path.join(ROOT, "tools", "pinfunc")


_build = build_program


def _programs():
    c_flags = ["-std=c11", "-O2", "-Wall", "-Wextra", "-Werror"]
    regs = _build("pinfunc_check", "gcc",
                  [os.path.join(ROOT, "tests", "pinfunc", "pinfunc_check.c"),
                   os.path.join(TOOL_DIR, "pinfunc_regs.c"), os.path.join(TOOL_DIR, "pinfunc.h")],
                  c_flags + ["-I", TOOL_DIR])
    dump = _build("argv_dump", "gcc", [os.path.join(ROOT, "tests", "periph", "argv_dump.c")], c_flags)
    sanitize = {"address": ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"],
                "thread": ["-fsanitize=thread"]}.get(os.environ.get("KORVANE_SANITIZE", ""), [])
    runner = _build("pin_tool_check", "g++",
                    [os.path.join(ROOT, "tests", "periph", "pin_tool_check.cpp"),
                     os.path.join(ROOT, "src", "periph", "pin_tool.cpp"),
                     os.path.join(ROOT, "src", "periph", "pin_tool.hpp"),
                     os.path.join(ROOT, "src", "common", "result.hpp")],
                    ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "src"), *sanitize])
    return {"regs": regs, "dump": dump, "runner": runner}


# Built on the host while the tests are collected (a compiler in the VM takes minutes).
# (The arm64 root that runs the host tests under emulation has no compiler: the
# checks that need these programs are left to the host's own run there.)
_HAVE_COMPILERS = bool(shutil.which("gcc") and shutil.which("g++"))
_PROGRAMS = _programs() if _HAVE_COMPILERS and not os.environ.get("KORVANE_RIG_VM") else None


@pytest.fixture(scope="session")
def programs():
    if not _HAVE_COMPILERS:
        pytest.skip("no C compiler on this machine to build the check programs")
    return _PROGRAMS or _programs()


# ---------------------------------------------------------------- register logic
def _record(programs, *args):
    r = subprocess.run([programs["regs"], *map(str, args)], capture_output=True, text=True, check=True)
    lines = r.stdout.splitlines()
    return lines[:-1] if lines[-1].startswith("result 0") else lines


def R(off, v):
    return f"R {off:#x} {v:#x}"


def W(off, v):
    return f"W {off:#x} {v:#x}"


def _changed(off, old, new):
    """The write of a read-modify-write: none when it would change nothing."""
    return [W(off, new)] if new != old else []


def _rp1_set(ctrl_off, pad_off, ctrl, pad, fsel, pull_bits):
    """What muxing an RP1 pin must do, from the register layout: pad IE on and OD
    off, CTRL overrides cleared with FUNCSEL, then the pad pull (bit 2 down, 3 up)."""
    pad1 = (pad | 0x40) & ~0x80
    ctrl1 = (ctrl & ~0xF01F) | fsel
    seq = [R(pad_off, pad), *_changed(pad_off, pad, pad1), R(ctrl_off, ctrl), *_changed(ctrl_off, ctrl, ctrl1)]
    if pull_bits is not None:
        seq += [R(pad_off, pad1), *_changed(pad_off, pad1, (pad1 & ~0xC) | pull_bits)]
    return seq


@pytest.mark.parametrize("gpio, alt, pull, pull_bits, ctrl_off, pad_off", [
    (18, 3, "pd", 0x4, 0x94, 0x2004C),
    (19, 3, "pu", 0x8, 0x9C, 0x20050),
    (0, 8, "pn", 0x0, 0x04, 0x20004),
    (30, 1, "pd", 0x4, 0x4014, 0x2400C),   # bank 1, GPIO 28-33
    (53, 0, "-", None, 0x809C, 0x28050),   # bank 2, GPIO 34-53; the pull left alone
])
@pytest.mark.parametrize("ctrl, pad", [(0x3030F01F, 0x9B), (0xFFFFFFFF, 0xFFFFFFFF), (0, 0)])
def test_rp1_registers(programs, gpio, alt, pull, pull_bits, ctrl_off, pad_off, ctrl, pad):
    log = _record(programs, "rp1", "set", gpio, f"a{alt}", pull, f"{ctrl_off:x}={ctrl:x}", f"{pad_off:x}={pad:x}")
    assert log == _rp1_set(ctrl_off, pad_off, ctrl, pad, alt, pull_bits)
    assert any(line.startswith("W") for line in log)  # each preset needs at least one change


@pytest.mark.parametrize("gpio, alt, code, pull, pull_code", [
    (18, 5, 0b010, "pd", 2),
    (19, 5, 0b010, "pu", 1),
    (40, 0, 0b100, "pn", 0),
    (57, 4, 0b011, "pd", 2),
])
@pytest.mark.parametrize("preset", [0x2AAAAAAA, 0xFFFFFFFF, 0])
def test_bcm2711_registers(programs, gpio, alt, code, pull, pull_code, preset):
    fsel, fshift = (gpio // 10) * 4, (gpio % 10) * 3
    pud, pshift = 0xE4 + (gpio // 16) * 4, (gpio % 16) * 2
    log = _record(programs, "bcm2711", "set", gpio, f"a{alt}", pull, f"{fsel:x}={preset:x}", f"{pud:x}={preset:x}")
    assert log == [R(fsel, preset), *_changed(fsel, preset, (preset & ~(7 << fshift)) | (code << fshift)),
                   R(pud, preset), *_changed(pud, preset, (preset & ~(3 << pshift)) | (pull_code << pshift))]


# The function and pull registers hold several pins' fields and the kernel changes
# them too: a pin that is already as asked gets no write at all, and otherwise only
# the register whose value changes is written. Every other field is set in the presets.
@pytest.mark.parametrize("soc, args, presets, writes", [
    # already set: reads only
    ("rp1", (18, "a3", "pd"), ["94=30300003", "2004c=57"], []),
    ("rp1", (53, "a0", "-"), ["809c=30300000", "28050=5b"], []),
    ("bcm2711", (18, "a5", "pd"), ["4=0a249249", "e8=aaaaaaaa"], []),
    ("bcm2711", (57, "a4", "-"), ["14=ff7fffff"], []),
    ("bcm2835", (18, "a5", "-"), ["4=0a249249"], []),
    # one register differs: that one only
    ("rp1", (18, "a3", "pu"), ["94=30300003", "2004c=57"], [W(0x2004C, 0x5B)]),
    ("rp1", (18, "a3", "pd"), ["94=30300003", "2004c=d7"], [W(0x2004C, 0x57)]),   # output disabled in the pad
    ("rp1", (18, "a3", "pd"), ["94=30301003", "2004c=57"], [W(0x94, 0x30300003)]),  # an output override
    ("bcm2711", (18, "a5", "pu"), ["4=0a249249", "e8=aaaaaaaa"], [W(0xE8, 0xAAAAAA9A)]),
    ("bcm2711", (18, "a0", "pd"), ["4=0a249249", "e8=aaaaaaaa"], [W(0x4, 0x0C249249)]),
])
def test_only_changed_registers_are_written(programs, soc, args, presets, writes):
    log = _record(programs, soc, "set", *args, *presets)
    assert [line for line in log if not line.startswith("R")] == writes


@pytest.mark.parametrize("gpio, alt, code, pull, pull_code", [
    (18, 5, 0b010, "pd", 1),   # GPPUD: 1 down, 2 up (the other way round from the BCM2711)
    (19, 3, 0b111, "pu", 2),
    (40, 2, 0b110, "pn", 0),   # GPPUDCLK1 for GPIO 32-53
])
def test_bcm2835_registers(programs, gpio, alt, code, pull, pull_code):
    fsel, fshift = (gpio // 10) * 4, (gpio % 10) * 3
    clk = 0x98 + (gpio // 32) * 4
    preset = 0x09249249  # every GPIO of the register an output
    log = _record(programs, "bcm2835", "set", gpio, f"a{alt}", pull, f"{fsel:x}={preset:x}")
    assert log == [R(fsel, preset), W(fsel, (preset & ~(7 << fshift)) | (code << fshift)),
                   W(0x94, pull_code), "D 10", W(clk, 1 << (gpio % 32)), "D 10",
                   W(0x94, 0), "D 10", W(clk, 0), "D 10"]


@pytest.mark.parametrize("soc, gpio, alt", [
    ("bcm2711", 18, 6), ("bcm2835", 18, 8), ("rp1", 54, 3), ("bcm2711", 58, 0), ("bcm2835", 54, 0)])
def test_what_a_soc_does_not_have_is_not_written(programs, soc, gpio, alt):
    assert _record(programs, soc, "set", gpio, f"a{alt}", "pd") == ["result -1"]


@pytest.mark.parametrize("soc, gpio, presets, state", [
    ("rp1", 18, ["94=3", "2004c=44"], "3 3 1"),          # a3, pull-down
    ("rp1", 18, ["94=5", "10004=40000", "2004c=48"], "-2 5 2"),  # GPIO with its RIO OE bit: output, pull-up
    ("rp1", 18, ["94=1f"], "-3 31 0"),                   # no function
    ("bcm2711", 18, ["4=2000000", "e8=20"], "5 2 1"),    # a5, pull-down
    ("bcm2835", 18, ["4=2000000"], "5 2 3"),             # a pull that cannot be read back
])
def test_get(programs, soc, gpio, presets, state):
    log = _record(programs, soc, "get", gpio, *presets)
    assert log[-1] == f"state {state}"
    assert not any(line.startswith("W") for line in log)


# ---------------------------------------------------------------- the carried image
def embedded_image():
    """The tool's executable image as the module carries it (found in the module file)."""
    with open(korvane.__file__, "rb") as f:
        data = f.read()
    start = data.find(b"\x7fELF", 1)
    while start != -1:
        shoff, = struct.unpack_from("<Q", data, start + 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, start + 0x3A)
        end = start + shoff + shentsize * shnum
        if end <= len(data) and b"usage: pinfunc set GPIO" in data[start:end]:
            return data[:64], data[start:end]
        start = data.find(b"\x7fELF", start + 1)
    pytest.fail("no executable image in the module")


def test_image_is_an_executable_of_the_module_architecture(tmp_path):
    module_header, image = embedded_image()
    e_type, e_machine = struct.unpack_from("<HH", image, 0x10)
    assert image[4:6] == module_header[4:6]              # class and byte order
    assert e_machine == struct.unpack_from("<H", module_header, 0x12)[0]
    assert e_type == 3                                   # ET_DYN: a position-independent executable
    exe = tmp_path / "pinfunc"
    exe.write_bytes(image)
    exe.chmod(0o755)
    r = subprocess.run([exe, "set", "18"], capture_output=True, text=True)
    assert (r.returncode, r.stderr.splitlines()[0]) == (2, "usage: pinfunc set GPIO FUNCTION [PULL]")


@pytest.mark.parametrize("args", [[], ["set"], ["set", "18", "a9"], ["set", "18", "a3", "px"], ["set", "x", "a3"],
                                  ["set", "18", "a3", "pd", "x"], ["get"], ["get", "18", "x"], ["move", "18"]])
def test_tool_refuses_other_command_lines(tmp_path, args):
    exe = tmp_path / "pinfunc"
    exe.write_bytes(embedded_image()[1])
    exe.chmod(0o755)
    r = subprocess.run([exe, *args], capture_output=True, text=True)
    assert r.returncode == 2 and r.stderr.startswith("usage: pinfunc set GPIO FUNCTION [PULL]\n")


# ---------------------------------------------------------------- the runner
def _run_image(programs, tmp_path, *args, env=None, options=(), full=False):
    """Runs the stand-in through the runner: (result line, the stand-in's dump or None),
    and with `full` also the runner's further output lines and its standard error."""
    out = tmp_path / "dump"
    e = dict(os.environ, ARGV_DUMP_OUT=str(out), **(env or {}))
    e.pop("LD_PRELOAD", None)
    cmd = [programs["runner"], *options, programs["dump"], *args]
    r = subprocess.run(cmd, capture_output=True, text=True, env=e, check=True, timeout=120)
    result, fds, *more = r.stdout.splitlines()
    before, after = map(int, fds.split()[1:])
    assert before == after, "a descriptor was left behind"
    dump = out.read_text().splitlines() if out.exists() else None
    return (result, dump, more, r.stderr) if full else (result, dump)


def test_runner_argument_vector_and_descriptors(programs, tmp_path):
    result, dump = _run_image(programs, tmp_path, "set", "18", "a3", "pd")
    assert result == "ok"
    args = [line[4:] for line in dump if line.startswith("arg ")]
    assert args[1:] == ["set", "18", "a3", "pd"]
    assert args[0].startswith("/proc/self/fd/") and args[0][len("/proc/self/fd/"):].isdigit()
    # the standard streams only: not the image's descriptor, not the eventfd
    assert sorted(line for line in dump if line.startswith("fd ")) == ["fd 0", "fd 1", "fd 2"]


@pytest.mark.parametrize("env, message", [
    ({"ARGV_DUMP_EXIT": "1"}, "error: pinctrl exited with status: 256 (exit code 1)"),
    ({"ARGV_DUMP_EXIT": "3"}, "error: pinctrl exited with status: 768 (exit code 3)"),
    ({"ARGV_DUMP_SIGNAL": "9"}, "error: pinctrl exited with status: 9 (killed by signal 9)"),
])
def test_runner_reports_the_wait_status(programs, tmp_path, env, message):
    result, dump = _run_image(programs, tmp_path, "x", env=env)
    assert result == message and dump is not None


def test_runner_without_a_descriptor_to_spare(programs, tmp_path):
    result, dump = _run_image(programs, tmp_path, "set", options=["--no-descriptors"])
    assert result.startswith('error: memfd_create("pinctrl") failed: Too many open files')
    assert dump is None  # no child was started


# The runner waits for its own child only: neither SIGCHLD ignored (the kernel would
# reap a child that signals its exit) nor another thread waiting for any child may
# take the tool's exit status.
@pytest.mark.parametrize("options, more", [
    (["--ignore-sigchld", "--repeat", "3"], []),
    (["--waiter", "--repeat", "300"], ["waiter 0"]),
    (["--ignore-sigchld", "--waiter", "--repeat", "10"], ["waiter 0"]),
], ids=["sigchld-ignored", "thread-in-waitpid", "both"])
@pytest.mark.parametrize("exit_code, message", [
    ("0", "ok"), ("1", "error: pinctrl exited with status: 256 (exit code 1)")])
def test_runner_waits_for_its_own_child(programs, tmp_path, options, more, exit_code, message):
    result, dump, rest, _ = _run_image(programs, tmp_path, "set", env={"ARGV_DUMP_EXIT": exit_code},
                                       options=options, full=True)
    assert (result, rest) == (message, more)
    assert dump is not None


# The tool's reason reaches the exception text (after the wait status) and still our
# standard error, also when the program runs with descriptors 0 and 1 closed (the
# image's descriptor would otherwise become one of them and the child's stderr be lost).
@pytest.mark.parametrize("close_std, child_fds", [(False, ["fd 0", "fd 1", "fd 2"]), (True, ["fd 2"])])
@pytest.mark.parametrize("said, reason", [
    ("pinfunc: cannot open /dev/gpiomem0: it does not exist\n", ": pinfunc: cannot open /dev/gpiomem0: it does not exist"),
    ("first line\nsecond line\n", ": first line"),
    ("no newline at the end", ": no newline at the end"),
    ("x" * 3000 + "\n", ": " + "x" * 1024),   # bounded
    ("", ""),
])
def test_runner_appends_the_tools_reason(programs, tmp_path, close_std, child_fds, said, reason):
    options = ["--close-std"] if close_std else []
    result, dump, _, stderr = _run_image(programs, tmp_path, "set", env={"ARGV_DUMP_EXIT": "1", "ARGV_DUMP_STDERR": said},
                                         options=options, full=True)
    assert result == "error: pinctrl exited with status: 256 (exit code 1)" + reason
    assert stderr == said  # passed on whole
    assert sorted(line for line in dump if line.startswith("fd ")) == child_fds


def test_runner_passes_on_what_a_successful_tool_says(programs, tmp_path):
    result, _, _, stderr = _run_image(programs, tmp_path, "set", env={"ARGV_DUMP_STDERR": "a warning\n"}, full=True)
    assert (result, stderr) == ("ok", "a warning\n")


def test_runner_with_an_image_that_does_not_run(programs, tmp_path):
    junk = tmp_path / "junk"
    junk.write_bytes(b"\0" * 100)
    e = dict(os.environ)
    e.pop("LD_PRELOAD", None)
    r = subprocess.run([programs["runner"], junk, "x"], capture_output=True, text=True, check=True, env=e)
    result, fds = r.stdout.splitlines()
    assert result.startswith("error: cannot start pinctrl (/proc/self/fd/") and "Exec format error" in result
    assert fds.split()[1] == fds.split()[2]


# ---------------------------------------------------------------- on the board
@pytest.fixture
def tool(board, tmp_path):
    """The carried tool as a file, run as `tool(*args)` -> CompletedProcess."""
    exe = tmp_path / "pinfunc"
    exe.write_bytes(embedded_image()[1])
    exe.chmod(0o755)
    return lambda *args, **kw: subprocess.run([exe, *map(str, args)], capture_output=True, text=True, **kw)


def test_tool_sets_and_gets(board, tool):
    r = tool("set", 18, "a2", "pu")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert board.pin_function(18) == ("a2", "pu")
    assert tool("get", 18).stdout == "18: a2 pu\n"
    assert tool("set", 18, "a0").returncode == 0  # the pull stays
    assert board.pin_function(18) == ("a0", "pu")
    r = tool("set", 60, "a0")
    assert r.returncode == 1
    top = "53" if board.profile == "pi5" else "57"
    soc = "RP1" if board.profile == "pi5" else "BCM2711"
    assert r.stderr == f"pinfunc: GPIO 60 does not exist on the {soc} (GPIO 0 to {top})\n"


@pytest.mark.profiles("pi4")
def test_tool_refuses_a_function_the_bcm2711_has_not(board, tool):
    r = tool("set", 18, "a7", "pd")
    assert (r.returncode, r.stderr) == (1, "pinfunc: the BCM2711 has no alternate function a7 (a0 to a5)\n")


def _internal_error(excinfo):
    e = excinfo.value
    assert type(e).__name__ == "InternalError" and not isinstance(e, Exception)
    return str(e)


def test_missing_gpio_memory(board, capfd):
    pwm = korvane.PWMManager()
    os.rename(board.gpiomem_path, board.gpiomem_path + ".away")
    try:
        with pytest.raises(BaseException) as e:
            pwm.setup_pwm_channel(0)
        reason = (f"pinfunc: cannot open {board.gpiomem_path}: it does not exist "
                  "(the kernel's GPIO memory driver, rpi-gpiomem, provides it)")
        assert _internal_error(e) == f"Failed to set pin: pinctrl exited with status: 256 (exit code 1): {reason}"
        assert capfd.readouterr().err == reason + "\n"  # passed on as well
    finally:
        os.rename(board.gpiomem_path + ".away", board.gpiomem_path)
    assert not board.pwm_state(2 if board.profile == "pi5" else 0)["exported"]
    pwm.setup_pwm_channel(0)  # the table is free and unchanged
    pwm.cleanup()


def _without_dac_override(code):
    """Runs `code` in a new interpreter as root without the capabilities that let root
    open any file: then the files' modes and owners decide, as for a user."""
    env = dict(os.environ)
    return subprocess.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner",
                           sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


SETUP_TWICE = """
import korvane
p = korvane.PWMManager()
for _ in range(2):
    try:
        p.setup_pwm_channel(0)
        print("ok")
    except BaseException as e:
        print(type(e).__name__, e)
"""


def test_gpio_memory_not_writable(board):
    os.chown(board.gpiomem_path, 1000, 1000)  # mode 0660: neither owner nor group
    try:
        r = _without_dac_override(SETUP_TWICE)
    finally:
        os.chown(board.gpiomem_path, 0, 0)
    reason = f"pinfunc: cannot open {board.gpiomem_path}: Permission denied: run as root or as a member of group '"
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith(
        f"InternalError Failed to set pin: pinctrl exited with status: 256 (exit code 1): {reason}") for line in lines)
    assert r.stderr.splitlines()[0].startswith(reason)


# With descriptors 0 and 1 closed, a new descriptor takes one of them: the image's
# and the pipe's must not, or the tool's standard error is lost.
STREAMS_CLOSED = """
import os, korvane
os.close(0)
os.close(1)
try:
    korvane.PWMManager().setup_pwm_channel(0)
    text = "ok"
except BaseException as e:
    text = f"{type(e).__name__} {e}"
os.write(2, f"result {text}\\n".encode())
"""


def test_reason_with_standard_streams_closed(board):
    os.rename(board.gpiomem_path, board.gpiomem_path + ".away")
    try:
        r = subprocess.run([sys.executable, "-c", STREAMS_CLOSED], capture_output=True, text=True, timeout=60)
    finally:
        os.rename(board.gpiomem_path + ".away", board.gpiomem_path)
    reason = (f"pinfunc: cannot open {board.gpiomem_path}: it does not exist "
              "(the kernel's GPIO memory driver, rpi-gpiomem, provides it)")
    assert r.stderr.splitlines() == [
        reason, f"result InternalError Failed to set pin: pinctrl exited with status: 256 (exit code 1): {reason}"]


# Waiting for the tool depends neither on the program's SIGCHLD disposition (ignored,
# the kernel would reap a child that reports its exit) nor on a thread that waits for
# any child meanwhile.
OTHER_WAITERS = """
import os, signal, subprocess, sys, threading, korvane
mode = sys.argv[1]
pwm = korvane.PWMManager()
runs = 3
if mode == "sigchld-ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
else:
    sleeper = subprocess.Popen(["sleep", "60"])
    taken = []
    def waiter():
        while True:
            pid, _ = os.wait()
            if pid == sleeper.pid:
                return
            taken.append(pid)
    t = threading.Thread(target=waiter)
    t.start()
    runs = 5
try:
    for _ in range(runs):
        pwm.setup_pwm_channel(0)
        pwm.reset_pwm_channel(0)
    print("ok")
except BaseException as e:
    print(type(e).__name__, e)
if mode != "sigchld-ignored":
    sleeper.kill()
    t.join()
    print("taken", len(taken))
"""


@pytest.mark.parametrize("mode, more", [("sigchld-ignored", []), ("os.wait", ["taken 0"])])
def test_setup_with_other_child_waiters(board, mode, more):
    r = subprocess.run([sys.executable, "-c", OTHER_WAITERS, mode], capture_output=True, text=True, timeout=120)
    assert r.stdout.splitlines() == ["ok", *more], r.stderr
    assert board.pin_function(18) == ("a3" if board.profile == "pi5" else "a5", "pd")


# vm.memfd_noexec (Linux 6.3+) holds per pid namespace and can only be raised there:
# each case runs in a pid namespace of its own, so the VM's own setting stays 0.
NOEXEC = """
import korvane
p = korvane.PWMManager()
try:
    p.setup_pwm_channel(0)
    p.cleanup()
    print("ok")
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("policy, expected", [
    (1, "ok"),
    (2, 'InternalError Failed to set pin: memfd_create("pinctrl") failed: Permission denied (errno 13): '
        "the sysctl vm.memfd_noexec is 2, which forbids executable in-memory files (0 or 1 allows them)"),
])
def test_memfd_noexec(board, policy, expected):
    # A sanitizer runtime that the test run preloads goes to the interpreter alone.
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", None)
    python = ["env", f"LD_PRELOAD={preload}", sys.executable] if preload else [sys.executable]
    script = f'echo {policy} > /proc/sys/vm/memfd_noexec && "$@"'
    r = subprocess.run(["unshare", "--pid", "--fork", "sh", "-c", script, "sh", *python, "-c", NOEXEC],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.stdout.splitlines() == [expected], (r.returncode, r.stderr)
    with open("/proc/sys/vm/memfd_noexec") as f:
        assert f.read().strip() == "0"  # this namespace's is untouched


def _export_owned_by(board, channel, uid):
    d = f"{board.pwm_chip_path}/pwm{channel}"
    with open(f"{board.pwm_chip_path}/export", "w") as f:
        f.write(str(channel))
    for name in ("period", "duty_cycle", "enable", "polarity"):
        os.chown(f"{d}/{name}", uid, uid)
    return d


def test_channel_files_that_never_become_writable(board):
    kch = 2 if board.profile == "pi5" else 0
    d = _export_owned_by(board, kch, 1000)
    before = board.pin_function(18)
    started = time.monotonic()
    r = _without_dac_override(SETUP_TWICE)
    lines = r.stdout.splitlines()
    expected = (f"RuntimeError cannot open {d}/period: Permission denied (still, 2000 ms after the export; "
                "udev gives group 'gpio' write access to exported channels: run as root or as a member of that group)")
    # the channel was exported by someone else: left exported, so the next set-up
    # finds the same files; the pin is routed only once the channel is ours
    assert lines == [expected, expected], r.stderr
    assert 2 <= time.monotonic() - started < 60  # bounded waits
    assert os.path.isdir(d) and board.pin_function(18) == before


def test_channel_files_that_become_writable_a_moment_later(board):
    kch = 2 if board.profile == "pi5" else 0
    d = _export_owned_by(board, kch, 1000)

    def udev():
        time.sleep(0.5)
        for name in ("period", "duty_cycle", "enable", "polarity"):
            os.chown(f"{d}/{name}", 0, 0)

    t = threading.Thread(target=udev)
    t.start()
    try:
        r = _without_dac_override(SETUP_TWICE.replace("range(2)", "range(1)"))
    finally:
        t.join()
    assert r.stdout.splitlines() == ["ok"], r.stderr
    assert board.pwm_state(kch)["period"] == 1_000_000


def test_korvane_descriptors_are_close_on_exec(board, k):
    """The tool must inherit nothing: every descriptor korvane holds is close-on-exec."""
    before = set(os.listdir("/proc/self/fd"))
    k.add_input_pin(17)
    k.assign_callback(17, lambda: None)
    k.add_output_pin(22)
    k.setup_pwm(23, frequency_hz=50)
    k.start_pwm(23)
    pwm = korvane.PWMManager()
    pwm.setup_pwm_channel(0)
    try:
        new = set(os.listdir("/proc/self/fd")) - before
        assert len(new) >= 8  # line requests, eventfds, the channel's files
        for fd in new:
            try:
                with open(f"/proc/self/fdinfo/{fd}") as f:
                    flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            except FileNotFoundError:
                continue  # the listing's own descriptor
            assert flags & os.O_CLOEXEC, f"fd {fd} ({os.readlink(f'/proc/self/fd/{fd}')}) is inherited by a child"
    finally:
        pwm.cleanup()
