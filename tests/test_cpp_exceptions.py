"""No C++ exception reaches the interpreter: the one an allocation throws inside a method
becomes MemoryError, any other the module's InternalError, and the process goes on."""
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

# Makes the next operator new of the process throw, on request (LD_PRELOAD).
SHIM = r"""
#include <cstdlib>
#include <new>
#include <stdexcept>
static int next_new_throws;
extern "C" void throw_from_next_new(int kind) { next_new_throws = kind; }
void* operator new(std::size_t n) {
    int kind = next_new_throws;
    next_new_throws = 0;
    if (kind == 1) throw std::bad_alloc();
    if (kind == 2) throw std::length_error("injected");
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
"""

CHILD = textwrap.dedent("""
    import ctypes, sys, korvane
    throw_from_next_new = ctypes.CDLL(None).throw_from_next_new
    kind = int(sys.argv[1])

    def attempt(call):
        throw_from_next_new(kind)
        try:
            call()
        except BaseException as e:
            print(type(e).__name__, e)
        throw_from_next_new(0)

    attempt(korvane.Korvane)  # the first one creates the shared registry
    k = korvane.Korvane()
    attempt(lambda: k.add_input_pin(17))
    try:
        k.add_input_pin(17)  # no board here: refused as usual, nothing left broken
    except RuntimeError:
        print("usable")
""")


SHIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "test-shim")


def _lib(arch):
    return os.path.join(SHIM_DIR, arch, "libthrow.so")


def _build(arch, compiler):
    os.makedirs(os.path.dirname(_lib(arch)), exist_ok=True)
    src = os.path.join(SHIM_DIR, "libthrow.cpp")
    with open(src, "w") as f:
        f.write(SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", src, "-o", _lib(arch)], check=True)


# Built on the host while the tests are collected, for this machine and, with the cross
# compiler, for the aarch64 board; the VM finds it in the shared checkout. (The arm64
# root that runs the host tests under emulation has no compiler: it gets none.)
if not os.environ.get("KORVANE_RIG_VM"):
    if shutil.which("g++"):
        _build(platform.machine(), "g++")
    if platform.machine() != "aarch64" and shutil.which("aarch64-linux-gnu-g++"):
        _build("aarch64", "aarch64-linux-gnu-g++")


@pytest.fixture
def shim():
    if any(s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan")):
        pytest.skip("the sanitizer runtime's operator new comes first")
    if not os.path.exists(_lib(platform.machine())):
        pytest.skip("no compiler here to build the shim for this machine")
    return _lib(platform.machine())


@pytest.mark.parametrize("kind,expected", [(1, "MemoryError"), (2, "InternalError unexpected C++ exception: injected")],
                         ids=["bad_alloc", "other"])
def test_cpp_exceptions_become_python_exceptions(shim, kind, expected):
    env = dict(os.environ, LD_PRELOAD=shim)
    r = subprocess.run([sys.executable, "-c", CHILD, str(kind)], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert [line.rstrip() for line in r.stdout.splitlines()] == [expected, expected, "usable"], r.stderr


DISPATCH_CHILD = textwrap.dedent("""
    import ctypes, sys, time, korvane
    from korvane import InternPullResistorState as Pull, TriggerEdge
    throw_from_next_new = ctypes.CDLL(None).throw_from_next_new
    k = korvane.Korvane()
    k.add_input_pin(17, Pull.PULLDOWN)
    calls = []
    k.assign_callback(17, lambda: calls.append(1), TriggerEdge.RISING, 0)
    throw_from_next_new(1)  # taken by the dispatch of the next edge
    print("ready", flush=True)
    sys.stdin.readline()  # the edge came
    time.sleep(1)
    print("calls", len(calls), flush=True)
    try:
        k.unassign_callbacks(17)
    except BaseException as e:
        print(type(e).__name__, e, flush=True)
    k.assign_callback(17, lambda: calls.append(1), TriggerEdge.RISING, 0)  # armed anew
    print("armed", flush=True)
    sys.stdin.readline()
    time.sleep(1)
    print("calls", len(calls), flush=True)
""")


def test_a_cpp_exception_on_a_dispatch_thread_is_reported(board, shim):
    env = dict(os.environ, LD_PRELOAD=shim)
    child = subprocess.Popen([sys.executable, "-c", DISPATCH_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        board.pull(17, 1)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "calls 0\n"  # reported instead of called, like a clock failure
        assert child.stdout.readline() == "armed\n"  # unassign_callbacks and a new assign_callback work
        board.pull(17, 0)
        board.pull(17, 1)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "calls 1\n"
        _, err = child.communicate(timeout=30)
        assert child.returncode == 0, err
        assert "edge dispatch: out of memory" in err
    finally:
        child.kill()
