"""Presses a push button on the simulated board: python3 tests/rig/button.py [PIN [PERIOD]]

The button connects the GPIO (default 17) to ground: every PERIOD seconds (default 0.5)
it is pressed for a fifth of the period (the switch holds the line low, whatever pull the
program asked for) and released (the switch drives nothing: only the program's own
pull-up makes the line read high again, as on a Pi; without one the line keeps its reset
pull-down and the program sees no press). Runs until killed. ./run-demo starts it beside
an example that waits for a button.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.board import Board  # noqa: E402


def press_forever(board, pin, period):
    while True:
        board.press(pin)
        time.sleep(period / 5)
        board.release(pin)
        time.sleep(period * 4 / 5)


if __name__ == "__main__":
    pin = int(sys.argv[1]) if len(sys.argv) > 1 else 17
    period = float(sys.argv[2]) if len(sys.argv) > 2 else 0.5
    try:
        press_forever(Board(), pin, period)
    except KeyboardInterrupt:
        pass
