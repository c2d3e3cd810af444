"""What several test files share: the messages of unset pins and small waits."""
import re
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
