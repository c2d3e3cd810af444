"""The simulated board's ADC (SPI bus 0, CE0): python3 tests/rig/adc.py [CHANNEL [VOLTS]]

Sets the voltage on one of the ADC's eight inputs (0 to 3.3 V; all read 0 V after
power-on), or says what one or all of them are. A program then reads it over
/dev/spidev0.0 as from a real MCP3008.

    tests/rig/run-in-vm.sh bash -c 'python3 tests/rig/adc.py 0 1.65 && .venv/bin/python my_program.py'
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from rig.board import Board  # noqa: E402


def main(args):
    if len(args) > 2:
        sys.exit("usage: adc.py [CHANNEL [VOLTS]]")
    board = Board()
    try:
        channels = [int(args[0])] if args else range(board.ADC_CHANNELS)
        volts = float(args[1]) if len(args) > 1 else None
        for ch in channels:
            print(f"channel {ch}: {board.adc_voltage(ch, volts):g} V")
    except (ValueError, OSError) as e:
        sys.exit(f"adc.py: {e}")


if __name__ == "__main__":
    main(sys.argv[1:])
