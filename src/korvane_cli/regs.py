"""Pin functions read from the GPIO memory device, the way the pin-function tool
korvane carries reads them with its `get` command: a read-only mapping, nothing is
written. Function "input"/"output" for a GPIO, "a0".."a8" for an alternate function,
"none" (RP1: no function), "?N" for a code the SoC does not define; pull "up", "down",
"none" or None (a BCM2835 pull cannot be read back)."""
import mmap
import os
import struct

_RP1_IO = (0x00000, 0x04000, 0x08000)
_RP1_RIO = (0x10000, 0x14000, 0x18000)
_RP1_PADS = (0x20000, 0x24000, 0x28000)
_BCM_ALT = {4: 0, 5: 1, 6: 2, 7: 3, 3: 4, 2: 5}


class Registers:
    def __init__(self, soc, path):
        self.soc = soc
        self.path = path
        size = 0x30000 if soc == "BCM2712" else 0x1000
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if st.st_size and st.st_size < size:
                raise OSError(f"{path} holds {st.st_size} bytes, fewer than the 0x{size:x} of the registers")
            self._map = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)

    def close(self):
        self._map.close()

    def _word(self, offset):
        return struct.unpack_from("<I", self._map, offset)[0]

    def function(self, gpio):
        """(function, pull) of ``gpio``."""
        if self.soc == "BCM2712":
            bank, n = (0, gpio) if gpio < 28 else (1, gpio - 28) if gpio < 34 else (2, gpio - 34)
            fsel = self._word(_RP1_IO[bank] + n * 8 + 4) & 0x1F
            if fsel == 0x1F:
                function = "none"
            elif fsel == 5:
                function = "output" if (self._word(_RP1_RIO[bank] + 4) >> n) & 1 else "input"
            elif fsel <= 8:
                function = f"a{fsel}"
            else:
                function = f"?{fsel}"
            pull = {0: "none", 1: "down", 2: "up"}.get((self._word(_RP1_PADS[bank] + 4 + n * 4) >> 2) & 3)
            return function, pull
        code = (self._word((gpio // 10) * 4) >> ((gpio % 10) * 3)) & 7
        function = "input" if code == 0 else "output" if code == 1 else f"a{_BCM_ALT[code]}"
        pull = None
        if self.soc == "BCM2711":
            pull = {0: "none", 1: "up", 2: "down"}.get((self._word(0xE4 + (gpio // 16) * 4) >> ((gpio % 16) * 2)) & 3)
        return function, pull
