#!/usr/bin/env python3
"""gpiozero's MCP3008 on the board's SPI bus (port 0, chip select 0, the ADC's channel 0
at 1.65 V): `MCP3008.value` reads per second through the korvane factory's hardware SPI
(korvane_spi on /dev/spidev0.0), through gpiozero's lgpio factory's hardware SPI (lgpio
from PyPI: its spi_open on the same device), and through gpiozero's software SPI, the
fallback a factory gives when it has no hardware SPI, on korvane's GPIO lines. Both
hardware columns clock at gpiozero's 500 kHz.

The software column runs on GPIO 21/20/16/26 (clock, MOSI, MISO, select): on the board the
bus's own pins are the SPI controller's (its chip selects are held by the SPI core, as on a
Pi with SPI enabled), so the fallback cannot claim them, and nothing answers on those
other pins; it does the same bit-banging a fallback on the bus's pins would do, and its
readings are 0.

gpiozero's local factories share one table of pin reservations, so the two hardware
columns cannot hold chip select 0 at once: each run makes each device, times `--number`
reads (timeit), and closes it, in an order rotated from run to run. Reads per second are
medians over the runs, and a ratio is the median over the runs of the ratio within each
run. Each run also times korvane_spi's own transfer of the same frame (no gpiozero), the
floor of what any factory's hardware SPI can do on this bus. Each column's first reading is printed (raw, of 1023) against what 1.65 V gives, 512.

lgpio makes a FIFO in the current folder at import: run it from the guest's /tmp:

    tests/rig/run-in-vm.sh [--profile pi4] bash -c 'cd /tmp && /path/to/checkout/.venv/bin/python \\
        /path/to/checkout/bench/gpiozero_spi.py [--runs 15] [--number 200]'
"""
import argparse
import gc
import os
import statistics
import sys
import timeit
import warnings

import korvane_spi

from gpiozero import MCP3008, Device

from korvane_gpiozero import KorvaneFactory

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib  # noqa: E402

CHANNEL = 0
VOLTS = 1.65


SIM = "/sys/kernel/debug/spi-sim"
SOFTWARE_PINS = dict(clock_pin=21, mosi_pin=20, miso_pin=16, select_pin=26)


def set_voltage(channel, volts):
    with open(f"{SIM}/adc/ch{channel}", "w") as f:
        f.write(str(round(volts * 1e6)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--number", type=int, default=200, help="reads per timing")
    args = ap.parse_args()
    boardlib.board()
    set_voltage(CHANNEL, VOLTS)

    korvane_factory = KorvaneFactory()
    Device.pin_factory = korvane_factory  # gpiozero's software bus asks for the default factory
    makers = {
        "korvane factory": lambda: MCP3008(CHANNEL, pin_factory=korvane_factory),
        "software SPI": lambda: MCP3008(CHANNEL, pin_factory=korvane_factory, **SOFTWARE_PINS),
    }
    factories = [korvane_factory]
    try:
        from gpiozero.pins.lgpio import LGPIOFactory

        lgpio_factory = LGPIOFactory(chip=0)
        factories.append(lgpio_factory)
        makers["lgpio"] = lambda: MCP3008(CHANNEL, pin_factory=lgpio_factory)
    except Exception as e:  # noqa: BLE001 - reported, the rest is measured
        print(f"lgpio factory not measured: {type(e).__name__}: {e}")
    names = [n for n in ("korvane factory", "lgpio", "software SPI") if n in makers]
    floor = []  # korvane_spi's own transfer of the same 3 bytes, no gpiozero: the bus's floor

    per_read = {n: [] for n in names}
    first = {}
    for run in range(args.runs):
        for n in names[run % len(names):] + names[:run % len(names)]:
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a hardware column that fell back would measure the wrong thing
                d = makers[n]()
            try:
                first.setdefault(n, d.raw_value)
                per_read[n].append(timeit.timeit(lambda: d.value, number=args.number) / args.number)
            finally:
                d.close()
            # gpiozero's shared devices are reference cycles, closed again when the
            # collector finds them: here, not inside the next device's reserve_pins, where
            # the lgpio factory's close would wait for the lock its own thread holds
            gc.collect()
        with korvane_spi.SPIBus(0, 0) as bus:
            bus.max_speed_hz = 500_000
            frame = b"\x01\x80\x00"  # single-ended channel 0
            floor.append(timeit.timeit(lambda: bus.transfer(frame), number=args.number) / args.number)
    print(f"{korvane_factory.board_info.description}; {args.runs} runs x {args.number} reads of MCP3008.value; "
          f"first raw readings of {VOLTS} V (512 expected): "
          + ", ".join(f"{n} {first[n]}" for n in names))
    for n in names:
        print(f"  {n:18s} {1 / statistics.median(per_read[n]):10.0f} reads/s"
              f"  ({statistics.median(per_read[n]) * 1e6:.0f} us per read)")
    print(f"  {'korvane_spi alone':18s} {1 / statistics.median(floor):10.0f} transfers/s"
          f"  ({statistics.median(floor) * 1e6:.0f} us per transfer: the same frame, no gpiozero)")
    for other in names[1:]:
        ratio = statistics.median(b / a for a, b in zip(per_read["korvane factory"], per_read[other]))
        print(f"  korvane factory / {other}: {ratio:.2f} x the reads per second")
    for f in factories:
        f.close()


if __name__ == "__main__":
    main()
