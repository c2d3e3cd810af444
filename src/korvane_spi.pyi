# Type stubs of the korvane_spi extension module.
#
# The docstrings' examples run on a Raspberry Pi 5 with SPI enabled (the test suite runs
# each of them on the simulated one, where an MCP3008 ADC sits on /dev/spidev0.0); each
# closes what it opened.
"""SPI devices of a Raspberry Pi through the kernel's spidev driver (/dev/spidevB.D).

Enable SPI first: ``dtparam=spi=on`` in /boot/firmware/config.txt (or raspi-config,
Interface Options, SPI), which gives /dev/spidev0.0 (CE0, GPIO 8) and /dev/spidev0.1
(CE1, GPIO 7); the user needs the ``spi`` group.

>>> from korvane_spi import SPIBus
>>> with SPIBus(0, 0) as spi:                 # bus 0, chip select CE0
...     spi.max_speed_hz = 1_000_000
...     reply = spi.transfer(b"\\x01\\x80\\x00")  # an MCP3008's single-ended read of channel 0
>>> len(reply)
3
"""
from collections.abc import Iterable, Sequence
from types import TracebackType
from typing import NamedTuple, final

from typing_extensions import Buffer, Self, TypeAlias

__all__ = ["SPIBus", "Segment"]

_Data: TypeAlias = Buffer | Iterable[int]


class Segment(NamedTuple):
    """One segment of ``SPIBus.transfer_segments``: the bytes to send; its own clock in Hz
    (0: the bus's ``max_speed_hz``); a delay in microseconds after it; ``cs_change``:
    release the chip select after it (after the last segment: keep it active after the
    message); its own word size (0: the bus's ``bits_per_word``).

    >>> from korvane_spi import Segment
    >>> Segment(b"\\x03\\x00", speed_hz=500_000)
    Segment(data=b'\\x03\\x00', speed_hz=500000, delay_usecs=0, cs_change=False, bits_per_word=0)
    """

    data: _Data
    speed_hz: int = 0
    delay_usecs: int = 0
    cs_change: bool = False
    bits_per_word: int = 0


@final
class SPIBus:
    """An SPI device, /dev/spidev<bus>.<device>: ``device`` is the chip select. Opened at
    once; ``close()`` or a ``with`` block closes it.

    The settings are attributes, read from and written to the kernel each time. A
    setting the controller refuses raises ValueError and leaves the old one. Any use of
    a closed bus raises ValueError. Opening raises FileNotFoundError when the device is
    not enabled and PermissionError when the user may not use it; the message names the
    fix (the config.txt line, the ``spi`` group).

    >>> from korvane_spi import SPIBus
    >>> spi = SPIBus(0, 0)
    >>> spi.mode = 0                  # CPOL 0, CPHA 0
    >>> spi.max_speed_hz = 500_000
    >>> spi.bits_per_word
    8
    >>> spi.close()
    >>> spi.closed
    True
    """

    def __new__(cls, bus: int, device: int) -> Self: ...

    mode: int
    """The SPI mode, 0-3: clock polarity (CPOL) times 2 plus clock phase (CPHA)."""
    max_speed_hz: int
    """The clock in Hz that transfers ask for; the controller uses its nearest at or below."""
    bits_per_word: int
    """The word size in bits (8 on most devices); above 8 a length is a whole number of words."""
    cshigh: bool
    """Chip select active high; not where the chip select is a GPIO line (the Raspberry Pi's
    SPI0), whose polarity the device tree gives: setting it there raises ValueError."""
    lsbfirst: bool
    """Least significant bit first (where the controller offers it)."""
    threewire: bool
    """One shared data line (where the controller offers it)."""
    loop: bool
    """The controller's loopback (where the controller offers it)."""
    no_cs: bool
    """No chip select at all (where the controller offers it)."""
    @property
    def bufsiz(self) -> int:
        """The most bytes one message carries (spidev's ``bufsiz`` parameter, 4096 unless
        the spidev module was given another).

        >>> from korvane_spi import SPIBus
        >>> with SPIBus(0, 0) as spi:
        ...     print(spi.bufsiz >= 4096)
        True
        """
    @property
    def closed(self) -> bool:
        """True once ``close()`` has run.

        >>> from korvane_spi import SPIBus
        >>> with SPIBus(0, 0) as spi:
        ...     print(spi.closed)
        False
        >>> spi.closed
        True
        """
    @property
    def bus(self) -> int:
        """The bus number given when opening.

        >>> from korvane_spi import SPIBus
        >>> with SPIBus(0, 1) as spi:
        ...     print(spi.bus, spi.device)
        0 1
        """
    @property
    def device(self) -> int:
        """The device (chip select) number given when opening.

        >>> from korvane_spi import SPIBus
        >>> with SPIBus(0, 1) as spi:
        ...     print(f"/dev/spidev{spi.bus}.{spi.device}")
        /dev/spidev0.1
        """

    def transfer(self, data: _Data, keep_cs: bool = False) -> bytes:
        """Sends ``data`` and returns the bytes that came in meanwhile, as many as were sent
        (full duplex). Data up to ``bufsiz`` bytes is one message: the chip select is
        active throughout. Longer data goes out as several messages of up to ``bufsiz``
        bytes with the chip select released between them, unless ``keep_cs=True``, which
        keeps it active from the first to the last (then no other device on the bus may be
        used meanwhile, and Ctrl-C is taken only at the end; without it Ctrl-C stops the
        transfer between two messages).

        >>> from korvane_spi import SPIBus
        >>> with SPIBus(0, 0) as spi:
        ...     rx = spi.transfer([0x01, 0x80 | 2 << 4, 0x00])   # MCP3008, channel 2
        ...     value = (rx[1] & 0x03) << 8 | rx[2]                # 0..1023
        >>> 0 <= value <= 1023
        True
        """

    def transfer_segments(self, segments: Sequence[_Data | Segment | tuple[_Data, ...]]) -> list[bytes]:
        """Sends the segments as one message and returns the bytes received in each. A
        segment is its data alone or a ``Segment`` (or a plain tuple in its order). The chip
        select stays active from the first segment to the last unless a segment asks for
        ``cs_change``. 1 to 511 segments, at most ``bufsiz`` bytes together.

        >>> from korvane_spi import Segment, SPIBus
        >>> with SPIBus(0, 0) as spi:
        ...     start, reading = spi.transfer_segments([b"\\x01", Segment(b"\\x80\\x00", delay_usecs=10)])
        >>> len(start), len(reading)
        (1, 2)
        """

    def close(self) -> None:
        """Closes the device; closing a closed bus does nothing.

        >>> from korvane_spi import SPIBus
        >>> spi = SPIBus(0, 1)
        >>> spi.close()
        """

    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...
