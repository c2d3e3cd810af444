"""Every program in examples/ runs on the simulated board and ends well, with the
board's push button on GPIO 17 pressed while it runs (test_typing.py type-checks them)."""
import glob
import os
import subprocess
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))
BUTTON = 17


def test_there_are_examples():
    assert EXAMPLES, "no examples/*.py"


@pytest.mark.timeout(120)
@pytest.mark.profiles("pi5")
@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_example_runs_on_board(board, path):
    stop = threading.Event()

    def press():  # a press: the line to ground for 0.1 s, twice a second
        while not stop.wait(0.4):
            board.pull(BUTTON, 0)
            if stop.wait(0.1):
                break
            board.pull(BUTTON, 1)

    presser = threading.Thread(target=press, daemon=True)
    presser.start()
    try:
        r = subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=90, cwd=ROOT)
    finally:
        stop.set()
        presser.join()
    assert r.returncode == 0 and not r.stderr, f"exit status {r.returncode}\n{r.stdout}\n{r.stderr}"
    assert r.stdout.strip(), "the example said nothing"
