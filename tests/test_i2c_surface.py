"""I2CManager's methods as Python sees them: order, text signatures, docstrings, and the
argument checks that come before any bus work (host: no bus needed, none is opened)."""
import pytest

import korvane

I2C_METHODS = [
    ("open", "($self, bus=1)",
     "Opens the I2C bus.\n\nParameters:\n- `bus` (int): The I2C bus number to open (default is 1).\n\n"
     "Example usage:\n```python\ni2c_manager.open(bus=1)\n```"),
    ("close", "($self)", "Closes the I2C bus.\n\nExample usage:\n```python\ni2c_manager.close()\n```"),
    ("write_byte", "($self, addr, data)",
     "Writes a single byte to the I2C slave device.\n\nParameters:\n- `addr` (int): The I2C slave address.\n"
     "- `data` (int): The byte to write.\n\nExample usage:\n```python\ni2c_manager.write_byte(0x20, 0xFF)\n```"),
    ("block_write_byte", "($self, addr, command, data)", None),
    ("block_read_byte", "($self, addr, command)",
     "Reads a single byte from the I2C slave device.\n\nParameters:\n- `addr` (int): The I2C slave address.\n\n"
     "Returns:\n- `int`: The byte read.\n\nExample usage:\n```python\ndata = i2c_manager.read_byte(0x20)\n```"),
    ("read_byte", "($self, addr)", None),
    ("write", "($self, addr, data)",
     "Writes data to the I2C slave device.\n\nParameters:\n- `addr` (int): The I2C slave address.\n"
     "- `data` (bytes): The data to write.\n\nExample usage:\n```python\ni2c_manager.write( b'\\x01\\x02\\x03')\n```"),
    ("block_write", "($self, addr, command, data)", None),
    ("block_read", "($self, addr, command, length)",
     "Reads data from the I2C slave device.\n\nParameters:\n- `addr` (int): The I2C slave address.\n"
     "- `length` (int): The number of bytes to read.\n\nReturns:\n- `bytes`: The data read.\n\n"
     "Example usage:\n```python\ndata = i2c_manager.read(0x20, 3)\n```"),
    ("read", "($self, addr, length)", None),
    ("write_read", "($self, addr, write_data, read_length)",
     "Performs a write followed by a read operation.\n\nParameters:\n- `addr` (int): The I2C slave address.\n"
     "- `write_data` (bytes): The data to write.\n- `read_length` (int): The number of bytes to read.\n\n"
     "Returns:\n- `bytes`: The data read.\n\nExample usage:\n```python\n"
     "data = i2c_manager.write_read(0x20, b'\\x01\\x02', 3)\n```"),
    ("block_write_read", "($self, addr, command, write_data, read_length)", None),
]


def test_methods_in_table_order():
    assert [m for m in vars(korvane.I2CManager) if not m.startswith("__")] == [m for m, _, _ in I2C_METHODS]


@pytest.mark.parametrize("method,signature,doc", I2C_METHODS, ids=[m[0] for m in I2C_METHODS])
def test_signature_and_doc(method, signature, doc):
    fn = getattr(korvane.I2CManager, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("call,error,message", [
    ("close(1)", TypeError, "I2CManager.close() takes no arguments (1 given)"),
    ("open(1, 2)", TypeError, None),
    ("open(bus=1, bus_=2)", TypeError, "I2CManager.open() got an unexpected keyword argument 'bus_'"),
    ("read_byte(0x20, addr=0x20)", TypeError, None),
    ("open(1.0)", TypeError, None),
    ("write(0x20, bytearray(2))", TypeError, "argument 'data': must be bytes, not bytearray"),
    ("write_read(0x20, [1], 1)", TypeError, "argument 'write_data': must be bytes, not list"),
    ("read(0x20, -1)", OverflowError, "out of range integral type conversion attempted"),
    ("write_byte(0x20, 256)", OverflowError, "out of range integral type conversion attempted"),
])
def test_argument_errors_need_no_bus(call, error, message):
    with pytest.raises(error) as e:
        eval("korvane.I2CManager()." + call)
    if message:
        assert str(e.value) == message
    assert "I2C bus" not in str(e.value)


@pytest.mark.parametrize("call", [
    "read(0x20, 8193)", "read(0x78, 8192)", "write(0x20, bytes(8193))", "write_read(0x20, b'', 65536)",
    "block_read(0x20, 0, 2**64 - 1)", "block_write(0x20, 0, bytes(33))", "block_write_read(0x20, 0, bytes(33), 1)",
])
def test_a_closed_bus_is_reported_before_a_length_or_address(call):
    with pytest.raises(RuntimeError, match="^I2C bus is not opened$"):
        eval("korvane.I2CManager()." + call)
