"""What several test files share: the messages of unset pins, small waits, the board's
push button pressed while something runs, the I2C descriptors of this process."""
import contextlib
import os
import re
import threading
import time

import pytest

NOT_OUTPUT = "Pin not found in output pins (pin is either input or not setup)"
NOT_INPUT = "Pin not found in input pins (pin is either output or not setup)"


def raises_value(message):
    """pytest.raises for a ValueError with exactly this message."""
    return pytest.raises(ValueError, match=f"^{re.escape(message)}$")


def eventually(predicate, timeout=5.0):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def best_of(tries, attempt):
    """Runs `attempt()` until it passes, at most `tries` times; the last try's failure
    otherwise. For measurements of timing on the board: a busy host disturbs a try now
    and then, a fault disturbs every one."""
    for left in range(tries - 1, -1, -1):
        try:
            return attempt()
        except AssertionError:
            if not left:
                raise


def assert_prompt_exit(leaving, ended, limit=3.0):
    """A child process ended within `limit` seconds of its last line (`leaving`). On the
    board such an exit takes 1 s at most (half a second's grace for a callback still
    running, then the interpreter's finalization), also under load: a busy host slows a
    child's start (imports through the shared folder) far more than its end. Judged the
    best of a few tries (`best_of`) by the callers."""
    took = ended - leaving
    print(f"exit {took:.2f} s")
    assert took < limit, f"the exit took {took:.2f} s"


@contextlib.contextmanager
def button_pressed(board, pin):
    """Someone presses the push button on `pin` (to ground) for 0.1 s twice a second while
    the block runs (a press under way when it ends is let go of)."""
    stop = threading.Event()

    def press():
        while not stop.wait(0.4):
            board.pull(pin, 0)
            time.sleep(0.1)
            board.pull(pin, 1)

    presser = threading.Thread(target=press, daemon=True)
    presser.start()
    try:
        yield
    finally:
        stop.set()
        presser.join()


def i2c_fds():
    """{descriptor: path} of this process's descriptors open on an I2C device file."""
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("/dev/i2c-"):
            out[int(fd)] = target
    return out
