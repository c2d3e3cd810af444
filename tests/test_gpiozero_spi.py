"""gpiozero's SPI devices on the korvane pin factory, on the simulated board's SPI bus 0
(an MCP3008-like ADC on CE0, a 74HC595-like shift register on CE1): what the parts were
sent and answered, and which SPI implementation gpiozero was given."""
import warnings

import pytest

import gpiozero
from gpiozero import LED, MCP3004, MCP3008, Device
from gpiozero.exc import GPIOPinInUse
from gpiozero.pins.local import LocalPiFactory
from gpiozero.pins.spi import SPISoftware
from korvane_gpiozero import KorvaneFactory, KorvaneHardwareSPI
from helpers import spidev_fds

SIM = "/sys/kernel/debug/spi-sim"
VREF = 3.3


def set_volts(channel, volts):
    with open(f"{SIM}/adc/ch{channel}", "w") as f:
        f.write(str(round(volts * 1e6)))


def read_sim(name):
    with open(f"{SIM}/{name}") as f:
        return int(f.read())


def code(volts):
    """What a 10-bit ADC with Vref 3.3 V reads for `volts` (clipped to 0-1023)."""
    return min(1023, max(0, round(1024 * volts / VREF)))


@pytest.fixture
def factory(board):
    """The default factory; any warning (SPISoftwareFallback above all) is an error."""
    with open(f"{SIM}/reset", "w") as f:
        f.write("1")
    f = KorvaneFactory()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield f
    f.close()
    LocalPiFactory._reservations.clear()  # a failed test's devices live on in its traceback


# Every channel a distinct level, from 0 to the top of the range
VOLTS = [0.0, 0.0032, 0.41, 1.2345, 1.65, 2.5, 3.2968, 3.3]


@pytest.mark.parametrize("cls, channels", [(MCP3008, 8), (MCP3004, 4)])
def test_every_channel_within_one_lsb(board, factory, cls, channels):
    for ch, v in enumerate(VOLTS):
        set_volts(ch, v)
    before = read_sim("adc/conversions")
    for ch in range(channels):
        adc = cls(ch, pin_factory=factory)
        assert isinstance(adc._spi, KorvaneHardwareSPI)
        assert abs(adc.raw_value - code(VOLTS[ch])) <= 1, (ch, adc.raw_value, VOLTS[ch])
        assert abs(adc.voltage - VOLTS[ch]) <= 2 * VREF / 1024, (ch, adc.voltage)  # gpiozero's scaling
        adc.close()
    assert read_sim("adc/conversions") - before == 2 * channels


def test_differential_pairs(board, factory):
    """A channel in differential mode reads itself against its pair's other channel
    (0/1, 2/3, 4/5, 6/7); a negative difference reads 0."""
    volts = [2.0, 0.5, 0.3, 1.9, 3.3, 0.0, 1.1, 1.1]
    for ch, v in enumerate(volts):
        set_volts(ch, v)
    for ch in range(8):
        adc = MCP3008(ch, differential=True, pin_factory=factory)
        expected = code(volts[ch] - volts[ch ^ 1])
        assert abs(adc.raw_value - expected) <= 1, (ch, adc.raw_value, expected)
        adc.close()


def test_devices_share_a_chip_select_and_give_it_back(board, factory):
    set_volts(0, 1.0)
    set_volts(5, 2.0)
    a, b = MCP3008(0, pin_factory=factory), MCP3008(5, pin_factory=factory)
    assert a._spi is b._spi  # gpiozero shares one interface per chip select
    assert spidev_fds() == ["/dev/spidev0.0"]
    assert abs(a.raw_value - code(1.0)) <= 1 and abs(b.raw_value - code(2.0)) <= 1
    a.close()
    assert abs(b.raw_value - code(2.0)) <= 1  # the other device reads on
    with pytest.raises(GPIOPinInUse):
        LED(8, pin_factory=factory)  # the chip select is the bus's
    b.close()
    assert spidev_fds() == []


class HeldLock:
    """A factory's reservation lock as the thread that holds it sees it."""

    def __enter__(self):
        raise AssertionError("the reservation lock was taken again: a deadlock")

    def __exit__(self, *exc):
        return False


def test_a_closed_interface_closed_again_takes_no_lock(board, factory, monkeypatch):
    """gpiozero closes a shared interface once more when the garbage collector finds it,
    which may happen while the same thread holds the factory's reservation lock (making
    another device); taking it again would hang the program."""
    adc = MCP3008(0, pin_factory=factory)
    spi = adc._spi
    adc.close()
    assert spi.closed
    monkeypatch.setattr(factory, "_res_lock", HeldLock())
    spi.__del__()  # what the collector calls
    monkeypatch.undo()
    adc = MCP3008(0, pin_factory=factory)  # and the chip select is free
    assert 0 <= adc.value <= 1
    adc.close()


@pytest.mark.parametrize("args", [dict(port=0, device=1),
                                  dict(clock_pin=11, mosi_pin=10, miso_pin=9, select_pin=7)])
def test_chip_select_1(board, factory, args):
    """CE1's shift register latches what was shifted in when its chip select rises."""
    spi = factory.spi(**args)
    try:
        assert isinstance(spi, KorvaneHardwareSPI) and repr(spi) == "SPI(port=0, device=1)"
        for byte in (0xA5, 0x3C, 0x00, 0xFF):
            spi.transfer([byte])
            assert read_sim("595/outputs") == byte
        spi.write([0x12, 0x81])  # the last byte shifted in stays
        assert read_sim("595/outputs") == 0x81
    finally:
        spi.close()
    assert spidev_fds() == []


def test_settings_reach_the_bus(board, factory):
    set_volts(0, 1.65)
    adc = MCP3008(0, pin_factory=factory)
    spi = adc._spi
    assert (spi.clock_mode, spi.bits_per_word, spi.rate) == (0, 8, 500_000)
    spi.clock_mode = 1  # the parts sample the previous bit: the ADC reads wrong
    assert spi.clock_mode == 1 and abs(adc.raw_value - code(1.65)) > 1
    spi.clock_mode = 3
    assert abs(adc.raw_value - code(1.65)) <= 1
    spi.rate = 1_000_000
    assert spi.rate == 1_000_000 and abs(adc.raw_value - code(1.65)) <= 1
    adc.close()


@pytest.mark.parametrize("cls", [c for c in vars(gpiozero.spi_devices).values()
                                 if isinstance(c, type) and issubclass(c, gpiozero.spi_devices.MCP3xxx)
                                 and "x" not in c.__name__])
@pytest.mark.parametrize("device", [0, 1])
def test_every_gpiozero_spi_device_on_the_hardware_bus(board, factory, cls, device):
    adc = cls(port=0, device=device, pin_factory=factory)
    try:
        assert isinstance(adc._spi, KorvaneHardwareSPI), adc._spi
        before = read_sim("adc/conversions")
        assert -1 <= adc.value <= 1
        if device == 1:  # the frames went to the shift register, not the ADC
            assert read_sim("adc/conversions") == before
    finally:
        adc.close()


def test_other_pins_are_software_spi(board, factory, monkeypatch):
    """No fallback: pins that are not the bus's are software SPI by gpiozero's own rule,
    on korvane's lines."""
    monkeypatch.setattr(Device, "pin_factory", factory)  # gpiozero's software bus asks for the default
    adc = MCP3008(0, clock_pin=21, mosi_pin=20, miso_pin=16, select_pin=26, pin_factory=factory)
    try:
        assert isinstance(adc._spi, SPISoftware)
        adc.value  # clocked out on the lines (nothing answers there)
        assert {16, 20, 21, 26} <= {line for line, c in board.lines_in_use().items() if c == "korvane"}
    finally:
        adc.close()
    assert spidev_fds() == []
