"""Read a voltage with an MCP3008 analogue-to-digital converter on the SPI bus.

The MCP3008 turns the voltage on one of its eight inputs into a number from 0 to 1023
(0 V to its reference voltage, normally the Pi's 3.3 V). A reading is one 3-byte
exchange: a start bit, then "single-ended, channel N", then a byte whose clocks carry
the result's last 8 bits back; the 2 bits above them end the second byte.

Wiring on a real board: VDD and VREF to 3.3 V, AGND and DGND to ground, CLK to GPIO 11
(SCLK), DOUT to GPIO 9 (MISO), DIN to GPIO 10 (MOSI), CS to GPIO 8 (CE0); SPI enabled
(dtparam=spi=on in config.txt, or raspi-config).

    python examples/adc.py [--channel 0] [--vref 3.3] [--count 3]
"""
import argparse
import time

from korvane_spi import SPIBus


def read_channel(spi: SPIBus, channel: int) -> int:
    """The channel's value, 0..1023."""
    rx = spi.transfer([0x01, 0x80 | channel << 4, 0x00])
    return (rx[1] & 0x03) << 8 | rx[2]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--bus", type=int, default=0)
    parser.add_argument("--device", type=int, default=0, help="chip select (0: CE0)")
    parser.add_argument("--channel", type=int, default=0, choices=range(8))
    parser.add_argument("--vref", type=float, default=3.3)
    parser.add_argument("--count", type=int, default=3)
    args = parser.parse_args()

    with SPIBus(args.bus, args.device) as spi:
        spi.mode = 0                # the MCP3008 takes modes 0 and 3
        spi.max_speed_hz = 1_000_000  # within its 1.35 MHz at 2.7 V
        for i in range(args.count):
            if i:
                time.sleep(0.5)
            value = read_channel(spi, args.channel)
            print(f"channel {args.channel}: {value * args.vref / 1024:.3f} V  ({value}/1023)")


if __name__ == "__main__":
    main()
