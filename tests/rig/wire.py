"""Wires header pins of the simulated board together: python3 tests/rig/wire.py [A B]...

Each pair A B connects GPIO A and GPIO B: while a program drives one of them as an output,
the other one's level follows at once (an input on it sees every change, with its edge
events); when neither drives, each shows its own pull again. `--none` removes every wire;
without arguments the wires are listed. The wires stay until changed (or until the board
fixture's reset, in the tests). ./run-demo wires GPIO 22 and 27 this way.

    tests/rig/run-in-vm.sh bash -c 'python3 tests/rig/wire.py 22 27 && .venv/bin/python my_program.py'
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.board import Board  # noqa: E402


def main(args):
    board = Board()
    if args == ["--none"]:
        board.unwire()
    elif args:
        if len(args) % 2 or not all(a.isdigit() for a in args):
            sys.exit("usage: wire.py [A B]... | --none   (pairs of GPIO numbers)")
        pins = [int(a) for a in args]
        for a, b in zip(pins[::2], pins[1::2]):
            try:
                board.wire(a, b)
            except (ValueError, OSError) as e:
                sys.exit(f"wire.py: GPIO {a} - GPIO {b}: {e}")
    else:
        for a, b in sorted(board.wires().items()):
            if a < b:
                print(f"GPIO {a} - GPIO {b}")


if __name__ == "__main__":
    main(sys.argv[1:])
