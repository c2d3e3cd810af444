"""The GPIO access layer (src/periph) on its own, through tests/periph/periph_check.cpp.

The check program is built from the layer's sources with g++ directly (no Python in it)
and run in three modes: ``host`` (parsing, timing arithmetic, the dispatch thread and
edge waits over a pipe), ``board`` (claims, levels, edges, debounce, waits and the
software PWM generator against the simulated board's gpio-sim chip) and ``exit`` (a
process that leaves threads running must simply exit).
"""
import hashlib
import os
import subprocess
import time

import pytest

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


def _build():
    """Builds the check program once per source state into build/ (shared with the VM);
    a KORVANE_SANITIZE build gets the same sanitizer. Returns (path, error text)."""
    sanitize = os.environ.get("KORVANE_SANITIZE", "")
    cpp, inputs = _sources()
    h = hashlib.sha256(sanitize.encode())
    for path in inputs:
        with open(path, "rb") as f:
            h.update(path.encode() + b"\0" + f.read())
    out_dir = os.path.join(ROOT, "build", "periph-check", h.hexdigest()[:16])
    exe = os.path.join(out_dir, "periph_check")
    if os.path.exists(exe):
        return exe, None
    os.makedirs(out_dir, exist_ok=True)
    flags = ["-std=c++20", "-O2", "-g", "-pthread", "-Wall", "-Wextra", "-Werror",
             "-Wno-missing-field-initializers", "-I", os.path.join(ROOT, "src")]
    if sanitize == "thread":
        flags += ["-fsanitize=thread"]
    elif sanitize == "address":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    tmp = exe + f".tmp{os.getpid()}"
    r = subprocess.run(["g++", *flags, *cpp, "-o", tmp], capture_output=True, text=True)
    if r.returncode != 0:
        return None, "building periph_check failed:\n" + r.stderr[-6000:]
    os.replace(tmp, exe)
    return exe, None


# On the host the program is built while the tests are collected, before the rig boots
# its VMs, so that the board tests find it there (a compiler in the emulated CPU takes
# minutes). Inside the VM it is only built if it is missing.
_BUILT = _build() if not os.environ.get("KORVANE_RIG_VM") else None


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
