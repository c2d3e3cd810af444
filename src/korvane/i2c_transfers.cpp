// The transfers of I2CManager. Each runs in one bus frame: the bus lock, the
// open check, the slave address and the transfer, in that order, all with the
// interpreter lock released. Results are built after the frame, with the bus
// lock already free. A length the call cannot carry is refused with nothing
// sent, but only after the open check, as if in the frame: a closed bus is
// reported first, whatever the arguments.
#include <cstring>
#include <string>

#include "korvane/i2c_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "periph/i2c_bus.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace korvane {

namespace {

using periph::I2cBus;

constexpr const char* kNotOpened = "I2C bus is not opened";
constexpr const char* kWriteByteFailed = "Failed to write byte: ";
constexpr const char* kReadByteFailed = "Failed to read byte: ";
constexpr const char* kWriteFailed = "Failed to write data: ";
constexpr const char* kReadFailed = "Failed to read data: ";

BusSlot& slot_of(PyObject* self) { return *reinterpret_cast<I2cManagerObject*>(self)->bus_slot; }

Error with_prefix(const char* prefix, const Error& e) {
    return Error{ErrorKind::Runtime, prefix + e.text, e.os_error};
}

// The frame, without the interpreter lock. `transfer(bus)` returns a Status.
template <class F>
Status frame_unlocked(BusSlot& slot, uint16_t addr, const char* failed, F& transfer) {
    auto bus = slot.lock("bus lock");
    if (!bus.ok()) return std::move(bus).error();
    if (!*bus) return Error::runtime(kNotOpened);
    auto set = (*bus)->set_address(addr);
    if (!set.ok()) return with_prefix("Failed to set slave address: ", set.error());
    auto done = transfer(**bus);
    if (!done.ok()) return with_prefix(failed, done.error());
    return {};
}

template <class F>
Status frame(PyObject* self, uint16_t addr, const char* failed, F&& transfer) {
    BusSlot& slot = slot_of(self);
    return py::without_gil("I2C transfer", [&] { return frame_unlocked(slot, addr, failed, transfer); });
}

Status open_check_unlocked(BusSlot& slot) {
    auto bus = slot.lock("bus lock");
    if (!bus.ok()) return std::move(bus).error();
    if (!*bus) return Error::runtime(kNotOpened);
    return {};
}

// Raises `refusal`, or the closed bus when it is closed. Only refusals pay for
// the look at the bus (which may wait for another thread's transfer).
PyObject* refuse(PyObject* self, const Error& refusal) {
    BusSlot& slot = slot_of(self);
    Status s = py::without_gil("I2C transfer", [&] { return open_check_unlocked(slot); });
    py::raise(s.ok() ? refusal : s.error());
    return nullptr;
}

// A zero-filled bytes object of `n` bytes that nobody else sees yet, so a
// transfer may fill it without the interpreter lock. Made before the frame:
// when it cannot be made, nothing is sent.
PyObject* zeroed_bytes(PyObject* self, uint64_t n, const char* name) {
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX))
        return refuse(self, Error{ErrorKind::Overflow,
                                  std::string(name) + " " + std::to_string(n) + " is too large for a byte string", 0});
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b && n) std::memset(PyBytes_AS_STRING(b), 0, n);
    return b;
}

uint8_t* bytes_data(PyObject* b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b)); }

// The result of a read: the filled buffer, or the frame's error.
PyObject* bytes_or_raise(PyObject* buf, const Status& s) {
    if (!s.ok()) {
        Py_DECREF(buf);
        py::raise(s.error());
        return nullptr;
    }
    return buf;
}

// "length 9000" or, with `of_bytes`, "data of 9000 bytes": what a refusal names.
std::string sized(const char* what, uint64_t n, bool of_bytes) {
    return std::string(what) + " " + std::to_string(n) + (of_bytes ? " bytes" : "");
}

// i2c-dev cuts a plain read() or write() above 8192 bytes short without an
// error, which would pass off made-up zeros as data or a partial write as done.
Error long_message(const char* what, uint64_t n, bool of_bytes) {
    return Error::value(sized(what, n, of_bytes) + " is above " + std::to_string(I2cBus::kMaxMessage) +
                        " bytes, the most i2c-dev moves in one message");
}

// An SMBus block carries at most 32 bytes after the command; the rest would
// be dropped without a word.
Error long_block(uint64_t n) {
    return Error::value(sized("data of", n, true) + " is above " + std::to_string(I2cBus::kMaxBlock) +
                        " bytes, the SMBus limit of one block write");
}

// False with the Python exception set when the block was not written.
bool block_write(PyObject* self, uint16_t addr, uint8_t command, PyObject* data) {
    const uint8_t* p = bytes_data(data);
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data));
    if (n > I2cBus::kMaxBlock) {
        refuse(self, long_block(n));
        return false;
    }
    Status s = frame(self, addr, kWriteFailed, [&](I2cBus& bus) { return bus.block_write(command, p, n); });
    if (!s.ok()) py::raise(s.error());
    return s.ok();
}

PyObject* block_read(PyObject* self, uint16_t addr, uint8_t command, uint64_t length) {
    PyObject* buf = zeroed_bytes(self, length, "length");
    if (!buf) return nullptr;
    uint8_t* p = bytes_data(buf);
    size_t n = static_cast<size_t>(length);
    return bytes_or_raise(buf, frame(self, addr, kReadFailed, [&](I2cBus& bus) { return bus.block_read(command, p, n); }));
}

const py::Signature kWriteByte("I2CManager.write_byte", {"addr", "data"}, 2);
const py::Signature kBlockWriteByte("I2CManager.block_write_byte", {"addr", "command", "data"}, 3);
const py::Signature kBlockReadByte("I2CManager.block_read_byte", {"addr", "command"}, 2);
const py::Signature kReadByte("I2CManager.read_byte", {"addr"}, 1);
const py::Signature kWrite("I2CManager.write", {"addr", "data"}, 2);
const py::Signature kBlockWrite("I2CManager.block_write", {"addr", "command", "data"}, 3);
const py::Signature kBlockRead("I2CManager.block_read", {"addr", "command", "length"}, 3);
const py::Signature kRead("I2CManager.read", {"addr", "length"}, 2);
const py::Signature kWriteRead("I2CManager.write_read", {"addr", "write_data", "read_length"}, 3);
const py::Signature kBlockWriteRead("I2CManager.block_write_read", {"addr", "command", "write_data", "read_length"},
                                    4);

}  // namespace

// ------------------------------------------------------------------ single bytes

KV_FASTCALL(i2c_write_byte) {
    PyObject* a[2];
    if (!kWriteByte.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t data;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "data", data)) return nullptr;
    return py::none_or_raise(frame(self, addr, kWriteByteFailed, [&](I2cBus& bus) { return bus.write(&data, 1); }));
}

KV_FASTCALL(i2c_block_write_byte) {
    PyObject* a[3];
    if (!kBlockWriteByte.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t command, data;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "command", command) || !py::to_u8(a[2], "data", data))
        return nullptr;
    return py::none_or_raise(
        frame(self, addr, kWriteByteFailed, [&](I2cBus& bus) { return bus.block_write(command, &data, 1); }));
}

KV_FASTCALL(i2c_block_read_byte) {
    PyObject* a[2];
    if (!kBlockReadByte.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t command;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "command", command)) return nullptr;
    uint8_t byte = 0;
    Status s = frame(self, addr, kReadByteFailed, [&](I2cBus& bus) { return bus.block_read(command, &byte, 1); });
    if (!s.ok()) return py::none_or_raise(s);
    return PyLong_FromLong(byte);
}

KV_FASTCALL(i2c_read_byte) {
    PyObject* a[1];
    if (!kReadByte.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    if (!py::to_u16(a[0], "addr", addr)) return nullptr;
    uint8_t byte = 0;
    Status s = frame(self, addr, kReadByteFailed, [&](I2cBus& bus) { return bus.read(&byte, 1); });
    if (!s.ok()) return py::none_or_raise(s);
    return PyLong_FromLong(byte);
}

// ------------------------------------------------------------------ byte strings

KV_FASTCALL(i2c_write) {
    PyObject* a[2];
    if (!kWrite.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    PyObject* data;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_bytes(a[1], "data", data)) return nullptr;
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data));
    if (n > I2cBus::kMaxMessage) return refuse(self, long_message("data of", n, true));
    const uint8_t* p = bytes_data(data);
    return py::none_or_raise(frame(self, addr, kWriteFailed, [&](I2cBus& bus) { return bus.write(p, n); }));
}

KV_FASTCALL(i2c_block_write) {
    PyObject* a[3];
    if (!kBlockWrite.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t command;
    PyObject* data;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "command", command) || !py::to_bytes(a[2], "data", data))
        return nullptr;
    if (!block_write(self, addr, command, data)) return nullptr;
    Py_RETURN_NONE;
}

KV_FASTCALL(i2c_block_read) {
    PyObject* a[3];
    if (!kBlockRead.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t command;
    uint64_t length;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "command", command) || !py::to_u64(a[2], "length", length))
        return nullptr;
    return block_read(self, addr, command, length);
}

KV_FASTCALL(i2c_read) {
    PyObject* a[2];
    if (!kRead.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint64_t length;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u64(a[1], "length", length)) return nullptr;
    if (length > I2cBus::kMaxMessage) return refuse(self, long_message("length", length, false));
    PyObject* buf = zeroed_bytes(self, length, "length");
    if (!buf) return nullptr;
    uint8_t* p = bytes_data(buf);
    size_t n = static_cast<size_t>(length);
    return bytes_or_raise(buf, frame(self, addr, kReadFailed, [&](I2cBus& bus) { return bus.read(p, n); }));
}

KV_FASTCALL(i2c_write_read) {
    PyObject* a[3];
    if (!kWriteRead.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    PyObject* data;
    uint64_t read_length;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_bytes(a[1], "write_data", data) ||
        !py::to_u64(a[2], "read_length", read_length))
        return nullptr;
    size_t wn = static_cast<size_t>(PyBytes_GET_SIZE(data));
    // Both message lengths are 16-bit counts; and when the transaction goes out
    // at all, i2c-dev takes at most 8192 bytes per message.
    if (wn > 65535 || read_length > 65535) {
        std::string what = wn > 65535 ? sized("write_data of", wn, true) : sized("read_length", read_length, false);
        return refuse(self, Error::value(what + " does not fit the 16-bit length of an I2C message (at most 65535)"));
    }
    if (wn != 0 && read_length != 0) {
        if (wn > I2cBus::kMaxMessage) return refuse(self, long_message("write_data of", wn, true));
        if (read_length > I2cBus::kMaxMessage) return refuse(self, long_message("read_length", read_length, false));
    }
    PyObject* buf = zeroed_bytes(self, read_length, "read_length");
    if (!buf) return nullptr;
    const uint8_t* w = bytes_data(data);
    uint8_t* r = bytes_data(buf);
    size_t rn = static_cast<size_t>(read_length);
    return bytes_or_raise(buf,
                          frame(self, addr, kWriteFailed, [&](I2cBus& bus) { return bus.write_read(w, wn, r, rn); }));
}

KV_FASTCALL(i2c_block_write_read) {
    PyObject* a[4];
    if (!kBlockWriteRead.parse(args, nargs, kwnames, a)) return nullptr;
    uint16_t addr;
    uint8_t command;
    PyObject* data;
    uint64_t read_length;
    if (!py::to_u16(a[0], "addr", addr) || !py::to_u8(a[1], "command", command) ||
        !py::to_bytes(a[2], "write_data", data) || !py::to_u64(a[3], "read_length", read_length))
        return nullptr;
    // Two whole frames: the bus is free between the write and the read.
    if (!block_write(self, addr, command, data)) return nullptr;
    if (PyBytes_GET_SIZE(data) == 0) {
        PyErr_SetString(PyExc_ValueError, "write_data is empty: it has no first byte to use as the command of the read");
        return nullptr;
    }
    return block_read(self, addr, bytes_data(data)[0], read_length);
}

}  // namespace korvane
