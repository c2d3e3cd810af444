"""SPI bus 0 of the simulated board, through raw spidev: the ADC on CE0, the shift register
on CE1, the controller's clock and modes, spidev's limits, the chip-select lines."""
import errno
import grp
import os
import stat

import pytest

from rig import gpio_uapi as g
from rig import spi_uapi as spi

ADC, SR = "/dev/spidev0.0", "/dev/spidev0.1"
VREF = 3.3
SLOW = 1_000_000
SR_HZ = 10_000_000  # within the shift register's 20 MHz


def code(volts):
    """The ADC's ideal reading of ``volts``."""
    return max(0, min(1023, round(volts / VREF * 1024)))


def read_adc(dev, ch, single=True, speed=SLOW):
    """The usual three-byte read: start bit last in the first byte."""
    rx = dev.transfer([0x01, (0x80 if single else 0) | ch << 4, 0x00], speed_hz=speed)
    return (rx[1] & 3) << 8 | rx[2]


def bits(data):
    return [b >> (7 - i) & 1 for b in data for i in range(8)]


def to_bytes(bitlist):
    bitlist = bitlist + [0] * (-len(bitlist) % 8)
    return bytes(sum(bit << (7 - i) for i, bit in enumerate(bitlist[n:n + 8])) for n in range(0, len(bitlist), 8))


def value(bitlist):
    return sum(bit << (len(bitlist) - 1 - i) for i, bit in enumerate(bitlist))


@pytest.fixture
def adc(board):
    with spi.Device(ADC) as dev:
        yield dev


def test_the_bus_is_there_as_on_a_pi(board):
    spi_gid = grp.getgrnam("spi").gr_gid
    for n, path in enumerate((ADC, SR)):
        st = os.stat(path)
        assert stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 153, path
        assert (st.st_gid, stat.S_IMODE(st.st_mode)) == (spi_gid, 0o660), path
        with spi.Device(path) as dev:
            assert (dev.mode, dev.bits_per_word, dev.max_speed_hz) == (0, 8, 125_000_000)
        assert os.path.realpath(f"/sys/bus/spi/devices/spi0.{n}/driver").endswith("/spidev")


@pytest.mark.parametrize("line,holder", [(8, "spi0 CS0"), (7, "spi0 CS1")])
def test_chip_select_lines_are_held_by_the_spi_driver(board, k, line, holder):
    info = board.line_info(line)
    assert info.used and info.consumer == holder and info.flags & g.OUTPUT
    with pytest.raises(RuntimeError, match=f'^pin {line} is already in use by "{holder}"'):
        k.add_input_pin(line)
    with pytest.raises(OSError) as e:
        board.request(line, g.INPUT)
    assert e.value.errno == errno.EBUSY
    assert board.value(line) == 1  # idle: deselected (active low)


def test_the_bus_goes_and_comes_back_with_the_gpio_chip(board):
    """A driver reload of the GPIO chip takes the bus, which depends on it, along."""
    with board.chip_removed():
        assert not os.path.exists(ADC) and not os.path.exists(SR)
    board.restore_chip()
    assert board.lines_in_use() == {8: "spi0 CS0", 7: "spi0 CS1"}
    board.adc_voltage(6, 1.0)
    with spi.Device(ADC) as adc:
        assert abs(read_adc(adc, 6) - code(1.0)) <= 1
    assert grp.getgrgid(os.stat(ADC).st_gid).gr_name == "spi"


# channel: volts; the pairs give positive and negative differences
VOLTS = [0.0, 0.4, 3.3, 1.65, 2.0, 1.1, 3.0, 0.75]


def test_every_channel_in_both_input_modes(board, adc):
    for ch, v in enumerate(VOLTS):
        board.adc_voltage(ch, v)
    single = [read_adc(adc, ch) for ch in range(8)]
    assert all(abs(r - code(v)) <= 1 for r, v in zip(single, VOLTS)), single
    assert single[0] == 0 and single[2] == 1023
    # D2 D1 pick the pair, D0 = 1 makes the odd channel IN+; a negative difference reads 0
    diff = [read_adc(adc, c, single=False) for c in range(8)]
    want = [code(VOLTS[c & 6 | c & 1] - VOLTS[c & 6 | (c & 1) ^ 1]) for c in range(8)]
    assert all(abs(r - w) <= 1 for r, w in zip(diff, want)), (diff, want)
    assert diff[0] == 0 and diff[3] == 0 and diff[1] > 100  # negative pairs: 0


@pytest.mark.parametrize("lead", [0, 1, 5, 7, 12])
@pytest.mark.parametrize("filler", [0, 1])
def test_any_alignment_and_the_lsb_first_tail(board, adc, lead, filler):
    """The start bit may come after any number of zeros; what follows the channel bits is
    "don't care"; the answer is a null bit, the result MSB first, then LSB first (B0 not
    repeated), then zeros."""
    board.adc_voltage(5, 718 * VREF / 1024)  # 0b1011001110
    result = read_adc(adc, 5)
    assert abs(result - 718) <= 1
    tx = [0] * lead + [1, 1, 1, 0, 1]              # start, single-ended, channel 5
    tx += [filler] * (48 - len(tx))
    rx = bits(adc.transfer(to_bytes(tx), speed_hz=SLOW))
    s = lead
    msb = [result >> (9 - i) & 1 for i in range(10)]
    assert rx[:s + 7] == [0] * (s + 7)             # high impedance, then the null bit
    assert rx[s + 7:s + 17] == msb
    assert rx[s + 17:s + 26] == msb[-2::-1]        # B1 ... B9
    assert rx[s + 26:] == [0] * (48 - s - 26)


def test_chip_select_frames_a_conversion(board, adc):
    board.adc_voltage(3, 2.0)
    before = board.adc_conversions()
    # one message, CS held low across the segments: the conversion goes on
    a, b = adc.message([{"tx": [0x01, 0xB0], "speed_hz": SLOW}, {"tx": [0x00], "speed_hz": SLOW}])
    assert abs(((a[1] & 3) << 8 | b[0]) - code(2.0)) <= 1
    # CS raised between them (cs_change): the part starts afresh and waits for a start bit
    a, b = adc.message([{"tx": [0x01, 0xB0], "cs_change": 1, "speed_hz": SLOW}, {"tx": [0x00], "speed_hz": SLOW}])
    assert a[1] & 3 == (code(2.0) >> 8) and b == b"\0"
    # a second start bit while CS stays low starts nothing
    rx = adc.transfer([0x01, 0xB0, 0x00, 0x01, 0xB0, 0x00, 0x00, 0x00], speed_hz=SLOW)
    assert abs(((rx[1] & 3) << 8 | rx[2]) - code(2.0)) <= 1
    assert board.adc_conversions() - before == 3


def test_the_trace_shows_each_transfer(board, adc):
    board.adc_voltage(4, 3.3)
    with board.spi_trace() as transfers:
        adc.message([{"tx": [0x01, 0xC0], "speed_hz": SLOW}, {"tx": 1, "speed_hz": SLOW}])  # no tx buffer
        with spi.Device(SR) as sr:
            sr.transfer([0x5A], speed_hz=SR_HZ)
    assert [(x.cs, x.length, x.tx, x.rx) for x in transfers] == [
        (0, 2, b"\x01\xc0", b"\x00\x03"), (0, 1, b"", b"\xff"), (1, 1, b"\x5a", b"\x00")]


@pytest.mark.parametrize("mode,right", [(0, True), (1, False), (2, False), (3, True)])
def test_modes_the_part_cannot_do_read_wrong(board, adc, mode, right):
    board.adc_voltage(0, 2.5)
    adc.mode = mode
    got = {read_adc(adc, 0) for _ in range(5)}
    if right:
        assert len(got) == 1 and abs(got.pop() - code(2.5)) <= 1
    else:
        assert got == {code(2.5) >> 1}  # a bit late, every time


def test_a_too_fast_clock_reads_unreliably(board, adc):
    board.adc_voltage(1, 1.2345)
    at_limit = [read_adc(adc, 1, speed=2_500_000) for _ in range(20)]
    too_fast = [read_adc(adc, 1, speed=10_000_000) for _ in range(20)]
    assert all(abs(r - code(1.2345)) <= 1 for r in at_limit), at_limit
    assert sum(abs(r - code(1.2345)) > 1 for r in too_fast) >= 10, too_fast


# asked speed -> the clock the controller makes: 250 MHz / the smallest even divider that
# is not faster (2 at most, 65536 at the slowest; spidev caps the speed at 125 MHz)
CLOCKS = [(1_000_000, 1_000_000), (3_000_000, 2_976_190), (2_540_000, 2_500_000),
          (200_000_000, 125_000_000), (40_000, 40_000), (1000, 3814)]


@pytest.mark.parametrize("asked,made", CLOCKS)
def test_the_clock_is_the_nearest_at_or_below(board, adc, asked, made):
    """Measured with the ADC: reliable up to its limit, a random low bit just above it."""
    board.adc_voltage(2, 1.7)
    board.adc_max_hz(made)
    assert all(abs(read_adc(adc, 2, speed=asked) - code(1.7)) <= 1 for _ in range(5))
    board.adc_max_hz(made - 1)
    assert len({read_adc(adc, 2, speed=asked) for _ in range(30)}) > 1


def test_shift_register_shows_what_was_written(board):
    with spi.Device(SR) as sr, spi.Device(ADC) as adc:
        sr.max_speed_hz = adc.max_speed_hz = SR_HZ
        sr.transfer([0xA5])
        assert board.shift_register() == 0xA5
        sr.transfer([0x12, 0x34])                      # the last 8 bits stay
        assert board.shift_register() == 0x34
        adc.transfer([0xFF])                           # shifts the register, latches nothing
        assert board.shift_register_state() == {"outputs": 0x34, "shift": 0xFF, "latches": 2}
        # CS raised between segments latches each; QH' is not wired: MISO reads 0
        rx = sr.message([{"tx": [0x0F], "cs_change": 1}, {"tx": [0x81]}])
        assert board.shift_register_state() == {"outputs": 0x81, "shift": 0x81, "latches": 4}
        assert rx == [b"\0", b"\0"]
        # spidev's default clock, 125 MHz, is far beyond the part
        outputs = set()
        for _ in range(10):
            sr.transfer([0xA5], speed_hz=125_000_000)
            outputs.add(board.shift_register())
        assert outputs != {0xA5}, outputs


def test_spidev_takes_bufsiz_and_no_more(board):
    with open("/sys/module/spidev/parameters/bufsiz") as f:
        bufsiz = int(f.read())
    data = bytes(range(256)) * (bufsiz // 256) + bytes(bufsiz % 256)
    with spi.Device(SR) as sr:
        assert sr.transfer(data, speed_hz=SR_HZ) == bytes(bufsiz)
        assert board.shift_register() == data[-1]
        for segments in ([{"tx": bufsiz + 1}], [{"tx": bufsiz}, {"tx": 1}]):
            with pytest.raises(OSError) as e:
                sr.message(segments)
            assert e.value.errno == errno.EMSGSIZE
        assert board.shift_register() == data[-1]     # nothing went out


@pytest.mark.parametrize("setting,value", [
    ("mode", spi.SPI_LSB_FIRST), ("mode", spi.SPI_3WIRE), ("mode", spi.SPI_LOOP), ("bits_per_word", 16)])
def test_what_the_controller_lacks_is_refused(board, adc, setting, value):
    before = getattr(adc, setting)
    with pytest.raises(OSError) as e:
        setattr(adc, setting, value)
    assert e.value.errno == errno.EINVAL
    assert getattr(adc, setting) == before
