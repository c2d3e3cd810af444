"""korvane_spi: SPIBus on spidev. The opening errors and the module's surface need no device
and run anywhere."""
import errno
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvane_spi
from korvane_spi import Segment, SPIBus
from helpers import spidev_fds


# ---------------------------------------------------------------------- no device needed
def test_the_module_offers_the_bus_and_the_segment():
    assert korvane_spi.__all__ == ["SPIBus", "Segment"]
    assert str(inspect.signature(SPIBus)) == "(bus, device)"
    assert str(inspect.signature(SPIBus.transfer)) == "(self, /, data, keep_cs=False)"
    assert str(inspect.signature(SPIBus.transfer_segments)) == "(self, /, segments)"
    assert Segment(b"\x01") == (b"\x01", 0, 0, False, 0)
    assert Segment.__module__ == "korvane_spi"
    assert Segment(b"", delay_usecs=5)._fields == ("data", "speed_hz", "delay_usecs", "cs_change", "bits_per_word")


# (bus, device, what the message must name): nodes no Pi configuration gives the board
MISSING = [
    (0, 2, "dtparam=spi=on gives SPI0 chip selects 0 and 1 only (CE0, CE1)"),
    (1, 0, "dtoverlay=spi1-1cs in /boot/firmware/config.txt"),
    (1, 2, "dtoverlay=spi1-3cs in /boot/firmware/config.txt, for chip selects 0 to 2"),
    (6, 0, "dtoverlay=spi6-1cs"),
]


@pytest.mark.parametrize("bus,device,fix", MISSING)
def test_a_missing_device_names_the_config_line(bus, device, fix):
    with pytest.raises(FileNotFoundError) as e:
        SPIBus(bus, device)
    assert e.value.errno == errno.ENOENT
    text = str(e.value)
    assert f"opening /dev/spidev{bus}.{device}: " in text and fix in text, text
    # and what is there instead
    assert "no SPI device is present" in text or "present: /dev/spidev" in text, text


def test_spi0_missing_names_dtparam():
    import glob

    if glob.glob("/dev/spidev0.0"):
        pytest.skip("SPI0 is enabled here")
    with pytest.raises(FileNotFoundError, match=r"dtparam=spi=on in /boot/firmware/config\.txt, or raspi-config"):
        SPIBus(0, 0)


@pytest.mark.parametrize("bus,device,error", [
    (-1, 0, OverflowError), (0, 65536, OverflowError), ("0", 0, TypeError), (0, 1.0, TypeError),
])
def test_bus_and_device_numbers_are_checked_before_opening(bus, device, error):
    with pytest.raises(error):
        SPIBus(bus, device)


def test_construction_takes_keywords_and_refuses_extras():
    with pytest.raises(FileNotFoundError, match="/dev/spidev7.3"):
        SPIBus(device=3, bus=7)
    with pytest.raises(TypeError):
        SPIBus(0)
    with pytest.raises(TypeError):
        SPIBus(0, 0, 0)
    with pytest.raises(TypeError):
        SPIBus(0, 0, speed=1)


# ---------------------------------------------------------------------- on the board
# /dev/spidev0.0: an MCP3008-like ADC (Vref 3.3 V, good up to 2.5 MHz, modes 0 and 3);
# /dev/spidev0.1: a 74HC595-like shift register. The controller takes modes 0-3 and 8
# bits per word, and refuses lsbfirst, threewire and loop; its chip selects are GPIO lines.
VREF = 3.3
CLOSED = "SPI bus /dev/spidev0.0 is closed"


class Adc:
    """The ADC's side of the board (board.py): input voltages and the conversions it has
    started; the shift register's outputs."""

    def __init__(self, board):
        from rig.board import read_board_env

        self.board = board
        self.dir = read_board_env()["SPI_SIM_DIR"]

    def reset(self):
        """The parts at power-on: 0 V everywhere, no conversion counted."""
        with open(f"{self.dir}/reset", "w") as f:
            f.write("1")

    def volts(self, channel, v):
        self.board.adc_voltage(channel, v)

    def conversions(self):
        return self.board.adc_conversions()

    def outputs_595(self):
        return self.board.shift_register()


@pytest.fixture
def adc(board):
    a = Adc(board)
    a.reset()
    yield a
    a.reset()


@pytest.fixture
def spi(adc):
    bus = SPIBus(0, 0)
    bus.mode = 0
    bus.max_speed_hz = 1_000_000
    yield bus
    bus.close()


def code(volts):
    return min(1023, round(1024 * volts / VREF))


def command(channel):
    return bytes([0x01, 0x80 | channel << 4, 0x00])


def value(rx):
    return (rx[1] & 0x03) << 8 | rx[2]


def test_reads_every_channel_of_the_adc(adc, spi):
    levels = [0.0, 0.4, 1.1, 1.65, 2.2, 2.9, 3.2, 3.3]
    for ch, v in enumerate(levels):
        adc.volts(ch, v)
    got = [value(spi.transfer(command(ch))) for ch in range(8)]
    assert got == [code(v) for v in levels]
    assert adc.conversions() == 8


@pytest.mark.parametrize("data", [
    command(3), bytearray(command(3)), memoryview(command(3)), list(command(3)), tuple(command(3)),
], ids=["bytes", "bytearray", "memoryview", "list", "tuple"])
def test_data_of_every_kind_gives_bytes(adc, spi, data):
    adc.volts(3, 2.0)
    rx = spi.transfer(data)
    assert type(rx) is bytes and len(rx) == 3 and value(rx) == code(2.0)


@pytest.mark.parametrize("data,error", [("abc", TypeError), (7, TypeError), ([1, 256], ValueError), (None, TypeError)])
def test_data_that_is_not_bytes_is_refused_with_nothing_sent(adc, spi, data, error):
    with pytest.raises(error):
        spi.transfer(data)
    assert adc.conversions() == 0


def test_empty_data_sends_nothing(adc, spi):
    assert spi.transfer(b"") == b""
    assert adc.conversions() == 0


def test_the_mode_reaches_the_wire(adc, spi):
    # The part samples on rising edges and shifts on falling ones: modes 0 and 3 read it
    # right, 1 and 2 read it a bit late.
    adc.volts(0, 1.234)
    got = {}
    for mode in (0, 1, 2, 3):
        spi.mode = mode
        assert spi.mode == mode
        got[mode] = value(spi.transfer(command(0)))
    assert got[0] == got[3] == code(1.234)
    assert got[1] != code(1.234) and got[2] != code(1.234)


def test_the_clock_reaches_the_wire(adc, spi):
    # Above the part's 2.5 MHz its low bits come out random.
    adc.volts(5, 1.7)
    spi.max_speed_hz = 10_000_000
    assert spi.max_speed_hz == 10_000_000
    fast = {value(spi.transfer(command(5))) for _ in range(20)}
    spi.max_speed_hz = 500_000
    slow = {value(spi.transfer(command(5))) for _ in range(5)}
    assert slow == {code(1.7)}
    assert fast != {code(1.7)}


SETTINGS = [("mode", [3, 1, 0]), ("max_speed_hz", [125_000_000, 3_815, 1_000_000]), ("bits_per_word", [8])]


@pytest.mark.parametrize("name,values", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_settings_round_trip(spi, name, values):
    for v in values:
        setattr(spi, name, v)
        assert getattr(spi, name) == v
    # each setting is its own: the others did not move
    assert (spi.mode, spi.bits_per_word, spi.lsbfirst, spi.threewire, spi.loop) == (0, 8, False, False, False)


REFUSED = [
    ("lsbfirst", True, ValueError, r"^/dev/spidev0\.0: the controller refuses mode bits 0x0b \(mode 3, lsbfirst\); "
                                   r"the controller offers modes 0-3[a-z_, ]*; not [a-z_, ]*lsbfirst, threewire, loop; "
                                   r"the old setting is kept$"),
    ("threewire", True, ValueError, r"refuses mode bits 0x13 .*not [a-z_, ]*lsbfirst, threewire, loop"),
    ("loop", True, ValueError, r"refuses mode bits 0x23"),
    # the chip selects are GPIO lines, active low, as on a Pi: spidev keeps their polarity
    ("cshigh", True, ValueError, r"^/dev/spidev0\.0: cshigh cannot be set: the chip select is a GPIO line, whose "
                                 r"polarity the device tree gives \(cs-gpios; active low in the Raspberry Pi's\); "
                                 r"the old setting is kept$"),
    ("bits_per_word", 16, ValueError, r"refuses bits_per_word 16; it offers 8; the old setting, 8, is kept"),
    ("mode", 4, ValueError, r"^mode must be 0, 1, 2 or 3, not 4$"),
    ("mode", True, TypeError, r"^mode must be an int, not bool$"),
    ("max_speed_hz", 0, ValueError, r"^max_speed_hz must be between 1 and 4294967295 \(Hz\), not 0$"),
    ("max_speed_hz", 2**32, ValueError, r"max_speed_hz must be between"),
    ("bits_per_word", 0, ValueError, r"^bits_per_word must be between 1 and 32, not 0$"),
]


@pytest.mark.parametrize("name,bad,error,message", REFUSED, ids=[f"{r[0]}={r[1]}" for r in REFUSED])
def test_a_refused_setting_raises_and_keeps_the_old_one(adc, spi, name, bad, error, message):
    spi.mode = 3
    spi.max_speed_hz = 800_000
    before = (spi.mode, spi.max_speed_hz, spi.bits_per_word, spi.cshigh, spi.lsbfirst, spi.threewire, spi.loop,
              spi.no_cs)
    with pytest.raises(error, match=message):
        setattr(spi, name, bad)
    assert (spi.mode, spi.max_speed_hz, spi.bits_per_word, spi.cshigh, spi.lsbfirst, spi.threewire, spi.loop,
            spi.no_cs) == before
    adc.volts(2, 0.9)
    assert value(spi.transfer(command(2))) == code(0.9)  # and the bus works as before


def test_deleting_a_setting_is_refused(spi):
    with pytest.raises(AttributeError, match="cannot delete"):
        del spi.mode


def test_the_bufsiz_is_spidevs(spi):
    with open("/sys/module/spidev/parameters/bufsiz") as f:
        assert spi.bufsiz == int(f.read())


@pytest.mark.timeout(120)
@pytest.mark.parametrize("keep_cs", [False, True])
def test_a_transfer_longer_than_bufsiz(adc, spi, keep_cs):
    """Split at bufsiz: a second command placed where the second message starts converts
    again when the chip select is released between the messages, and not with keep_cs
    (the part then only sends zeros after its first result)."""
    n = spi.bufsiz
    adc.volts(1, 0.5)
    adc.volts(6, 2.5)
    data = bytearray(2 * n + 10)
    data[0:3] = command(1)
    data[n:n + 3] = command(6)
    data[2 * n:2 * n + 3] = command(1)
    spi.max_speed_hz = 2_000_000
    rx = spi.transfer(data, keep_cs=keep_cs)
    assert len(rx) == len(data)
    assert value(rx[0:3]) == code(0.5)
    if keep_cs:
        assert adc.conversions() == 1
        assert rx[n:] == bytes(len(rx) - n)
    else:
        assert adc.conversions() == 3
        assert value(rx[n:n + 3]) == code(2.5) and value(rx[2 * n:2 * n + 3]) == code(0.5)


def test_segments_share_one_chip_select(adc, spi):
    adc.volts(4, 3.0)
    start, rest = spi.transfer_segments([b"\x01", Segment(bytes([0x80 | 4 << 4, 0]), delay_usecs=20)])
    assert (len(start), value(b"\0" + rest)) == (1, code(3.0))
    # cs_change releases the chip select after the first segment: the second starts a
    # conversion of its own at its first 1 (0xC0: single-ended, channel 0), one clock
    # per bit later than the usual 3-byte alignment
    adc.volts(0, 0.8)
    r = code(0.8)
    start, rest = spi.transfer_segments([(b"\x01", 0, 0, True), [0x80 | 4 << 4, 0]])
    assert rest == bytes([r >> 9 & 1, r >> 1 & 0xFF])


def test_a_segment_has_its_own_clock(adc, spi):
    adc.volts(7, 1.9)
    fast = {value(b"\0" + spi.transfer_segments([b"\x01", Segment(b"\xf0\x00", speed_hz=10_000_000)])[1])
            for _ in range(20)}
    slow = value(b"\0" + spi.transfer_segments([b"\x01", Segment(b"\xf0\x00", speed_hz=400_000)])[1])
    assert slow == code(1.9) and fast != {code(1.9)}
    assert spi.max_speed_hz == 1_000_000  # the bus's own is untouched


SEGMENT_ERRORS = [
    ([], ValueError, "a message has 1 to 511 segments, not 0"),
    ([b"\x01"] * 512, ValueError, "a message has 1 to 511 segments, not 512"),
    (b"\x01\x80\x00", TypeError, "must be a list of segments"),
    ([(b"\x01", 0, 0, False, 8, 0)], TypeError, "a tuple of 1 to 5 items"),
    ([()], TypeError, "a tuple of 1 to 5 items"),
    ([(b"\x01", -1)], OverflowError, ""),
    ([(b"\x01", 0, 70000)], ValueError, "delay_usecs 70000 is above 65535"),
    ([(b"\x01", 0, 0, False, 33)], ValueError, "bits_per_word 33 is above 32"),
    ([b"\x01", "text"], TypeError, "must be bytes or a list of ints"),
]


@pytest.mark.parametrize("segments,error,message", SEGMENT_ERRORS, ids=range(len(SEGMENT_ERRORS)))
def test_bad_segments_send_nothing(adc, spi, segments, error, message):
    with pytest.raises(error, match=message):
        spi.transfer_segments(segments)
    assert adc.conversions() == 0


def test_segments_above_bufsiz_are_refused_with_nothing_sent(adc, spi):
    half = spi.bufsiz // 2 + 1
    with pytest.raises(ValueError, match=rf"the segments carry {2 * half} bytes together, above bufsiz"):
        spi.transfer_segments([command(0) + bytes(half - 3), bytes(half)])
    assert adc.conversions() == 0


def test_a_segment_the_controller_refuses_is_an_os_error(adc, spi):
    with pytest.raises(OSError, match="refuses a segment's clock, word size or length") as e:
        spi.transfer_segments([Segment(command(0)[:2], bits_per_word=16)])
    assert e.value.errno == errno.EINVAL
    adc.volts(0, 0.7)
    assert value(spi.transfer(command(0))) == code(0.7)  # the bus goes on


def test_the_second_chip_select(adc, board):
    with SPIBus(0, 1) as sr:
        sr.mode = 0
        sr.max_speed_hz = 1_000_000  # the part takes up to 20 MHz
        sr.transfer(b"\xa5")
        assert adc.outputs_595() == 0xA5
        sr.transfer([0x3C])
        assert adc.outputs_595() == 0x3C
    assert adc.conversions() == 0  # CE0's part saw nothing


# ---------------------------------------------------------------------- closing, errors
CLOSED_USES = {
    "transfer": lambda s: s.transfer(b"\x01"),
    "transfer-empty": lambda s: s.transfer(b""),
    "transfer_segments": lambda s: s.transfer_segments([b"\x01"]),
    "get-mode": lambda s: s.mode,
    "set-mode": lambda s: setattr(s, "mode", 1),
    "get-speed": lambda s: s.max_speed_hz,
    "set-cshigh": lambda s: setattr(s, "cshigh", True),
    "bufsiz": lambda s: s.bufsiz,
    "with": lambda s: s.__enter__(),
}


@pytest.mark.parametrize("use", CLOSED_USES.values(), ids=CLOSED_USES.keys())
def test_a_closed_bus_says_so(board, use):
    before = spidev_fds()
    bus = SPIBus(0, 0)
    assert len(spidev_fds()) == len(before) + 1 and not bus.closed
    bus.close()
    assert spidev_fds() == before and bus.closed
    with pytest.raises(ValueError, match=f"^{CLOSED}$"):
        use(bus)
    bus.close()  # again: nothing
    assert repr(bus) == "<korvane_spi.SPIBus /dev/spidev0.0 closed>"


def test_with_closes_even_on_an_error(board):
    before = spidev_fds()
    with pytest.raises(RuntimeError):
        with SPIBus(0, 0) as bus:
            assert repr(bus) == "<korvane_spi.SPIBus /dev/spidev0.0>"
            raise RuntimeError
    assert bus.closed and spidev_fds() == before
    # and a dropped one closes with its last reference
    SPIBus(0, 0).transfer(b"\0")
    assert spidev_fds() == before


def test_a_failed_open_leaves_nothing_open(board):
    before = spidev_fds()
    with pytest.raises(FileNotFoundError, match="present: /dev/spidev0.0, /dev/spidev0.1"):
        SPIBus(0, 2)
    assert spidev_fds() == before


def test_permission_denied_names_the_group(board):
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to another user")
    script = (
        "import os, korvane_spi\n"
        "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
        "try:\n    korvane_spi.SPIBus(0, 0)\n"
        "except PermissionError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd="/")
    assert out.stdout.startswith("[Errno 13] Permission denied opening /dev/spidev0.0: "), out.stdout + out.stderr
    assert "(add it to the 'spi' group: sudo usermod -aG spi $USER, then log in again)" in out.stdout


# ---------------------------------------------------------------------- threads, Ctrl-C, fork, exit
def run(code, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    return out


@pytest.mark.timeout(120)
def test_a_transfer_lets_other_threads_run(adc, spi):
    spi.max_speed_hz = 20_000  # 4096 bytes: about 1.6 s
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        spi.transfer(bytes(spi.bufsiz))
    finally:
        done.set()
        t.join()
    assert len(ticks) > 50


@pytest.mark.timeout(120)
def test_ctrl_c_stops_a_long_transfer_between_messages(adc):
    out = run("""
        import os, signal, threading, time
        from korvane_spi import SPIBus
        spi = SPIBus(0, 0)
        spi.max_speed_hz = 100_000        # each message of bufsiz bytes: about 0.35 s
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            spi.transfer(bytes(spi.bufsiz * 20))  # about 7 s
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - t0, 1), flush=True)
        spi.max_speed_hz = 1_000_000
        print("then", len(spi.transfer(bytes(3))), flush=True)
    """)
    lines = out.stdout.split("\n")
    assert out.returncode == 0 and lines[0].startswith("interrupted after "), out.stdout + out.stderr
    assert float(lines[0].split()[-1]) < 3
    assert lines[1] == "then 3"


@pytest.mark.timeout(150)
def test_fork_during_a_transfer_gives_the_child_closed_buses(adc):
    adc.volts(0, 1.0)
    out = run(f"""
        import os, sys, threading, time
        from korvane_spi import SPIBus
        def fds():
            out = []
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink("/proc/self/fd/" + fd).startswith("/dev/spidev"):
                        out.append(fd)
                except OSError:
                    pass  # the listing's own descriptor
            return out
        spi = SPIBus(0, 0)
        spi.max_speed_hz = 20_000   # 4096 bytes: about 1.6 s
        got = []
        data = {command(0)!r} + bytes(spi.bufsiz - 3)
        reader = threading.Thread(target=lambda: got.append(spi.transfer(data)))
        reader.start()
        time.sleep(0.5)             # the reader is inside its transfer
        pid = os.fork()
        if pid == 0:
            try:
                assert spi.closed and fds() == [], fds()
                try:
                    spi.transfer(b"\\x01")
                except ValueError as e:
                    assert str(e) == "{CLOSED}", e
                with SPIBus(0, 0) as mine:
                    mine.max_speed_hz = 1_000_000
                    rx = mine.transfer({command(0)!r})
                    assert (rx[1] & 3) << 8 | rx[2] == {code(1.0)}, rx
            except BaseException as e:
                print("child:", repr(e), flush=True)
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        reader.join()
        rx = got[0]
        print(os.waitstatus_to_exitcode(status), (rx[1] & 3) << 8 | rx[2], spi.closed, flush=True)
    """)
    assert out.stdout.split() == ["0", str(code(1.0)), "False"], out.stdout + out.stderr


@pytest.mark.timeout(300)
def test_exit_while_a_thread_is_inside_a_transfer(adc):
    code_ = """
        import threading, time
        from korvane_spi import SPIBus
        spi = SPIBus(0, 0)
        spi.max_speed_hz = 200_000
        def loop():
            while True:
                spi.transfer(bytes(1000))
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("leaving", flush=True)
    """
    failed = []
    for attempt in range(4):
        out = run(code_)
        if out.returncode != 0 or out.stdout != "leaving\n" or out.stderr:
            failed.append((attempt, out.returncode, out.stderr[-600:]))
    assert failed == []


@pytest.mark.timeout(120)
def test_the_adc_example_prints_the_volts_set(adc):
    adc.volts(2, 1.5)
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "adc.py")
    out = subprocess.run([sys.executable, example, "--channel", "2", "--count", "2"], capture_output=True, text=True,
                         timeout=60)
    volts = code(1.5) * VREF / 1024
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"channel 2: {volts:.3f} V  ({code(1.5)}/1023)\n" * 2
