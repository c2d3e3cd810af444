"""Every program in examples/ runs on the simulated board and ends well, with the
board's push button on GPIO 17 pressed while it runs (test_typing.py type-checks them)."""
import glob
import os
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import button_pressed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))
BUTTON = 17


def test_there_are_examples():
    assert EXAMPLES, "no examples/*.py"


@pytest.mark.timeout(120)
@pytest.mark.profiles("pi5")
@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_example_runs_on_board(board, path):
    with button_pressed(board, BUTTON):  # a press: the line to ground for 0.1 s, twice a second
        r = subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=90, cwd=ROOT)
    assert r.returncode == 0 and not r.stderr, f"exit status {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert r.stdout.strip(), "the example said nothing"


def test_tour_callback_step_on_a_real_button(board):
    # As on a real Pi: the tour cannot press the button itself, a person does.
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import tour
        tour.simulated_button = lambda pin: None
        tour.main()
    """ % os.path.join(ROOT, "examples"))
    tour = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    try:
        seen = []
        for line in tour.stdout:
            seen.append(line)
            if "the button within" in line:
                break
        board.pull(17, 0)  # pressed: the button connects the line to ground
        time.sleep(0.3)
        board.pull(17, 1)
        out = "".join(seen) + tour.communicate(timeout=60)[0]
        assert tour.returncode == 0, out
        assert "button pressed" in out and "button released" in out, out
    finally:
        tour.kill()
