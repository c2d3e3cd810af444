"""Read a temperature sensor on the I2C bus.

Many small temperature sensors answer at 0x48 and keep the temperature in register 0:
two bytes, most significant first, the top 12 bits a signed count of 1/16 °C. This
program reads that register a few times with a combined write-then-read (the register
number, a repeated START, two bytes) and prints the temperature.

Wiring on a real board: the sensor's SDA to GPIO 2, SCL to GPIO 3, with I2C enabled
(dtparam=i2c_arm=on in config.txt, or raspi-config).

    python examples/i2c_sensor.py [--bus 1] [--addr 0x48] [--count 3]
"""
import argparse
import time

import korvane

TEMPERATURE_REGISTER = 0x00


def celsius(raw: bytes) -> float:
    """The register's two bytes as degrees Celsius."""
    value = int.from_bytes(raw, "big", signed=True) >> 4  # 12-bit, 1/16 °C per step
    return value / 16


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--bus", type=int, default=1)
    parser.add_argument("--addr", type=lambda s: int(s, 0), default=0x48)
    parser.add_argument("--count", type=int, default=3)
    args = parser.parse_args()

    i2c = korvane.I2CManager()
    i2c.open(args.bus)
    try:
        for _ in range(args.count):
            raw = i2c.write_read(args.addr, bytes([TEMPERATURE_REGISTER]), 2)
            print(f"{celsius(raw):6.2f} °C  (register 0: {raw.hex()})")
            time.sleep(0.5)
    except RuntimeError as e:
        # e.g. "Failed to write data: OS error 121 (Remote I/O error) in a combined write-read
        # on /dev/i2c-1: no acknowledge from 0x48 (the address or a data byte)"
        raise SystemExit(f"i2c_sensor: {e}")
    finally:
        i2c.close()


if __name__ == "__main__":
    main()
