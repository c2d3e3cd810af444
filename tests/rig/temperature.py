"""The simulated board's temperature sensor (I2C bus 1, 0x48): python3 tests/rig/temperature.py [CELSIUS]

Sets the temperature the sensor measures (it reads 22 degrees after power-on), or says
what it is. A program then reads it from the sensor's registers as from a real one.

    tests/rig/run-in-vm.sh bash -c 'python3 tests/rig/temperature.py 31.25 && .venv/bin/python examples/i2c_sensor.py'
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.board import Board  # noqa: E402


def main(args):
    board = Board()
    if len(args) > 1:
        sys.exit("usage: temperature.py [CELSIUS]")
    try:
        print(f"{board.temperature(float(args[0]) if args else None):g} °C")
    except (ValueError, OSError) as e:
        sys.exit(f"temperature.py: {e}")


if __name__ == "__main__":
    main(sys.argv[1:])
