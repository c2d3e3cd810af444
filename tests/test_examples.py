"""The example programs on the simulated board."""
import os
import subprocess
import sys
import textwrap
import time

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def test_tour_callback_step_on_a_real_button(board):
    # As on a real Pi: the tour cannot press the button itself, a person does.
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import tour
        tour.simulated_button = lambda pin: None
        tour.main()
    """ % EXAMPLES)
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
