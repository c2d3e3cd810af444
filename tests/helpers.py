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


def assert_prompt_exit(started, leaving, ended):
    """A child process's exit (from its last line, `leaving`, to its end) took at most
    5 s, or twice its start (from `started`, its launch, to `leaving`: the interpreter's
    start-up, the import, the set-up) when that was longer. Idle, the VM starts such a
    program in 1-1.5 s and ends it in 1 s at most; a busy host slows both alike. An exit
    that waits for a thread or a callback it must leave behind takes longer every time."""
    start, leave = leaving - started, ended - leaving
    print(f"start {start:.2f} s, exit {leave:.2f} s")
    assert leave < max(5.0, 2 * start), f"the exit took {leave:.2f} s, the start {start:.2f} s"


@contextlib.contextmanager
def button_pressed(board, pin):
    """Someone presses the push button on `pin` (to ground) for 0.1 s twice a second while
    the block runs."""
    stop = threading.Event()

    def press():
        while not stop.wait(0.4):
            board.pull(pin, 0)
            if stop.wait(0.1):
                break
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
