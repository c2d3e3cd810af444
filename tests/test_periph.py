"""The GPIO access layer (src/periph) on its own, through tests/periph/periph_check.cpp.

The check program is built from the layer's sources with g++ directly (no Python in it;
the aarch64 VM's with the cross compiler on the host)
and run in three modes: ``host`` (parsing, timing arithmetic, the dispatch thread and
edge waits over a pipe), ``board`` (claims, levels, edges, debounce, waits and the
software PWM generator against the simulated board's gpio-sim chip) and ``exit`` (a
process that leaves threads running must simply exit).
"""
import hashlib
import os
import platform
import shutil
import subprocess
import time

import pytest

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_SRC = os.path.join(ROOT, "tests", "periph", "periph_check.cpp")
LAYER = ["board", "gpio_chip", "line_request", "input_line", "edge_watcher", "edge_wait",
         "output_line", "soft_pwm", "private_fd"]


def _sources():
    periph = os.path.join(ROOT, "src", "periph")
    cpp = [CHECK_SRC] + [os.path.join(periph, n + ".cpp") for n in LAYER]
    hpp = sorted(os.path.join(periph, f) for f in os.listdir(periph) if f.endswith(".hpp"))
    common = sorted(os.path.join(ROOT, "src", "common", f) for f in os.listdir(os.path.join(ROOT, "src", "common")))
    return cpp, cpp + hpp + common


def _compiler(arch):
    """The C++ compiler that builds for ``arch`` here: g++ for this machine's own
    architecture, else Debian's cross compiler (the aarch64 VM's program is built on the
    host: g++ under emulation takes minutes)."""
    return "g++" if arch == platform.machine() else f"{arch}-linux-gnu-g++"


def _build(arch=None, wait=True):
    """Builds the check program for ``arch`` (default: this machine's) once per source
    state into build/periph-check/<arch>/ (shared with the VMs); a
    KORVANE_SANITIZE build gets the same sanitizer. Returns (path, error text), or
    (path, the compiler's Popen) with ``wait=False``."""
    arch = arch or platform.machine()
    sanitize = os.environ.get("KORVANE_SANITIZE", "") if arch == platform.machine() else ""
    cxx = _compiler(arch)
    cpp, inputs = _sources()
    h = hashlib.sha256(f"{arch}\0{sanitize}".encode())  # the same key on the host and in the VM
    for path in inputs:
        with open(path, "rb") as f:
            h.update(path.encode() + b"\0" + f.read())
    out_dir = os.path.join(ROOT, "build", "periph-check", arch, h.hexdigest()[:16])
    exe = os.path.join(out_dir, "periph_check")
    if os.path.exists(exe):
        return exe, None
    if not shutil.which(cxx):
        return None, f"no {cxx} here to build periph_check for {arch}"
    os.makedirs(out_dir, exist_ok=True)
    flags = ["-std=c++20", "-O2", "-g", "-pthread", "-Wall", "-Wextra", "-Werror",
             "-Wno-missing-field-initializers", "-I", os.path.join(ROOT, "src")]
    if sanitize == "thread":
        flags += ["-fsanitize=thread"]
    elif sanitize == "address":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    tmp = exe + f".tmp{os.getpid()}"
    proc = subprocess.Popen([cxx, *flags, *cpp, "-o", tmp], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return _finish(exe, proc) if wait else (exe, proc)


def _finish(exe, proc):
    if not isinstance(proc, subprocess.Popen):
        return exe, proc
    _, err = proc.communicate()
    if proc.returncode != 0:
        return None, "building periph_check failed:\n" + err[-6000:]
    os.replace(exe + f".tmp{os.getpid()}", exe)
    return exe, None


def _build_for_vms():
    """On the host: this machine's program, and the aarch64 one when the cross compiler
    is there (for the aarch64 VM), compiled side by side. Returns this machine's."""
    started = [_build(wait=False)]
    if platform.machine() != "aarch64" and shutil.which(_compiler("aarch64")):
        started.append(_build("aarch64", wait=False))
    return [_finish(*s) for s in started][0]


# On the host the program is built once the tests are collected, before the rig boots its
# VMs, so that the board tests find it there (a compiler in the emulated CPU takes
# minutes), and only when the selection has tests of this file (tests/conftest.py calls
# prebuild). Inside a VM it is only built if it is missing.
_BUILT = None


def prebuild():
    global _BUILT
    if _BUILT is None and not os.environ.get("KORVANE_RIG_VM"):
        _BUILT = _build_for_vms()


@pytest.fixture(scope="session")
def periph_check():
    """Path of the built check program."""
    exe, error = _BUILT if _BUILT and _BUILT[0] else _build()
    assert exe, error
    return exe


def _run(exe, mode, timeout):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # the interpreter's sanitizer runtime is not this program's
    env.setdefault("TSAN_OPTIONS", "halt_on_error=1")
    started = time.monotonic()
    r = subprocess.run([exe, mode], capture_output=True, text=True, timeout=timeout, env=env)
    return r, time.monotonic() - started


def _assert_passed(r, mode):
    out = r.stdout + r.stderr
    print(out)
    assert r.returncode == 0, f"periph_check {mode} exited with {r.returncode}:\n{out[-8000:]}"
    assert " 0 failed" in r.stdout and " passed" in r.stdout, out[-8000:]


def test_layer_on_host(periph_check):
    r, _ = _run(periph_check, "host", 60)
    _assert_passed(r, "host")


# ---------------------------------------------------------------- on the simulated board

@pytest.mark.timeout(300)
def test_layer_on_board(board, periph_check):
    r, _ = _run(periph_check, "board", 240)
    _assert_passed(r, "board")


@pytest.mark.timeout(300)
def test_exit_with_threads_running(board, periph_check):
    # A dispatch thread blocked in poll, one dropped without a join, and a generator
    # toggling a line at 1 kHz: returning from main must end the process with status 0.
    r, took = _run(periph_check, "exit", 30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "exiting with threads running" in r.stdout
    assert took < 10
