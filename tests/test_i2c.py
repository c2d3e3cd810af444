"""I2CManager on the simulated board: i2c-sim's register-file devices at 0x20 and 0x40 on bus 1, the
bytes on the wire read from the kernel's i2c trace events, registers and the register
pointer from i2c-sim's debugfs files."""
import errno
import os
import re
import threading
import time

import pytest

from helpers import i2c_fds
from rig import i2c_uapi
from rig.board import I2cMessage

# The board's I2C bus is the same on every board profile: the Pi 5 boards run these
pytestmark = pytest.mark.profiles("pi5")

NOT_OPENED = "I2C bus is not opened"
ABSENT = 0x21


def W(addr, data):
    return I2cMessage(addr, False, len(data), bytes(data))


def R(addr, data):
    return I2cMessage(addr, True, len(data), bytes(data))


def raises_runtime(message):
    return pytest.raises(RuntimeError, match=f"^{re.escape(message)}$")


@pytest.fixture
def closed(board):
    """An I2CManager with the shared bus closed, and closed again afterwards."""
    import korvane

    manager = korvane.I2CManager()
    yield manager
    try:
        manager.close()
    except RuntimeError:
        pass


@pytest.fixture
def i2c(closed, board):
    closed.open(board.i2c_bus)
    return closed


def trace_text():
    with open("/sys/kernel/tracing/trace") as f:
        return f.read()


# ---------------------------------------------------------------------- open, close, shared slot
def test_managers_share_one_bus(board, closed):
    import korvane

    other = korvane.I2CManager()
    assert other is not closed
    closed.open()  # bus 1 by default
    assert list(i2c_fds().values()) == ["/dev/i2c-1"]
    other.write(0x20, b"\x07\x5a")
    assert board.i2c_regs(0x20)[7] == 0x5A
    other.close()
    assert i2c_fds() == {}
    with raises_runtime(NOT_OPENED):
        closed.read_byte(0x20)


def test_open_and_close_state_rules(board, closed):
    with raises_runtime(NOT_OPENED):
        closed.close()
    closed.open(1)
    with pytest.raises(ConnectionRefusedError, match="^I2C bus already opened$"):
        closed.open(1)
    with pytest.raises(ConnectionRefusedError, match="^I2C bus already opened$"):
        closed.open(7)
    assert len(i2c_fds()) == 1
    closed.write_byte(0x20, 0x42)  # the first open's bus still works
    assert board.i2c_pointer(0x20) == 0x42
    closed.close()
    with raises_runtime(NOT_OPENED):
        closed.close()


@pytest.mark.parametrize("bus, fix", [
    (3, "(on a Raspberry Pi: add dtoverlay=i2c3 to /boot/firmware/config.txt and reboot)"),
    (7, "(on a Raspberry Pi: no config.txt line of the Pi's enables bus 7)"),
])
def test_a_missing_bus_is_reported_and_leaves_the_slot_closed(board, closed, bus, fix):
    assert not os.path.exists(f"/sys/class/i2c-adapter/i2c-{bus}")
    with pytest.raises(RuntimeError) as e:
        closed.open(bus=bus)
    text = str(e.value)
    assert text.startswith(f"Failed to open I2C bus {bus}: OS error 2 (No such file or directory) opening "
                           f"/dev/i2c-{bus}: the bus is not enabled {fix}; buses present: ")
    assert "i2c_arm" not in text and "/dev/i2c-1" in text
    assert i2c_fds() == {}
    with raises_runtime(NOT_OPENED):
        closed.write_byte(0x20, 0)
    closed.open(1)
    assert closed.read_byte(0x20) == 0


def test_a_bus_without_its_device_file_asks_for_i2c_dev(board, closed):
    """The kernel has the bus (its adapter) but /dev has no file for it, as when the
    i2c-dev module is not loaded: the text says to load it, not to enable the bus."""
    path = f"/dev/i2c-{board.i2c_stub_bus}"
    st = os.stat(path)
    os.remove(path)
    try:
        with pytest.raises(RuntimeError) as e:
            closed.open(bus=board.i2c_stub_bus)
    finally:
        os.mknod(path, st.st_mode, st.st_rdev)
        os.chmod(path, st.st_mode & 0o7777)
    text = str(e.value)
    assert text.endswith(f"opening {path}: the kernel has I2C bus {board.i2c_stub_bus} but no device file for "
                         "it: the i2c-dev module is not loaded (sudo modprobe i2c-dev; add i2c-dev to "
                         "/etc/modules to load it at every boot)"), text
    assert "not enabled" not in text and i2c_fds() == {}


def test_permission_denied_names_the_file_and_the_group(board):
    # As root nothing is refused, so a child drops to nobody first.
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to another user")
    script = (
        "import os, korvane\n"
        "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
        "try:\n    korvane.I2CManager().open(1)\n"
        "except RuntimeError as e:\n    print(e)\n"
    )
    import subprocess
    import sys

    os.chmod(board.i2c_path, 0o600)
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd="/")
    finally:
        os.chmod(board.i2c_path, 0o666)
    assert out.stdout.startswith("Failed to open I2C bus 1: OS error 13 (Permission denied) opening /dev/i2c-1: "), \
        out.stdout + out.stderr
    assert "'i2c' group" in out.stdout


@pytest.mark.parametrize("bus", [256, -1])
def test_bus_number_out_of_range(closed, bus):
    with pytest.raises(OverflowError):
        closed.open(bus)
    assert i2c_fds() == {}


# ---------------------------------------------------------------------- the bytes on the wire
# (call, the transfers it makes, its result); registers of 0x20 start as 0..255 and of
# 0x40 as 255..0, both pointers at 0.
WIRE = [
    ("write_byte(0x20, 0x10)", [[W(0x20, b"\x10")]], None),
    ("read_byte(0x40)", [[R(0x40, b"\xff")]], 0xFF),
    ("block_write_byte(0x20, 0x05, 0xab)", [[W(0x20, b"\x05\xab")]], None),
    ("block_read_byte(0x40, 0x10)", [[W(0x40, b"\x10"), R(0x40, b"\xef")]], 0xEF),
    ("write(0x20, b'\\x10\\x01\\x02\\x03')", [[W(0x20, b"\x10\x01\x02\x03")]], None),
    ("read(0x20, 4)", [[R(0x20, b"\x00\x01\x02\x03")]], b"\x00\x01\x02\x03"),
    ("write_read(0x20, b'\\xfe', 4)", [[W(0x20, b"\xfe"), R(0x20, b"\xfe\xff\x00\x01")]], b"\xfe\xff\x00\x01"),
    ("block_write(0x20, 0x40, b'korvane')", [[W(0x20, b"\x40korvane")]], None),
    ("block_write(0x20, 0x40, bytes(range(100, 132)))", [[W(0x20, b"\x40" + bytes(range(100, 132)))]], None),
    ("block_write(0x20, 0x33, b'')", [[W(0x20, b"\x33")]], None),
    ("block_read(0x20, 0x80, 4)", [[W(0x20, b"\x80"), R(0x20, bytes(range(0x80, 0x84)))]], bytes(range(0x80, 0x84))),
    ("block_read(0x20, 0x80, 40)", [[W(0x20, b"\x80"), R(0x20, bytes(range(0x80, 0xA0)))]],
     bytes(range(0x80, 0xA0)) + bytes(8)),
    ("block_read(0x20, 0x80, 0)", [], b""),
    ("block_write_read(0x20, 0x10, b'\\x05\\x06', 2)",
     [[W(0x20, b"\x10\x05\x06")], [W(0x20, b"\x05"), R(0x20, b"\x05\x06")]], b"\x05\x06"),
    ("write_read(0x20, b'', 3)", [], bytes(3)),
    ("write_read(0x20, b'\\x01', 0)", [], b""),
]


@pytest.mark.parametrize("call,transfers,result", WIRE, ids=[w[0] for w in WIRE])
def test_bytes_on_the_wire(board, i2c, call, transfers, result):
    board.i2c_set(0x20, 0, bytes(range(256)))
    board.i2c_set(0x40, 0, bytes(range(255, -1, -1)))
    with board.i2c_trace() as seen:
        got = eval("i2c." + call)
    assert [list(t.msgs) for t in seen] == transfers
    assert all(t.result == len(t.msgs) for t in seen)
    assert got == result and type(got) is type(result)


def test_block_writes_store_the_block_after_the_command(board, i2c):
    i2c.block_write(0x20, 0x40, bytes(range(1, 33)))
    regs = board.i2c_regs(0x20)
    assert regs[0x40:0x60] == bytes(range(1, 33)) and regs[0x60:0x70] == bytes(16)
    assert board.i2c_pointer(0x20) == 0x60
    i2c.block_write(0x40, 0x77, b"")  # the command byte alone sets the pointer
    assert board.i2c_pointer(0x40) == 0x77 and board.i2c_regs(0x40) == bytes(256)


def test_block_write_read_uses_the_first_data_byte_as_the_read_command(board, i2c):
    board.i2c_set(0x40, 0x05, b"\xca\xfe")
    assert i2c.block_write_read(0x40, 0x10, b"\x05\x06", 2) == b"\xca\xfe"
    assert board.i2c_regs(0x40)[0x10:0x12] == b"\x05\x06"


def test_block_write_read_with_empty_data_writes_then_refuses(board, i2c):
    with board.i2c_trace() as seen:
        with pytest.raises(ValueError):
            i2c.block_write_read(0x20, 0x2A, b"", 1)
    assert [list(t.msgs) for t in seen] == [[W(0x20, b"\x2a")]]
    assert i2c.read_byte(0x20) == 0  # bus still open


@pytest.mark.parametrize("n", [1, 100, 8192])
def test_plain_transfers_up_to_8192_bytes_in_one_message(board, i2c, n):
    data = bytes([0]) + bytes(i % 251 for i in range(n - 1))
    with board.i2c_trace() as seen:
        i2c.write(0x20, data)
        got = i2c.read(0x20, n)
        both = i2c.write_read(0x20, b"\x00", n)
    # i2c_result counts the messages of each transfer (an event with more data than a
    # trace page holds is dropped, so the messages themselves may be missing).
    assert [t.result for t in seen] == [1, 1, 2]
    if n < 1000:
        assert [[(m.addr, m.read, m.length) for m in t.msgs] for t in seen] == [
            [(0x20, False, n)], [(0x20, True, n)], [(0x20, False, 1), (0x20, True, n)]]
    regs, pointer = [0] * 256, data[0]
    for b in data[1:]:
        regs[pointer], pointer = b, (pointer + 1) % 256
    assert board.i2c_regs(0x20) == bytes(regs)
    assert got == bytes(regs[(pointer + i) % 256] for i in range(n))
    assert both == bytes(regs[i % 256] for i in range(n))


# i2c-dev would cut plain messages to 8192 bytes, and SMBus drops a block's bytes past
# the 32nd, without an error.
SMBUS_LIMIT = "is above 32 bytes, the SMBus limit of one block write"
TOO_LONG = [
    ("read(0x20, 8193)", ValueError, "length 8193 is above 8192 bytes, the most i2c-dev moves in one message"),
    ("write(0x20, bytes(8193))", ValueError, "data of 8193 bytes is above 8192 bytes"),
    ("write(0x20, bytes(10000))", ValueError, "data of 10000 bytes is above 8192 bytes"),
    ("write_read(0x20, b'\\x00', 8193)", ValueError, "read_length 8193 is above 8192 bytes"),
    ("write_read(0x20, bytes(8193), 1)", ValueError, "write_data of 8193 bytes is above 8192 bytes"),
    ("write_read(0x20, b'', 65536)", ValueError, "read_length 65536 does not fit the 16-bit length"),
    ("write_read(0x20, bytes(65536), 0)", ValueError, "write_data of 65536 bytes does not fit the 16-bit length"),
    ("read(0x20, 2**64 - 1)", ValueError, "length 18446744073709551615 is above 8192 bytes"),
    ("block_read(0x20, 0, 2**64 - 1)", OverflowError, "length 18446744073709551615 is too large for a byte string"),
    ("block_write(0x20, 0x40, bytes(range(1, 34)))", ValueError, f"data of 33 bytes {SMBUS_LIMIT}"),
    ("block_write(0x20, 0x40, bytes(40))", ValueError, f"data of 40 bytes {SMBUS_LIMIT}"),
    ("block_write_read(0x20, 0x40, bytes(33), 1)", ValueError, f"data of 33 bytes {SMBUS_LIMIT}"),
]


@pytest.mark.parametrize("call,error,message", TOO_LONG, ids=[t[0] for t in TOO_LONG])
def test_lengths_the_call_cannot_carry_are_refused_with_nothing_sent(board, i2c, closed, call, error, message):
    with board.i2c_trace() as seen:
        with pytest.raises(error, match=f"^{re.escape(message)}"):
            eval("i2c." + call)
    assert seen == []
    assert board.i2c_regs(0x20) == bytes(256)
    i2c.close()
    with raises_runtime(NOT_OPENED):  # a closed bus is reported first
        eval("closed." + call)


def test_write_read_of_an_empty_half_returns_zeros_up_to_65535(board, i2c):
    with board.i2c_trace() as seen:
        assert i2c.write_read(0x20, b"", 65535) == bytes(65535)
        assert i2c.write_read(0x20, bytes(9000), 0) == b""
    assert seen == []


@pytest.mark.parametrize("length,error", [(2**62, MemoryError), (2**64 - 1, OverflowError)])
def test_a_result_that_cannot_be_made_raises_and_sends_nothing(board, i2c, length, error):
    if error is MemoryError and os.environ.get("KORVANE_SANITIZE"):
        pytest.skip("a sanitizer's allocator ends the process when an allocation fails")
    with board.i2c_trace() as seen:
        with pytest.raises(error):
            i2c.block_read(0x20, 0, length)
        with pytest.raises(error):
            i2c.block_write_read(0x20, 0, b"\x00", length)
    assert [list(t.msgs) for t in seen] == [[W(0x20, b"\x00\x00")]]  # only block_write_read's write
    assert i2c.block_read(0x20, 0, 2) == bytes(2)


# ---------------------------------------------------------------------- checks in frame order
EVERY_CALL = [
    "write_byte({a}, 1)", "block_write_byte({a}, 2, 3)", "block_read_byte({a}, 2)", "read_byte({a})",
    "write({a}, b'\\x01')", "block_write({a}, 1, b'\\x02')", "block_read({a}, 1, 2)", "read({a}, 2)",
    "write_read({a}, b'\\x01', 2)", "write_read({a}, b'', 3)", "block_write_read({a}, 1, b'\\x02', 1)",
    "block_read({a}, 1, 0)",
]
SENDS_NOTHING = ["write_read({a}, b'', 3)", "block_read({a}, 1, 0)"]
FAILED = {"write_byte": "Failed to write byte: ", "block_write_byte": "Failed to write byte: ",
          "block_read_byte": "Failed to read byte: ", "read_byte": "Failed to read byte: ",
          "write": "Failed to write data: ", "block_write": "Failed to write data: ",
          "write_read": "Failed to write data: ", "block_write_read": "Failed to write data: ",
          "block_read": "Failed to read data: ", "read": "Failed to read data: "}


@pytest.mark.parametrize("call", EVERY_CALL)
def test_closed_bus_comes_before_a_bad_address(board, closed, call):
    with board.i2c_trace() as seen:
        for addr in (0x20, 0x78, 0xFFFF):
            with raises_runtime(NOT_OPENED):
                eval("closed." + call.format(a=addr))
    assert seen == []


@pytest.mark.parametrize("addr", [0x78, 0x7F, 0x100, 0xFFFF])
@pytest.mark.parametrize("call", EVERY_CALL)
def test_an_address_above_0x77_sends_nothing(board, i2c, call, addr):
    with board.i2c_trace() as seen:
        with pytest.raises(RuntimeError) as e:
            eval("i2c." + call.format(a=addr))
    assert str(e.value) == f"Failed to set slave address: invalid address {addr} ({addr:#04x}): " \
                           "a 7-bit address is at most 119 (0x77)"
    assert seen == []
    assert i2c.read_byte(0x20) == 0


def test_every_7_bit_address_can_be_set(board, i2c):
    board.i2c_set(0x40, 0, b"\x99")
    with board.i2c_trace() as seen:
        for addr in (0x00, 0x03, 0x77):
            with pytest.raises(RuntimeError, match="^Failed to write byte: .*no acknowledge from"):
                i2c.write_byte(addr, 0)
    assert [t.msgs[0].addr for t in seen] == [0x00, 0x03, 0x77]
    assert i2c.read_byte(0x40) == 0x99


def test_the_address_goes_with_the_descriptor_it_was_set_on(board, closed):
    """The slave address is set only when the bus's descriptor holds another one: a
    descriptor opened anew (after a close, or in a forked child) holds none, so its
    first transfer sets it again; a wrong one would send to address 0, which no device
    answers. (Each device's first registers hold one value: a read moves its pointer.)"""
    board.i2c_set(0x20, 0, b"\x11" * 32)
    board.i2c_set(0x40, 0, b"\x22" * 32)
    closed.open(board.i2c_bus)
    assert closed.read_byte(0x40) == 0x22
    closed.close()
    closed.open(board.i2c_bus)
    with board.i2c_trace() as seen:
        assert [closed.read_byte(a) for a in (0x40, 0x40, 0x20, 0x20, 0x40)] == [0x22, 0x22, 0x11, 0x11, 0x22]
    assert [t.msgs[0].addr for t in seen] == [0x40, 0x40, 0x20, 0x20, 0x40]
    pid = os.fork()
    if pid == 0:  # the child's bus is closed; it opens one of its own
        status = 1
        try:
            closed.open(board.i2c_bus)
            status = 0 if closed.read_byte(0x40) == 0x22 and closed.read_byte(0x40) == 0x22 else 2
        finally:
            os._exit(status)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert closed.read_byte(0x40) == 0x22  # the parent's descriptor still holds its address


@pytest.mark.parametrize("call", [c for c in EVERY_CALL if c not in SENDS_NOTHING])
def test_a_device_that_does_not_answer(board, i2c, call):
    method = call.split("(")[0]
    with pytest.raises(RuntimeError) as e:
        eval("i2c." + call.format(a=ABSENT))
    assert str(e.value) == FAILED[method] + "OS error 121 (Remote I/O error) " + {
        "write_byte": "writing to", "write": "writing to", "read_byte": "reading from", "read": "reading from",
        "write_read": "in a combined write-read on", "block_read": "in an I2C-block read on",
        "block_read_byte": "in an I2C-block read on", "block_write": "in an I2C-block write on",
        "block_write_byte": "in an I2C-block write on", "block_write_read": "in an I2C-block write on",
    }[method] + " /dev/i2c-1: no acknowledge from 0x21 (the address or a data byte)"
    board.i2c_set(0x20, 0, b"\x5a")
    assert i2c.read_byte(0x20) == 0x5A  # the bus stays open


# ---------------------------------------------------------------------- binding layer
REFUSED = [
    ("write(0x20, bytearray(b'\\x01\\x02'))", TypeError, "argument 'data': "),
    ("write_read(0x20, [1], 1)", TypeError, "argument 'write_data': "),
    ("block_write(0x20, 0, 'ab')", TypeError, "argument 'data': "),
    ("block_write_read(0x20, 0, memoryview(b'a'), 1)", TypeError, "argument 'write_data': "),
    ("read(0x20, -1)", OverflowError, "out of range integral type conversion attempted"),
    ("block_read(0x20, 0, -1)", OverflowError, "out of range integral type conversion attempted"),
    ("write_byte(0x20, 256)", OverflowError, "out of range integral type conversion attempted"),
    ("write_byte(0x10000, 0)", OverflowError, "out of range integral type conversion attempted"),
    ("block_read_byte(0x20, 256)", OverflowError, "out of range integral type conversion attempted"),
    ("read_byte('0x20')", TypeError, "argument 'addr': "),
    ("read(0x20)", TypeError, r"I2CManager.read() missing"),
    ("write_byte(addr=0x20, data=1, extra=2)", TypeError, "I2CManager.write_byte() got an unexpected keyword"),
]


@pytest.mark.parametrize("call,error,start", REFUSED, ids=[r[0] for r in REFUSED])
def test_binding_layer_refusals_reach_nothing(board, i2c, closed, call, error, start):
    with board.i2c_trace() as seen:
        with pytest.raises(error) as e:
            eval("i2c." + call)
        i2c.close()
        with pytest.raises(error):  # before the open check
            eval("closed." + call)
    assert str(e.value).startswith(start)
    assert seen == []


def test_keywords_and_bytes_subclasses_are_accepted(board, i2c):
    class Payload(bytes):
        pass

    i2c.block_write(addr=0x20, command=0x10, data=Payload(b"\x01\x02"))
    assert i2c.block_write_read(addr=0x20, command=0x30, write_data=Payload(b"\x10"), read_length=2) == b"\x01\x02"
    assert i2c.block_read_byte(command=0x11, addr=0x20) == 2


# ---------------------------------------------------------------------- threads
@pytest.mark.timeout(120)
def test_a_slow_transfer_does_not_stall_callbacks_or_other_threads(board, i2c, k):
    """While one thread is inside a slow transfer and another waits for the bus, an edge
    callback and the main thread still run."""
    import korvane

    pin = 17
    k.add_input_pin(pin)
    called = []
    k.assign_callback(pin, lambda: called.append(time.monotonic()), korvane.TriggerEdge.RISING)
    board.i2c_set(0x20, 0, b"\x77")
    board.i2c_delay(5000)
    ends, results = {}, {}

    def slow(name, fn):
        results[name] = fn()
        ends[name] = time.monotonic()

    with board.i2c_trace() as seen:
        reader = threading.Thread(target=slow, args=("reader", lambda: i2c.read_byte(0x20)))
        reader.start()
        # the reader's message is traced as the adapter starts on it
        deadline = time.monotonic() + 5.0
        while " i2c_read: " not in trace_text() and time.monotonic() < deadline:
            time.sleep(0.02)
        waiter = threading.Thread(target=slow, args=("waiter", lambda: i2c.write_byte(0x40, 1)))
        waiter.start()
        time.sleep(0.3)
        board.pull(pin, 1)
        deadline = time.monotonic() + 4.0
        while not called and time.monotonic() < deadline:
            time.sleep(0.01)
        assert called, "the callback did not run while a transfer was in progress"
        assert reader.is_alive() and waiter.is_alive()
        reader.join()
        waiter.join()
    assert results == {"reader": 0x77, "waiter": None}
    assert [t.msgs[0].addr for t in seen] == [0x20, 0x40]
    start_of_read = seen[0].t
    assert start_of_read < called[0] < ends["reader"] < ends["waiter"]


@pytest.mark.timeout(120)
def test_many_threads_never_mix_address_and_transfer(board, i2c):
    """Plain writes go to the address of the frame: each thread writes its own tag to its
    own device, so a register of one device holding another's tag is a mixed frame."""
    tags = {0x20: 0xA0, 0x40: 0xB0}
    rounds = 40
    errors = []

    def worker(addr, index):
        try:
            for r in range(rounds):
                reg = index * rounds + r
                i2c.write(addr, bytes([reg, tags[addr]]))
                assert i2c.write_read(addr, bytes([reg]), 1) == bytes([tags[addr]])
                assert i2c.block_read_byte(addr, reg) == tags[addr]
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(addr, i)) for i in range(3) for addr in tags]
    with board.i2c_trace() as seen:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []
    for addr, tag in tags.items():
        regs = board.i2c_regs(addr)
        assert regs[:3 * rounds] == bytes([tag]) * (3 * rounds)
    plain = [t.msgs[0] for t in seen if len(t.msgs) == 1 and t.msgs[0].length == 2]
    assert len(plain) == 6 * rounds
    assert all(tags[m.addr] == m.data[1] for m in plain)


# ---------------------------------------------------------------------- the kernel's i2c-stub
@pytest.fixture
def stub(board, closed):
    closed.open(board.i2c_stub_bus)
    with i2c_uapi.Bus(board.i2c_stub_path) as check:
        check.set_address(board.i2c_stub_addr, force=True)
        for reg in range(0, 256, 32):
            check.write_i2c_block(reg, bytes(32))
        yield closed, check


def test_block_transfers_on_i2c_stub(board, stub):
    i2c, check = stub
    addr = board.i2c_stub_addr
    i2c.block_write(addr, 0x10, bytes(range(1, 33)))
    assert check.read_i2c_block(0x10, 32) == bytes(range(1, 33))
    assert check.read_byte_data(0x30) == 0
    assert i2c.block_read(addr, 0x10, 40) == bytes(range(1, 33)) + bytes(8)
    i2c.block_write_byte(addr, 0x80, 0xC3)
    assert check.read_byte_data(0x80) == 0xC3
    assert i2c.block_read_byte(addr, 0x80) == 0xC3
    assert i2c.block_write_read(addr, 0x40, b"\x10\x99", 3) == b"\x01\x02\x03"
    assert check.read_i2c_block(0x40, 2) == b"\x10\x99"
    i2c.block_write(addr, 0x90, b"")  # sent as a byte write of the command alone
    with pytest.raises(RuntimeError, match=r"^Failed to read data: .*\(Operation not supported\).*"
                                           "the adapter cannot do this kind of transfer$"):
        i2c.read(addr, 2)  # i2c-stub has no plain I2C
    # i2c-stub's answer for an address without a chip is its own (the Pi's adapters say EREMOTEIO)
    with raises_runtime("Failed to read byte: OS error 19 (No such device) in an I2C-block read on "
                        f"{board.i2c_stub_path}"):
        i2c.block_read_byte(addr + 1, 0)


# ---------------------------------------------------------------------- examples
def run_example(*argv):
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, os.path.join(root, "examples", argv[0]), *argv[1:]],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


@pytest.mark.timeout(150)
def test_sensor_example_reads_the_temperature(board):
    board.temperature(-3.0625)
    lines = run_example("i2c_sensor.py", "--count", "2").splitlines()
    assert lines == [" -3.06 °C  (register 0: fcf0)"] * 2


@pytest.mark.timeout(150)
def test_tour_i2c_step(board):
    board.temperature(23.25)
    out = run_example("tour.py")
    assert "   temperature: 23.25 °C\n   registers 0x10..0x16 of 0x20: b'korvane'\ndone\n" in out
    assert board.i2c_regs(0x20)[0x10:0x17] == b"korvane"
