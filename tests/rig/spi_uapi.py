"""A small client of spidev (/dev/spidevB.C: linux/spi/spidev.h) for the rig's tests."""

import ctypes as C
import fcntl
import os
import struct

SPI_CPHA, SPI_CPOL = 0x01, 0x02
SPI_MODE_0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3 = 0, SPI_CPHA, SPI_CPOL, SPI_CPOL | SPI_CPHA
SPI_CS_HIGH = 0x04
SPI_LSB_FIRST = 0x08
SPI_3WIRE = 0x10
SPI_LOOP = 0x20


def _ioc(direction, nr, size):
    return direction << 30 | size << 16 | ord("k") << 8 | nr


_W, _R = 1, 2
SPI_IOC_RD_MODE, SPI_IOC_WR_MODE = _ioc(_R, 1, 1), _ioc(_W, 1, 1)
SPI_IOC_RD_LSB_FIRST, SPI_IOC_WR_LSB_FIRST = _ioc(_R, 2, 1), _ioc(_W, 2, 1)
SPI_IOC_RD_BITS_PER_WORD, SPI_IOC_WR_BITS_PER_WORD = _ioc(_R, 3, 1), _ioc(_W, 3, 1)
SPI_IOC_RD_MAX_SPEED_HZ, SPI_IOC_WR_MAX_SPEED_HZ = _ioc(_R, 4, 4), _ioc(_W, 4, 4)
SPI_IOC_RD_MODE32, SPI_IOC_WR_MODE32 = _ioc(_R, 5, 4), _ioc(_W, 5, 4)


class Transfer(C.Structure):
    """struct spi_ioc_transfer"""
    _fields_ = [("tx_buf", C.c_uint64), ("rx_buf", C.c_uint64), ("len", C.c_uint32), ("speed_hz", C.c_uint32),
                ("delay_usecs", C.c_uint16), ("bits_per_word", C.c_uint8), ("cs_change", C.c_uint8),
                ("tx_nbits", C.c_uint8), ("rx_nbits", C.c_uint8), ("word_delay_usecs", C.c_uint8),
                ("pad", C.c_uint8)]


assert C.sizeof(Transfer) == 32


def SPI_IOC_MESSAGE(n):
    return _ioc(_W, 0, n * C.sizeof(Transfer))


class Device:
    """An open /dev/spidevB.C."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _get(self, req, fmt):
        buf = bytearray(struct.calcsize(fmt))
        fcntl.ioctl(self.fd, req, buf)
        return struct.unpack(fmt, buf)[0]

    @property
    def mode(self):
        """SPI_IOC_RD_MODE32 / SPI_IOC_WR_MODE32"""
        return self._get(SPI_IOC_RD_MODE32, "I")

    @mode.setter
    def mode(self, value):
        fcntl.ioctl(self.fd, SPI_IOC_WR_MODE32, struct.pack("I", value))

    @property
    def max_speed_hz(self):
        return self._get(SPI_IOC_RD_MAX_SPEED_HZ, "I")

    @max_speed_hz.setter
    def max_speed_hz(self, value):
        fcntl.ioctl(self.fd, SPI_IOC_WR_MAX_SPEED_HZ, struct.pack("I", value))

    @property
    def bits_per_word(self):
        return self._get(SPI_IOC_RD_BITS_PER_WORD, "B")

    @bits_per_word.setter
    def bits_per_word(self, value):
        fcntl.ioctl(self.fd, SPI_IOC_WR_BITS_PER_WORD, struct.pack("B", value))

    def message(self, segments):
        """One SPI_IOC_MESSAGE: each segment a dict with "tx" (bytes, or an int: that many
        bytes clocked with no tx buffer) and optionally speed_hz, cs_change, bits_per_word,
        delay_usecs, rx (False: no rx buffer).  Returns the bytes received per segment
        (None where there was no rx buffer)."""
        xfers = (Transfer * len(segments))()
        txs, rxs = [], []
        for x, seg in zip(xfers, segments):
            tx = seg["tx"]
            n = tx if isinstance(tx, int) else len(tx)
            tbuf = None if isinstance(tx, int) else C.create_string_buffer(bytes(tx), n)
            rbuf = C.create_string_buffer(n) if seg.get("rx", True) else None
            txs.append(tbuf)
            rxs.append(rbuf)
            x.tx_buf = C.addressof(tbuf) if tbuf is not None else 0
            x.rx_buf = C.addressof(rbuf) if rbuf is not None else 0
            x.len = n
            x.speed_hz = seg.get("speed_hz", 0)
            x.cs_change = seg.get("cs_change", 0)
            x.bits_per_word = seg.get("bits_per_word", 0)
            x.delay_usecs = seg.get("delay_usecs", 0)
        fcntl.ioctl(self.fd, SPI_IOC_MESSAGE(len(segments)), xfers)
        return [None if r is None else r.raw for r in rxs]

    def transfer(self, tx, speed_hz=0):
        """One full-duplex transfer in one message (CS framing it); the bytes read."""
        return self.message([{"tx": tx, "speed_hz": speed_hz}])[0]

