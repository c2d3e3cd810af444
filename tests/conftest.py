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


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    # After the selection (-k, -m): test_periph's check program is built, for this machine
    # and the aarch64 board, only when one of its tests is selected.
    if not config.option.collectonly:
        for item in items:
            if getattr(getattr(item, "module", None), "__name__", "") == "test_periph":
                item.module.prebuild()
                break
