"""pytest set-up shared by all tests.

Tests that take the ``board`` fixture run on the simulated board (tests/rig): a VM per
board profile, booted once per session by the rig's plugin, which this file loads.
"""
import os
import sys

_TESTS = os.path.dirname(os.path.abspath(__file__))
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

from rig.plugin import *  # noqa: E402,F401,F403  (the board fixture and the rig's hooks)


import pytest  # noqa: E402


@pytest.fixture
def k(board):
    """A Korvane object on the simulated board; every pin is given back afterwards."""
    import korvane

    manager = korvane.Korvane()
    yield manager
    manager.cleanup()
