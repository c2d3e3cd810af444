"""The simulated board's ultrasonic ranger: python3 tests/rig/ranger.py [DISTANCE_M [TRIGGER ECHO]]

Switches the ranger on with its trigger on GPIO TRIGGER and its echo on GPIO ECHO
(default 23 and 24) at DISTANCE_M metres (default 0.30), or changes its distance;
`--off` switches it off; without arguments it says how it is set. A trigger pulse of
10 us or more is answered 450 us after it ends by an echo pulse 2 x distance / 343 m/s
wide (38 ms beyond 4 m), made by the kernel. ./run-demo switches it on at 0.30 m.

    tests/rig/run-in-vm.sh bash -c 'python3 tests/rig/ranger.py 1.5 && .venv/bin/python examples/distance.py'
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.board import Board  # noqa: E402

USAGE = "usage: ranger.py [DISTANCE_M [TRIGGER ECHO]] | --off"


def main(args):
    board = Board()
    if args == ["--off"]:
        board.ranger(None)
        return
    if not args:
        state = board.ranger_state()
        print("off" if state is None else f"trigger GPIO {state[0]}, echo GPIO {state[1]}, {state[2]:g} m")
        return
    if len(args) not in (1, 3):
        sys.exit(USAGE)
    try:
        distance = float(args[0])
        trigger, echo = (int(args[1]), int(args[2])) if len(args) == 3 else (23, 24)
        board.ranger(trigger, echo, distance)
    except (ValueError, OSError) as e:
        sys.exit(f"ranger.py: {e}\n{USAGE}")


if __name__ == "__main__":
    main(sys.argv[1:])
