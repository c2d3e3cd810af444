"""Every program in examples/ runs on the simulated board and ends well, with the
board's push button on GPIO 17 pressed while it runs (test_typing.py type-checks them)."""
import glob
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))
BUTTON = 17


def test_there_are_examples():
    assert EXAMPLES, "no examples/*.py"


def run_pressing(board, path):
    """Runs the example with the board's button pressed by a person who watches it: for
    0.1 s twice a second while it waits; once it has asked for a number of presses ("press
    the button on GPIO 17 N times"), each press only after it has answered the one before
    ("press K"), and none after the N-th. (A press while a gpiozero Button is being closed
    can reach gpiozero's own handler after it has let go of its hold thread, whatever the
    pin factory; a person has stopped pressing by then, and so does this one, however late
    a busy host lets the program answer.) Returns (exit status, stdout, stderr)."""
    ended = threading.Event()
    lock = threading.Lock()
    seen = {"asked": None, "answered": 0, "pressed": 0}  # pressed: since it asked

    def presser():
        while not ended.wait(0.4):
            with lock:
                if seen["asked"] is not None:
                    if seen["pressed"] > seen["answered"] or seen["answered"] >= seen["asked"]:
                        continue
                    seen["pressed"] += 1
            board.pull(BUTTON, 0)  # pressed: the line to ground
            time.sleep(0.1)
            board.pull(BUTTON, 1)

    pressing = threading.Thread(target=presser, daemon=True)
    with tempfile.TemporaryFile("w+") as err:
        p = subprocess.Popen([sys.executable, path], stdout=subprocess.PIPE, stderr=err, text=True, cwd=ROOT)
        killer = threading.Timer(90, p.kill)
        killer.start()
        pressing.start()
        try:
            out = []
            for line in p.stdout:
                out.append(line)
                asked, answered = (re.match(r"press the button on GPIO \d+ (\d+) times", line),
                                   re.match(r"press (\d+)\b", line))
                with lock:
                    if asked:
                        seen["asked"] = int(asked[1])
                    if answered:
                        seen["answered"] = max(seen["answered"], int(answered[1]))
            status = p.wait()
        finally:
            ended.set()
            pressing.join()
            killer.cancel()
            p.kill()
        err.seek(0)
        return status, "".join(out), err.read()


@pytest.mark.timeout(120)
@pytest.mark.profiles("pi5")
@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_example_runs_on_board(board, path):
    status, out, err = run_pressing(board, path)
    assert status == 0 and not err, f"exit status {status}\n{out}\n{err}"
    assert out.strip(), "the example said nothing"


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
