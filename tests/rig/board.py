"""The simulated board as tests see it inside the VM (the ``board`` fixture's object).

Everything here works from outside the program under test: it drives gpio-sim's inputs,
reads the levels outputs drive, presets and checks i2c-sim's registers, reads the PWM
chip's state and records the kernel's gpio trace events.  The VM's board profile
(guest/board.sh) wrote what is where to /run/korvane-rig/board.env.
"""

import contextlib
import errno
import glob
import grp
import os
import re
import shutil
import struct
import subprocess
import time
from typing import NamedTuple

from . import gpio_uapi, spi_uapi

BOARD_ENV = "/run/korvane-rig/board.env"
RIG_DIR = os.path.dirname(os.path.abspath(__file__))
TRACEFS = "/sys/kernel/tracing"
GPIO_SIM_CONFIG = "/sys/kernel/config/gpio-sim/board"  # board.sh's chip


class TraceEvent(NamedTuple):
    """A level set on one of the chip's lines, as the kernel's gpio_value event saw it."""
    t: float        # CLOCK_MONOTONIC seconds (comparable with time.monotonic())
    line: int       # line offset on the board's chip
    value: int


class I2cMessage(NamedTuple):
    """One message of an I2C transfer, as the kernel's i2c trace events saw it."""
    addr: int
    read: bool
    length: int
    data: bytes     # the bytes written, or the bytes the device replied (reads)


class I2cTransfer(NamedTuple):
    """One call into the adapter (i2c_transfer): its messages, with repeated STARTs
    between them and one STOP at the end, and what it returned (count or -errno)."""
    msgs: tuple
    result: int
    t: float = 0.0  # CLOCK_MONOTONIC seconds of its first message (before the adapter ran)


class SpiTransfer(NamedTuple):
    """One transfer (a segment of a message) on SPI bus 0, as the SPI core's
    spi_transfer_stop event saw it."""
    t: float        # CLOCK_MONOTONIC seconds, when it ended
    cs: int         # 0: CE0 (the ADC), 1: CE1 (the shift register)
    length: int
    tx: bytes       # the first 64 bytes sent (empty without a tx buffer)
    rx: bytes       # the first 64 bytes received (empty without an rx buffer)


def _hex_bytes(text):
    return bytes(int(h, 16) for h in text.split("-")) if text else b""


def _read(path):
    with open(path) as f:
        return f.read().strip()


def _write(path, text):
    # one write() per call: sysfs takes a value in one piece and reports errors on it
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, text.encode() if isinstance(text, str) else text)
    finally:
        os.close(fd)


def _modtool(name):
    """rmmod/insmod: kmod's where there is one, busybox's otherwise (the arm64 roots)."""
    return [name] if shutil.which(name) else ["busybox", name]


def read_board_env(path=BOARD_ENV):
    facts = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                facts[key] = value.strip("'")
    return facts


class Board:
    """The simulated Raspberry Pi of one VM (one profile)."""

    def __init__(self, env_path=BOARD_ENV):
        f = read_board_env(env_path)
        self.rig_dir = RIG_DIR  # tests/rig: gpio_uapi.py and i2c_uapi.py import from here alone
        self.profile = f["PROFILE"]
        self.model = f["MODEL"]
        self.revision = f["REVISION"]
        self.chip_label = f["CHIP_LABEL"]
        self.chip_path = f["GPIO_CHIP"]
        self.num_lines = int(f["NUM_LINES"])
        self.gpio_base = int(f["GPIO_BASE"])
        self._sim_dir = f["GPIO_SIM_DIR"]
        self.pwm_chip_path = f["PWM_CHIP"]
        self.pwm_device = f["PWM_DEVICE"]
        self.npwm = int(f["NPWM"])
        self._pwm_sim_state = f["PWM_SIM_STATE"]
        self.i2c_bus = int(f["I2C_BUS"])
        self.i2c_path = f["I2C_DEV"]
        self.i2c_addrs = tuple(int(a, 0) for a in f["I2C_ADDRS"].split(","))
        self.i2c_sensor_addr = int(f["I2C_SENSOR"], 0) if f.get("I2C_SENSOR") else None
        self.i2c_files = tuple(a for a in self.i2c_addrs if a != self.i2c_sensor_addr)
        self._i2c_sim_dir = f["I2C_SIM_DIR"]
        self._i2c_sim_delay = f.get("I2C_SIM_DELAY")
        # the kernel's i2c-stub: a second bus, SMBus only, one device (no debugfs view)
        self.i2c_stub_bus = int(f["I2C_STUB_BUS"]) if f.get("I2C_STUB_BUS") else None
        self.i2c_stub_path = f.get("I2C_STUB_DEV")
        self.i2c_stub_addr = int(f["I2C_STUB_ADDR"], 0) if f.get("I2C_STUB_ADDR") else None
        self._i2c_tracing = False
        self.gpiomem_path = f["GPIOMEM"]
        # SPI bus 0 (spi-sim): the ADC on CE0, the shift register on CE1
        self.spi_bus = int(f["SPI_BUS"]) if f.get("SPI_BUS") else None
        self.spi_paths = tuple(f["SPI_DEVS"].split(",")) if f.get("SPI_DEVS") else ()
        self._spi_sim_dir = f.get("SPI_SIM_DIR")
        self._spi_sim_ko = f.get("SPI_SIM_KO")
        self._requests = []
        self._chip = None
        self._tracing = False

    def __repr__(self):
        return f"<Board {self.profile}: {self.chip_path} {self.chip_label!r} x{self.num_lines}, " \
               f"{self.pwm_chip_path} ({self.pwm_device}), {self.i2c_path} {[hex(a) for a in self.i2c_addrs]}>"

    # ------------------------------------------------------------------ GPIO
    def _line_dir(self, line):
        if not isinstance(line, int) or not 0 <= line < self.num_lines:
            raise ValueError(f"line {line!r}: the chip has lines 0..{self.num_lines - 1}")
        return f"{self._sim_dir}/sim_gpio{line}"

    def pull(self, line, level):
        """Drives input ``line`` from outside: 1 (or "pull-up") pulls it up, 0 ("pull-down")
        down.  A line requested as input sees the new level at once, and one edge event
        per change."""
        if level in (1, True, "pull-up", "up"):
            text = "pull-up"
        elif level in (0, False, "pull-down", "down"):
            text = "pull-down"
        else:
            raise ValueError(f"level {level!r}: 0, 1, 'pull-down' or 'pull-up'")
        _write(f"{self._line_dir(line)}/pull", text)

    def pulled(self, line):
        """The outside pull of ``line``: 1 up, 0 down (a bias requested on the line sets it too)."""
        return 1 if _read(f"{self._line_dir(line)}/pull") == "pull-up" else 0

    def value(self, line):
        """The level on ``line``: what an output drives, or an input's pull."""
        return int(_read(f"{self._line_dir(line)}/value"))

    RESET_PULL_UP = range(0, 9)    # GPIO 0-8 come out of reset pulled up, the rest down
    BOARD_PULL_UP = (2, 3)         # the board's 1.8 kOhm pull-ups on I2C1

    def reset_pull(self, line):
        """The pull ``line`` has out of reset: 1 up, 0 down."""
        return 1 if line in self.RESET_PULL_UP else 0

    def drive(self, line, level):
        """A part outside drives ``line``: 0 or 1 (a drive no pull beats), or None to let go
        of it (then the pulls decide again)."""
        text = {None: "none", 0: "low", 1: "high"}.get(level)
        if text is None or isinstance(level, bool):
            raise ValueError(f"level {level!r}: 0, 1 or None")
        _write(f"{self._line_dir(line)}/drive", text)

    def driven(self, line):
        """What a part drives onto ``line``: 0, 1 or None."""
        return {"none": None, "low": 0, "high": 1}[_read(f"{self._line_dir(line)}/drive")]

    def press(self, line=17):
        """The button on ``line`` (a switch to ground) is pressed: the line reads low."""
        self.drive(line, 0)

    def release(self, line=17):
        """The button lets go: the line reads what its pulls make of it."""
        self.drive(line, None)

    def ranger(self, trigger=23, echo=24, distance_m=0.30):
        """Switches the ultrasonic ranger on with these lines (or sets its distance, in
        metres); ``ranger(None)`` switches it off.  A trigger pulse of 10 us or more is
        answered 450 us after it ends by an echo pulse 2 x distance / 343 m/s wide (38 ms
        beyond 4 m).  Off after reset()."""
        if trigger is None:
            _write(f"{self._line_dir(0)}/ranger", "none")
            return
        self._line_dir(echo)
        if echo == trigger:
            raise ValueError("trigger and echo must be two lines")
        if not 0 <= distance_m <= 100:
            raise ValueError(f"distance {distance_m!r} m: 0 to 100")
        _write(f"{self._line_dir(trigger)}/ranger", f"{echo} {round(distance_m * 1e6)}")

    def ranger_state(self):
        """(trigger, echo, distance_m) of the ranger, or None when it is off."""
        for off in range(self.num_lines):
            text = _read(f"{self._line_dir(off)}/ranger")
            if text != "none":
                echo, um = text.split()
                return off, int(echo), int(um) / 1e6
        return None

    def wire(self, line, peer):
        """Wires ``line`` to ``peer`` (any earlier wire of either goes): while one of them is
        an output a program requested, the other one's level is what it drives, as if
        pulled (a requested input sees each change at once, with its edge event); when
        neither drives, each shows its own pull again; two outputs do not drive each other.
        Removed by reset()."""
        self._line_dir(peer)
        if peer == line:
            raise ValueError(f"line {line}: a line cannot be wired to itself")
        _write(f"{self._line_dir(line)}/wire", str(peer))

    def unwire(self, line=None):
        """Removes the wire of ``line`` (both ends), or every wire."""
        for off in range(self.num_lines) if line is None else (line,):
            _write(f"{self._line_dir(off)}/wire", "none")

    def wires(self):
        """{line: peer} of every wired line (both ends are listed)."""
        out = {}
        for off in range(self.num_lines):
            peer = _read(f"{self._line_dir(off)}/wire")
            if peer != "none":
                out[off] = int(peer)
        return out

    def chip(self):
        """The board's GPIO chip, opened once (gpio_uapi.Chip)."""
        if self._chip is None:
            self._chip = gpio_uapi.Chip(self.chip_path)
        return self._chip

    @contextlib.contextmanager
    def chip_removed(self):
        """The GPIO chip goes away inside the ``with`` (as in a driver reload: its device is
        removed, open descriptors of it stay and fail) and comes back after it, a new
        device with every line pulled down. While a program still holds the old chip
        open, the new one gets the next free names (gpiochipN, gpio-sim.N): this object
        follows them; restore_chip() brings the first ones back. The rig's own line
        requests are released first."""
        for req in self._requests:
            req.close()
        self._requests.clear()
        if self._chip is not None:
            self._chip.close()
            self._chip = None
        # The SPI bus holds two of its lines: as a driver that depends on the GPIO chip,
        # it goes away first and comes back after it.
        spi_bus = self._spi_sim_ko and os.path.isdir("/sys/module/spi_sim")
        if spi_bus:
            subprocess.run([*_modtool("rmmod"), "spi_sim"], check=True)
        _write(f"{GPIO_SIM_CONFIG}/live", "0")
        try:
            yield
        finally:
            _write(f"{GPIO_SIM_CONFIG}/live", "1")
            if spi_bus:
                self._spi_bus_back()
            dev, chip = _read(f"{GPIO_SIM_CONFIG}/dev_name"), _read(f"{GPIO_SIM_CONFIG}/bank0/chip_name")
            self.chip_path = f"/dev/{chip}"
            self._sim_dir = f"/sys/devices/platform/{dev}/{chip}"
            deadline = time.monotonic() + 10
            while not os.path.exists(self.chip_path) and time.monotonic() < deadline:
                time.sleep(0.01)
            os.chmod(self.chip_path, 0o666)  # as board.sh opens it to the gpio group
            for d in glob.glob("/sys/class/gpio/gpiochip*"):
                if _read(f"{d}/label") == self.chip_label:
                    self.gpio_base = int(_read(f"{d}/base"))

    @contextlib.contextmanager
    def spi_off(self):
        """SPI bus 0 gone while inside, as on a Pi without dtparam=spi=on: no spidev files,
        GPIO 7-11 free; back as board.sh leaves it after."""
        subprocess.run([*_modtool("rmmod"), "spi_sim"], check=True)
        try:
            yield
        finally:
            self._spi_bus_back()

    def _spi_bus_back(self):
        subprocess.run([*_modtool("insmod"), self._spi_sim_ko, f"gpiochip={self.chip_label}"], check=True)
        gid = grp.getgrnam("spi").gr_gid
        for path in self.spi_paths:  # as board.sh leaves them
            deadline = time.monotonic() + 10
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.01)
            os.chown(path, 0, gid)
            os.chmod(path, 0o660)

    def restore_chip(self):
        """After chip_removed(): the chip made anew once more, so that it gets the names of
        board.env back once nothing holds the one that went away. A process that still
        does (korvane in this very one, say) keeps the new names taken: board.env is
        rewritten with them, for whatever runs next."""
        f = read_board_env()
        first = f["GPIO_CHIP"], f["GPIO_SIM_DIR"], int(f["GPIO_BASE"])
        if (self.chip_path, self._sim_dir, self.gpio_base) != first:
            with self.chip_removed():
                pass
        now = self.chip_path, self._sim_dir, self.gpio_base
        if now != first:
            with open(BOARD_ENV) as env:
                lines = env.read().splitlines()
            new = {"GPIO_CHIP": now[0], "GPIO_SIM_DIR": now[1], "GPIO_BASE": str(now[2])}
            lines = [f"{line.split('=', 1)[0]}={new[line.split('=', 1)[0]]}" if line.split("=", 1)[0] in new
                     else line for line in lines]
            with open(BOARD_ENV, "w") as env:
                env.write("\n".join(lines) + "\n")

    def request(self, offsets, flags=gpio_uapi.INPUT, **kw):
        """Requests lines as a second consumer (gpio_uapi.Chip.request); released by reset()."""
        req = self.chip().request(offsets, flags, **kw)
        self._requests.append(req)
        return req

    def line_info(self, line):
        self._line_dir(line)
        return self.chip().line_info(line)

    def lines_in_use(self):
        """{offset: consumer} of every requested line of the chip."""
        out = {}
        for off in range(self.num_lines):
            info = self.chip().line_info(off)
            if info.used:
                out[off] = info.consumer
        return out

    # ------------------------------------------------------------------ SPI
    SPI_CE = {8: "spi0 CS0", 7: "spi0 CS1"}   # CE0, CE1: lines held by the SPI core, as named
    ADC_CHANNELS = 8
    ADC_VREF = 3.3

    def adc_voltage(self, channel, volts=None):
        """The voltage on input ``channel`` (0-7) of the ADC on CE0, in volts (0 to
        3.3 V); sets it when given."""
        if not isinstance(channel, int) or not 0 <= channel < self.ADC_CHANNELS:
            raise ValueError(f"channel {channel!r}: the ADC has channels 0..{self.ADC_CHANNELS - 1}")
        path = f"{self._spi_sim_dir}/adc/ch{channel}"
        if volts is not None:
            if not 0 <= volts <= self.ADC_VREF:
                raise ValueError(f"{volts} V: the ADC's inputs take 0 to {self.ADC_VREF} V")
            _write(path, str(round(volts * 1e6)))
        return int(_read(path)) / 1e6

    def adc_conversions(self):
        """How many conversions the ADC has started (since the board's reset)."""
        return int(_read(f"{self._spi_sim_dir}/adc/conversions"))

    def adc_max_hz(self, hz=None):
        """The fastest clock at which the ADC converts reliably (2.5 MHz); sets it when given."""
        path = f"{self._spi_sim_dir}/adc/max_hz"
        if hz is not None:
            _write(path, str(int(hz)))
        return int(_read(path))

    def shift_register_max_hz(self, hz=None):
        """The fastest clock at which the shift register takes its bits (20 MHz); sets it when given."""
        path = f"{self._spi_sim_dir}/595/max_hz"
        if hz is not None:
            _write(path, str(int(hz)))
        return int(_read(path))

    def shift_register(self):
        """The outputs QA..QH of the shift register on CE1 as a number (QA is bit 0): the
        last 8 bits clocked on the bus when CE1 last rose."""
        return int(_read(f"{self._spi_sim_dir}/595/outputs"))

    def shift_register_state(self):
        """{"outputs", "shift", "latches"} of the shift register on CE1 (latches: rises of
        CE1 since the reset)."""
        return {k: int(_read(f"{self._spi_sim_dir}/595/{k}")) for k in ("outputs", "shift", "latches")}

    def _trace_begin(self, event, condition):
        """Clears the trace buffer and records `event` (a folder under events/, one event
        or a system's) where `condition` holds, on the monotonic clock."""
        ev = f"{TRACEFS}/events/{event}"
        _write(f"{ev}/enable", "0")
        _write(f"{TRACEFS}/trace_clock", "mono")
        _write(f"{ev}/filter", condition)
        with open(f"{TRACEFS}/trace", "w"):
            pass  # truncating clears the buffer
        _write(f"{TRACEFS}/tracing_on", "1")
        _write(f"{ev}/enable", "1")

    @staticmethod
    def _trace_end(event, what):
        """Stops recording `event`; the trace's text, or an error when it lost events."""
        _write(f"{TRACEFS}/events/{event}/enable", "0")
        with open(f"{TRACEFS}/trace") as f:
            text = f.read()
        m = re.search(r"entries-in-buffer/entries-written: (\d+)/(\d+)", text)
        if m and m.group(1) != m.group(2):
            raise RuntimeError(f"{what} trace lost events (kept {m.group(1)} of {m.group(2)}): record less")
        return text

    def spi_trace_start(self):
        """Starts recording every transfer on SPI bus 0 (kernel event spi:spi_transfer_stop)."""
        self._trace_begin("spi/spi_transfer_stop", f"bus_num == {self.spi_bus}")

    def spi_trace_stop(self):
        """Stops recording; returns [SpiTransfer(t, cs, length, tx, rx), ...] in order."""
        text = self._trace_end("spi/spi_transfer_stop", "spi")
        pattern = r" (\d+\.\d+): spi_transfer_stop: spi\d+\.(\d+) \S+ len=(\d+) tx=\[([0-9a-f-]*)\] rx=\[([0-9a-f-]*)\]"
        return [SpiTransfer(float(t), int(cs), int(n), _hex_bytes(tx), _hex_bytes(rx))
                for t, cs, n, tx, rx in re.findall(pattern, text)]

    @contextlib.contextmanager
    def spi_trace(self):
        """``with board.spi_trace() as transfers:`` ... filled when the block ends."""
        transfers = []
        self.spi_trace_start()
        try:
            yield transfers
        finally:
            transfers.extend(self.spi_trace_stop())

    # ------------------------------------------------------------------ I2C
    def _i2c_dir(self, addr):
        if addr not in self.i2c_addrs:
            raise ValueError(f"no simulated device at {addr:#04x} (devices: {[hex(a) for a in self.i2c_addrs]})")
        return f"{self._i2c_sim_dir}/{self.i2c_bus}-{addr:04x}"

    def _register_file(self, addr):
        if addr == self.i2c_sensor_addr:
            raise ValueError(f"{addr:#04x} is the temperature sensor, not a register file: "
                             "board.temperature(), board.sensor_regs()")
        return self._i2c_dir(addr)

    def temperature(self, celsius=None):
        """The temperature the sensor measures, in degrees Celsius (sets it when given)."""
        path = f"{self._i2c_dir(self.i2c_sensor_addr)}/temperature"
        if celsius is not None:
            _write(path, str(round(celsius * 1000)))
        return int(_read(path)) / 1000

    def sensor_regs(self):
        """The sensor's four 16-bit registers as a read of each gives them:
        (temperature, configuration, T_LOW, T_HIGH)."""
        with open(f"{self._i2c_dir(self.i2c_sensor_addr)}/regs", "rb") as f:
            data = f.read()
        return tuple(int.from_bytes(data[i:i + 2], "big") for i in range(0, 8, 2))

    def i2c_regs(self, addr):
        """All 256 registers of the register-file device at ``addr``."""
        with open(f"{self._register_file(addr)}/regs", "rb") as f:
            return f.read()

    def i2c_set(self, addr, reg, data):
        """Presets registers ``reg``, ``reg``+1, ... of the device at ``addr`` to ``data``."""
        data = bytes(data)
        if not 0 <= reg or reg + len(data) > 256:
            raise ValueError(f"registers {reg}..{reg + len(data) - 1} are not within 0..255")
        fd = os.open(f"{self._register_file(addr)}/regs", os.O_WRONLY)
        try:
            os.pwrite(fd, data, reg)
        finally:
            os.close(fd)

    def i2c_pointer(self, addr, value=None):
        """The device's register pointer (the sensor's: 0-3); sets it when ``value`` is given."""
        path = f"{self._i2c_dir(addr)}/pointer"
        if value is not None:
            _write(path, str(value))
        return int(_read(path))

    def i2c_delay(self, ms):
        """Makes every transfer on the simulated bus take ``ms`` milliseconds first."""
        _write(self._i2c_sim_delay, str(int(ms)))

    def i2c_trace_start(self):
        """Starts recording every message on the simulated bus (kernel events i2c:*)."""
        self._trace_begin("i2c", f"adapter_nr == {self.i2c_bus}")
        self._i2c_tracing = True

    def i2c_trace_stop(self):
        """Stops recording; returns [I2cTransfer(msgs, result), ...] in order."""
        self._i2c_tracing = False
        text = self._trace_end("i2c", "i2c")
        transfers, msgs, t0 = [], {}, None
        pattern = (r" (\d+\.\d+): (?:(i2c_write|i2c_read|i2c_reply): i2c-\d+ #(\d+) a=([0-9a-f]+) f=([0-9a-f]+)"
                   r" l=(\d+)(?: \[([0-9a-f-]*)\])?|i2c_result: i2c-\d+ n=\d+ ret=(-?\d+))")
        for t, ev, nr, addr, flags, length, data, ret in re.findall(pattern, text):
            if ret:
                transfers.append(I2cTransfer(tuple(msgs[i] for i in sorted(msgs)), int(ret), t0))
                msgs, t0 = {}, None
                continue
            t0 = float(t) if t0 is None else t0
            msg = I2cMessage(int(addr, 16), bool(int(flags, 16) & 1), int(length), _hex_bytes(data))
            if ev == "i2c_reply":
                msgs[int(nr)] = msgs[int(nr)]._replace(data=msg.data)
            else:
                msgs[int(nr)] = msg
        return transfers

    @contextlib.contextmanager
    def i2c_trace(self):
        """``with board.i2c_trace() as transfers:`` ... filled when the block ends."""
        transfers = []
        self.i2c_trace_start()
        try:
            yield transfers
        finally:
            if self._i2c_tracing:
                transfers.extend(self.i2c_trace_stop())

    # ------------------------------------------------------------------ PWM
    def pwm_state(self, channel):
        """The channel as the kernel shows it: {"exported": bool, and when exported the
        sysfs attributes "period", "duty_cycle" (ns), "polarity", "enable"}, plus "hw": what
        the pwm-sim driver was last told ({"period", "duty_cycle", "polarity", "enabled",
        "applies"}: the number of times it was told)."""
        if not 0 <= channel < self.npwm:
            raise ValueError(f"channel {channel}: the chip has {self.npwm}")
        d = f"{self.pwm_chip_path}/pwm{channel}"
        state = {"exported": os.path.isdir(d)}
        if state["exported"]:
            for attr in ("period", "duty_cycle", "enable"):
                state[attr] = int(_read(f"{d}/{attr}"))
            state["polarity"] = _read(f"{d}/polarity")
        state["hw"] = self.pwm_hw_states()[channel]
        return state

    def pwm_hw_states(self):
        out = []
        for line in _read(self._pwm_sim_state).splitlines():
            fields = line.split()
            hw = dict(f.split("=", 1) for f in fields[1:])
            out.append({"period": int(hw["period"]), "duty_cycle": int(hw["duty_cycle"]),
                        "polarity": hw["polarity"], "enabled": int(hw["enabled"]),
                        "applies": int(hw["applies"])})
        return out

    # ------------------------------------------------------------------ pin functions
    # The GPIO memory device is a plain file here: the pin-function tool maps it as it
    # would the real registers, and these read (and preset) the registers it changes.
    # RP1 (pi5): GPIOn CTRL at n*8 + 4 (FUNCSEL bits 4:0, OUTOVER 13:12, OEOVER 15:14),
    # its pad at 0x20004 + n*4 (PDE bit 2, PUE 3, IE 6, OD 7); GPIO 0-27 only here.
    # BCM2711 (pi4): GPFSELn at (n/10)*4, 3 bits each (a0..a5 = 4, 5, 6, 7, 3, 2);
    # pull at 0xe4 + (n/16)*4, 2 bits each (0 none, 1 up, 2 down).
    _BCM_FUNCTIONS = {0: "ip", 1: "op", 4: "a0", 5: "a1", 6: "a2", 7: "a3", 3: "a4", 2: "a5"}
    # what reset() puts in the registers of GPIO 18 and 19: every field set that the
    # tool must leave alone, and the fields it sets the other way round
    RP1_CTRL_RESET = 0x0030_f01f   # IRQ bits 21:20, OEOVER 3, OUTOVER 3, FUNCSEL none
    RP1_PAD_RESET = 0x9b           # OD, DRIVE 4 mA, PUE, SCHMITT, SLEWFAST; IE off
    BCM_FSEL1_RESET = 0x0020_0004  # GPIO 17 an output, GPIO 10 at a0, 18 and 19 inputs
    BCM_PULL1_RESET = 0x5555_5555  # GPIO 16-31 pulled up

    def gpiomem_word(self, offset, value=None):
        """The 32-bit register at ``offset`` of the GPIO memory stand-in (sets it first
        when ``value`` is given)."""
        fd = os.open(self.gpiomem_path, os.O_RDWR)
        try:
            if value is not None:
                os.pwrite(fd, struct.pack("<I", value), offset)
            return struct.unpack("<I", os.pread(fd, 4, offset))[0]
        finally:
            os.close(fd)

    def pin_registers(self, gpio):
        """{name: offset} of the registers of ``gpio`` that the pin-function tool writes."""
        if self.profile == "pi5":
            if not 0 <= gpio < 28:
                raise ValueError(f"GPIO {gpio}: only bank 0 (GPIO 0-27) is read here")
            return {"ctrl": gpio * 8 + 4, "pad": 0x20004 + gpio * 4}
        return {"fsel": (gpio // 10) * 4, "pull": 0xE4 + (gpio // 16) * 4}

    def pin_function(self, gpio):
        """(function, pull) of ``gpio`` as the registers hold them: ("a3", "pd") and the
        like; function "ip"/"op" for a BCM input/output, "no" for the RP1's none;
        pull "pn", "pd", "pu" or "p?"."""
        regs = self.pin_registers(gpio)
        if self.profile == "pi5":
            ctrl = self.gpiomem_word(regs["ctrl"])
            fsel = ctrl & 0x1F
            function = "no" if fsel == 0x1F else f"a{fsel}" if fsel <= 8 else f"?{fsel}"
            pull = {0: "pn", 1: "pd", 2: "pu"}.get((self.gpiomem_word(regs["pad"]) >> 2) & 3, "p?")
            return function, pull
        code = (self.gpiomem_word(regs["fsel"]) >> ((gpio % 10) * 3)) & 7
        pull = {0: "pn", 1: "pu", 2: "pd"}.get((self.gpiomem_word(regs["pull"]) >> ((gpio % 16) * 2)) & 3, "p?")
        return self._BCM_FUNCTIONS[code], pull

    def reset_pin_functions(self):
        """Puts the registers of GPIO 18 and 19 back to the patterns above; everything
        else in the window is zero."""
        with open(self.gpiomem_path, "r+b") as f:
            size = os.fstat(f.fileno()).st_size
            f.write(bytes(size))
        if self.profile == "pi5":
            for gpio in (18, 19):
                regs = self.pin_registers(gpio)
                self.gpiomem_word(regs["ctrl"], self.RP1_CTRL_RESET)
                self.gpiomem_word(regs["pad"], self.RP1_PAD_RESET)
        else:
            self.gpiomem_word(0x04, self.BCM_FSEL1_RESET)
            self.gpiomem_word(0xE8, self.BCM_PULL1_RESET)

    # ------------------------------------------------------------------ gpio trace
    def trace_start(self):
        """Starts recording the levels set on the chip's lines (kernel event gpio:gpio_value)."""
        self._trace_begin("gpio/gpio_value",
                          f"get == 0 && gpio >= {self.gpio_base} && gpio < {self.gpio_base + self.num_lines}")
        self._tracing = True

    def trace_stop(self):
        """Stops recording; returns [TraceEvent(t, line, value), ...] in time order."""
        _write(f"{TRACEFS}/events/i2c/enable", "0")
        self._tracing = self._i2c_tracing = False
        text = self._trace_end("gpio/gpio_value", "gpio")
        events = [TraceEvent(float(t), int(gpio) - self.gpio_base, int(v))
                  for t, gpio, v in re.findall(r" (\d+\.\d+): gpio_value: (\d+) set (-?\d+)", text)]
        events.sort(key=lambda e: e.t)
        return events

    # ------------------------------------------------------------------ the parts' drives
    _DRIVE_PROBE = "rig_board/part_drive"

    def drive_trace_start(self):
        """Starts recording every drive of a part (the button, the ranger's echo) as the
        kernel makes it (a kprobe on gpio-sim's part_drive, clock CLOCK_MONOTONIC)."""
        self._drive_probe(False)
        _write(f"{TRACEFS}/trace_clock", "mono")
        with open(f"{TRACEFS}/trace", "w"):
            pass
        _write(f"{TRACEFS}/kprobe_events",
               f"p:{self._DRIVE_PROBE} gpio_sim_part_drive offset=$arg2:u32 drive=$arg3:s32\n")
        _write(f"{TRACEFS}/tracing_on", "1")
        _write(f"{TRACEFS}/events/{self._DRIVE_PROBE}/enable", "1")

    def _drive_probe(self, keep):
        d = f"{TRACEFS}/events/{self._DRIVE_PROBE}"
        if os.path.isdir(d):
            _write(f"{d}/enable", "0")
            if not keep:
                _write(f"{TRACEFS}/kprobe_events", f"-:{self._DRIVE_PROBE}\n")

    def drive_trace_stop(self):
        """Stops recording; returns [TraceEvent(t, line, drive), ...] in time order (drive
        -1: the part let go)."""
        self._drive_probe(True)
        with open(f"{TRACEFS}/trace") as f:
            text = f.read()
        self._drive_probe(False)
        m = re.search(r"entries-in-buffer/entries-written: (\d+)/(\d+)", text)
        if m and m.group(1) != m.group(2):
            raise RuntimeError(f"drive trace lost events (kept {m.group(1)} of {m.group(2)}): record less")
        events = [TraceEvent(float(t), int(off), int(v))
                  for t, off, v in re.findall(r" (\d+\.\d+): part_drive: .*? offset=(\d+) drive=(-?\d+)", text)]
        events.sort(key=lambda e: e.t)
        return events

    @contextlib.contextmanager
    def drive_trace(self):
        """``with board.drive_trace() as drives:`` ... filled when the block ends."""
        drives = []
        self.drive_trace_start()
        try:
            yield drives
        finally:
            drives.extend(self.drive_trace_stop())

    @contextlib.contextmanager
    def trace(self):
        """``with board.trace() as events:`` ... ``events`` holds the recording after the block."""
        events = []
        self.trace_start()
        try:
            yield events
        finally:
            if self._tracing:
                events.extend(self.trace_stop())

    # ------------------------------------------------------------------ reset
    def reset(self):
        """Back to the state of a fresh board: the rig's line requests released, no wires,
        every line pulled down, PWM channels disabled and unexported, I2C registers and pointers zero,
        the SPI parts at power-on (0 V on the ADC's inputs, the shift register's outputs 0)
        and spidev's settings of both devices at their defaults (mode 0, 8 bits, 125 MHz),
        the GPIO memory stand-in back to its patterns, tracing off."""
        for req in self._requests:
            req.close()
        self._requests.clear()
        self.unwire()
        self.ranger(None)
        self._drive_probe(False)
        for line in range(self.num_lines):
            d = f"{self._sim_dir}/sim_gpio{line}"
            _write(f"{d}/resistor", "pull-up" if line in self.BOARD_PULL_UP else "none")
            _write(f"{d}/drive", "reset")
        for addr in self.i2c_addrs:
            d = f"{self._i2c_sim_dir}/{self.i2c_bus}-{addr:04x}"
            if addr == self.i2c_sensor_addr:
                _write(f"{d}/reset", "1")
                continue
            fd = os.open(f"{d}/regs", os.O_WRONLY)
            try:
                os.pwrite(fd, bytes(256), 0)
            finally:
                os.close(fd)
            _write(f"{d}/pointer", "0")
        if self._i2c_sim_delay:
            _write(self._i2c_sim_delay, "0")
        for ch in range(self.npwm):
            d = f"{self.pwm_chip_path}/pwm{ch}"
            if os.path.isdir(d):
                with contextlib.suppress(OSError):
                    _write(f"{d}/enable", "0")
                try:
                    _write(f"{self.pwm_chip_path}/unexport", str(ch))
                except OSError as e:
                    if e.errno != errno.ENODEV:
                        raise
        _write(self._pwm_sim_state, "reset")
        if self._spi_sim_dir:
            _write(f"{self._spi_sim_dir}/reset", "1")
        for path in self.spi_paths:  # spidev keeps a device's settings between opens
            with spi_uapi.Device(path) as dev:
                dev.mode, dev.bits_per_word, dev.max_speed_hz = 0, 8, 125_000_000
        self.reset_pin_functions()
        _write(f"{TRACEFS}/events/gpio/gpio_value/enable", "0")
        _write(f"{TRACEFS}/events/i2c/enable", "0")
        _write(f"{TRACEFS}/events/spi/spi_transfer_stop/enable", "0")
        self._tracing = self._i2c_tracing = False
        with open(f"{TRACEFS}/trace", "w"):
            pass
