"""The board's temperature sensor at 0x48 (of the TMP102/LM75 kind): four 16-bit
registers behind a pointer, read as the part's datasheet gives them; the temperature is
set from the host side."""
import pytest

SENSOR = 0x48
TEMP, CONFIG, T_LOW, T_HIGH = range(4)


@pytest.fixture
def i2c(board):
    import korvane

    manager = korvane.I2CManager()
    manager.open(board.i2c_bus)
    yield manager
    manager.close()


@pytest.mark.parametrize("celsius,raw", [
    (22.0, b"\x16\x00"),      # the power-on room temperature
    (23.5, b"\x17\x80"),
    (0.0625, b"\x00\x10"),    # one step
    (0.03, b"\x00\x00"),      # below half a step
    (-0.25, b"\xff\xc0"),     # two's complement
    (-25.0, b"\xe7\x00"),
    (127.9375, b"\x7f\xf0"),  # the 12-bit top
    (150.0, b"\x7f\xf0"),     # beyond it: the top
    (-55.0, b"\xc9\x00"),
])
def test_the_temperature_register_holds_twelve_bits_left_justified(board, i2c, celsius, raw):
    if celsius != 22.0:
        board.temperature(celsius)
    assert i2c.write_read(SENSOR, bytes([TEMP]), 2) == raw
    assert i2c.read_byte(SENSOR) == raw[0]  # the pointer stays on register 0
    assert i2c.read(SENSOR, 4) == raw * 2   # longer reads repeat the register


def test_power_on_registers_and_what_writes_change(board, i2c):
    assert board.sensor_regs() == (0x1600, 0x60A0, 0x4B00, 0x5000)
    assert [i2c.write_read(SENSOR, bytes([r]), 2) for r in (CONFIG, T_LOW, T_HIGH)] == \
        [b"\x60\xa0", b"\x4b\x00", b"\x50\x00"]
    i2c.write(SENSOR, bytes([T_HIGH, 0x1E, 0x00]))   # 30 degrees
    i2c.write(SENSOR, bytes([T_LOW, 0x19, 0x0F]))    # 25; bits 3-0 read 0
    i2c.write(SENSOR, bytes([TEMP, 0x12, 0x34]))     # read only
    i2c.write(SENSOR, bytes([CONFIG, 0xFF, 0xEF]))   # OS, R1 R0, AL and bits 3-0 are not the writer's
    assert board.sensor_regs() == (0x1600, 0x7FC0, 0x1900, 0x1E00)
    assert i2c.read(SENSOR, 2) == b"\x7f\xc0"  # the last write left the pointer on CONFIG
    i2c.write(SENSOR, bytes([T_LOW, 0x20]))         # half a register: nothing changes
    assert board.sensor_regs()[T_LOW] == 0x1900 and board.i2c_pointer(SENSOR) == T_LOW


# (POL, temperatures one after the other, AL after each): the alert comes at T_HIGH (80)
# and goes below T_LOW (75); AL reads 0 while it is active, 1 with POL set
ALERTS = [
    (0, [22, 79.9, 80, 76, 74.9], [1, 1, 0, 0, 1]),
    (1, [22, 80, 75, 74.9], [0, 1, 1, 0]),
]


@pytest.mark.parametrize("pol,temps,al", ALERTS, ids=["pol0", "pol1"])
def test_the_alert_bit_follows_the_limits_with_hysteresis(board, i2c, pol, temps, al):
    i2c.write(SENSOR, bytes([CONFIG, 0x60 | pol << 2, 0xA0]))
    seen = []
    for t in temps:
        board.temperature(t)
        seen.append(i2c.write_read(SENSOR, bytes([CONFIG]), 2)[1] >> 5 & 1)
    assert seen == al


@pytest.mark.parametrize("celsius,raw", [(150.0, 0x4B01), (128.0, 0x4001), (-0.0625, 0xFFF9), (22.0, 0x0B01)])
def test_extended_mode_gives_thirteen_bits(board, i2c, celsius, raw):
    i2c.write(SENSOR, bytes([CONFIG, 0x60, 0xB0]))  # EM
    board.temperature(celsius)
    assert int.from_bytes(i2c.write_read(SENSOR, bytes([TEMP]), 2), "big") == raw


def test_the_reset_brings_the_power_on_state_back(board, i2c):
    board.temperature(-10)
    i2c.write(SENSOR, bytes([T_HIGH, 0x10, 0x00]))
    board.reset()
    assert board.temperature() == 22.0 and board.sensor_regs() == (0x1600, 0x60A0, 0x4B00, 0x5000)
    assert board.i2c_pointer(SENSOR) == TEMP
