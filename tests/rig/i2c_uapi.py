"""A small client of i2c-dev (/dev/i2c-N: linux/i2c-dev.h, linux/i2c.h) for the rig's tests."""

import ctypes as C
import fcntl
import os

I2C_SLAVE = 0x0703
I2C_SLAVE_FORCE = 0x0706
I2C_FUNCS = 0x0705
I2C_RDWR = 0x0707
I2C_SMBUS = 0x0720
I2C_M_RD = 0x0001

FUNC_I2C = 0x00000001
FUNC_10BIT_ADDR = 0x00000002
FUNC_SMBUS_PEC = 0x00000008
FUNC_SMBUS_QUICK = 0x00010000
FUNC_SMBUS_BYTE_DATA = 0x00080000 | 0x00100000
FUNC_SMBUS_WORD_DATA = 0x00200000 | 0x00400000
FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000
FUNC_SMBUS_I2C_BLOCK = 0x04000000 | 0x08000000

SMBUS_READ, SMBUS_WRITE = 1, 0
SMBUS_BYTE_DATA, SMBUS_WORD_DATA, SMBUS_I2C_BLOCK_DATA = 2, 3, 8
SMBUS_BLOCK_MAX = 32


class Msg(C.Structure):
    _fields_ = [("addr", C.c_uint16), ("flags", C.c_uint16), ("len", C.c_uint16), ("buf", C.POINTER(C.c_uint8))]


class RdwrData(C.Structure):
    _fields_ = [("msgs", C.POINTER(Msg)), ("nmsgs", C.c_uint32)]


class SmbusData(C.Structure):
    _fields_ = [("read_write", C.c_uint8), ("command", C.c_uint8), ("size", C.c_uint32), ("data", C.c_void_p)]


assert (C.sizeof(Msg), C.sizeof(RdwrData), C.sizeof(SmbusData)) == (16, 16, 16)


class Bus:
    """An open /dev/i2c-N."""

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

    def funcs(self):
        f = C.c_ulong()
        fcntl.ioctl(self.fd, I2C_FUNCS, f)
        return f.value

    def set_address(self, addr, force=False):
        fcntl.ioctl(self.fd, I2C_SLAVE_FORCE if force else I2C_SLAVE, addr)

    # plain read()/write(): one message each, to the address set last
    def write(self, data):
        return os.write(self.fd, bytes(data))

    def read(self, n):
        return os.read(self.fd, n)

    def transfer(self, *msgs):
        """I2C_RDWR: ``msgs`` are ("w", addr, bytes) or ("r", addr, length), sent as one
        combined transfer (repeated starts).  Returns the bytes of each read, in order."""
        arr = (Msg * len(msgs))()
        bufs = []
        for i, (kind, addr, arg) in enumerate(msgs):
            if kind == "w":
                buf = (C.c_uint8 * max(len(arg), 1)).from_buffer_copy(bytes(arg) or b"\0")
                arr[i] = Msg(addr, 0, len(arg), C.cast(buf, C.POINTER(C.c_uint8)))
            elif kind == "r":
                buf = (C.c_uint8 * max(arg, 1))()
                arr[i] = Msg(addr, I2C_M_RD, arg, C.cast(buf, C.POINTER(C.c_uint8)))
            else:
                raise ValueError(f"message kind {kind!r}: 'w' or 'r'")
            bufs.append((kind, arg, buf))
        fcntl.ioctl(self.fd, I2C_RDWR, RdwrData(arr, len(msgs)))
        return [bytes(buf)[:arg] for kind, arg, buf in bufs if kind == "r"]

    # I2C_SMBUS, to the address set last
    def _smbus(self, rw, command, size, payload=b""):
        data = C.create_string_buffer(bytes(payload), SMBUS_BLOCK_MAX + 2)
        fcntl.ioctl(self.fd, I2C_SMBUS, SmbusData(rw, command, size, C.addressof(data)))
        return data.raw

    def read_i2c_block(self, reg, length):
        return self._smbus(SMBUS_READ, reg, SMBUS_I2C_BLOCK_DATA, bytes([length]))[1:1 + length]

    def write_i2c_block(self, reg, data):
        self._smbus(SMBUS_WRITE, reg, SMBUS_I2C_BLOCK_DATA, bytes([len(data)]) + bytes(data))

    def read_byte_data(self, reg):
        return self._smbus(SMBUS_READ, reg, SMBUS_BYTE_DATA)[0]

    def write_byte_data(self, reg, value):
        self._smbus(SMBUS_WRITE, reg, SMBUS_BYTE_DATA, bytes([value]))

    def read_word_data(self, reg):
        return int.from_bytes(self._smbus(SMBUS_READ, reg, SMBUS_WORD_DATA)[:2], "little")
