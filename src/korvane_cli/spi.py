"""SPI as the doctor and `korvane pins` see it: the spidev device files, the chip-select
lines the kernel's SPI core holds, and the pins of SPI0 on the header."""
import os
import re

SPI_MASTERS = "/sys/class/spi_master"
# SPI0 on the header (BCM numbering); the Pi's device trees drive the chip selects as
# GPIOs (cs-gpios) and put the other three in the controller's function
SPI0_CE = {8: "CE0", 7: "CE1"}
SPI0_DATA = {9: "MISO", 10: "MOSI", 11: "SCLK"}
_CS_CONSUMER = re.compile(r"spi(\d+) CS(\d+)")


def device_files(dev="/dev"):
    """The spidev files, in bus then chip-select order."""
    found = []
    for name in os.listdir(dev):
        m = re.fullmatch(r"spidev(\d+)\.(\d+)", name)
        if m:
            found.append(((int(m.group(1)), int(m.group(2))), os.path.join(dev, name)))
    return [path for _key, path in sorted(found)]


def bus_on(bus, dev="/dev"):
    """Whether SPI bus ``bus`` has a spidev file (on a Pi: bus 0 with dtparam=spi=on)."""
    prefix = f"spidev{bus}."
    return any(os.path.basename(p).startswith(prefix) for p in device_files(dev))


def chip_select(consumer):
    """(bus, cs) when ``consumer`` is the name the SPI core gives a chip select it holds
    ("spi0 CS0"), and that bus's controller is there; else None."""
    m = _CS_CONSUMER.fullmatch(consumer or "")
    if m is None or not os.path.isdir(f"{SPI_MASTERS}/spi{m.group(1)}"):
        return None
    return int(m.group(1)), int(m.group(2))


def enabled_by(bus):
    """The config.txt line that turns SPI bus ``bus`` on."""
    return "dtparam=spi=on" if bus == 0 else f"dtoverlay=spi{bus}-..."
