"""Every program in examples/ runs on the simulated board and ends well, with the
board's push button on GPIO 17 pressed while it runs (test_typing.py type-checks them)."""
import glob
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from helpers import best_of

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards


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
            board.press(BUTTON)  # the switch holds the line at ground
            time.sleep(0.1)
            board.release(BUTTON)  # only the program's pull-up brings it back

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
    board.ranger(23, 24, 0.30)  # for distance.py
    status, out, err = run_pressing(board, path)
    assert status == 0 and not err, f"exit status {status}\n{out}\n{err}"
    assert out.strip(), "the example said nothing"


def test_tour_callback_step_on_a_real_button(board):
    # As on a real Pi: the tour cannot press the button itself, a person does.
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import tour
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
        board.press(17)  # the button connects the line to ground
        time.sleep(0.3)
        board.release(17)
        out = "".join(seen) + tour.communicate(timeout=60)[0]
        assert tour.returncode == 0, out
        assert "button pressed" in out and "button released" in out, out
    finally:
        tour.kill()


# what only the simulated board has: its sysfs and debugfs files, the rig's code
SIMULATOR = re.compile(r"gpio-sim|i2c-sim|sim_gpio|/sys/kernel/debug|debugfs|\brig\b|korvane-rig")


@pytest.mark.parametrize("path", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_examples_carry_no_simulator_code(path):
    with open(path) as f:
        found = [f"{n}: {line.strip()}" for n, line in enumerate(f, 1) if SIMULATOR.search(line)]
    assert not found, "\n".join(found)


@pytest.mark.skipif(platform.machine() == "aarch64",
                    reason="the emulated aarch64 board is too slow for microsecond timing")
@pytest.mark.parametrize("metres", [0.30, 1.00])
def test_distance_example_measures_the_ranger(board, metres):
    board.ranger(23, 24, metres)

    def measure():
        out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "distance.py"), "--count", "10"],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and not out.stderr, out
        cm = [float(line.split()[0]) for line in out.stdout.splitlines() if line.endswith("us)")]
        assert len(cm) >= 8, out.stdout
        # the echo timed by the trigger times of its two edges, the kernel's stamps: a
        # busy host delays the board's interrupts now and then, so the median is judged
        assert abs(statistics.median(cm) - metres * 100) <= 1.0, cm

    best_of(3, measure)
