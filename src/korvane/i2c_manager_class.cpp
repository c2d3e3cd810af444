// The I2CManager class: a handle on the shared I2C bus slot; open and close.
//
// Every method waits for the bus lock and does its work with the interpreter
// lock released, so a slow bus never stalls other Python threads or edge
// callbacks, and takes the interpreter lock back only after it has let the
// bus lock go.
#include <new>
#include <string>

#include "korvane/i2c_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "periph/i2c_bus.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/heap_type.hpp"

namespace korvane {

namespace {

// Null until init_i2c_manager_type succeeds; from then on it holds the one heap type that
// i2c_manager_type hands out.
PyTypeObject* g_type = nullptr;

// The first line and the "--" line after it form the class's text signature, so inspect shows
// I2CManager() with no parameters; the rest is the docstring.
constexpr const char* kClassDoc =
    "I2CManager()\n--\n\n"
    "I2CManager provides methods to manage I2C communication.\n\nExample usage in Python:\n\n```python\n"
    "i2c_manager = i2c_manager.I2CManager()\n"
    "i2c_manager.open(bus=1)\n"
    "i2c_manager.write_byte(0x20, 0xFF)\n"
    "data = i2c_manager.read_byte(0x20)\n"
    "i2c_manager.close()\n```";

// Every method goes through py::Boundary: no C++ exception reaches the interpreter.
#define KV_I2C_METHOD(name, sig, doc) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<i2c_##name>::call)), METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n" doc}

// Each entry's doc begins with "name($self, ...)\n--\n\n", which the interpreter turns into the
// method's signature; the table ends with the null entry the type slot requires.
PyMethodDef kMethods[] = {
    KV_I2C_METHOD(open, "($self, bus=1)",
                  "Opens the I2C bus.\n\nParameters:\n- `bus` (int): The I2C bus number to open (default is 1).\n\n"
                  "Example usage:\n```python\ni2c_manager.open(bus=1)\n```"),
    {"close", &py::Boundary<i2c_close>::call, METH_NOARGS,
     "close($self)\n--\n\nCloses the I2C bus.\n\nExample usage:\n```python\ni2c_manager.close()\n```"},
    KV_I2C_METHOD(write_byte, "($self, addr, data)",
                  "Writes a single byte to the I2C slave device.\n\nParameters:\n"
                  "- `addr` (int): The I2C slave address.\n- `data` (int): The byte to write.\n\n"
                  "Example usage:\n```python\ni2c_manager.write_byte(0x20, 0xFF)\n```"),
    KV_I2C_METHOD(block_write_byte, "($self, addr, command, data)", ""),
    KV_I2C_METHOD(block_read_byte, "($self, addr, command)",
                  "Reads a single byte from the I2C slave device.\n\nParameters:\n"
                  "- `addr` (int): The I2C slave address.\n\nReturns:\n- `int`: The byte read.\n\n"
                  "Example usage:\n```python\ndata = i2c_manager.read_byte(0x20)\n```"),
    KV_I2C_METHOD(read_byte, "($self, addr)", ""),
    KV_I2C_METHOD(write, "($self, addr, data)",
                  "Writes data to the I2C slave device.\n\nParameters:\n"
                  "- `addr` (int): The I2C slave address.\n- `data` (bytes): The data to write.\n\n"
                  "Example usage:\n```python\ni2c_manager.write( b'\\x01\\x02\\x03')\n```"),
    KV_I2C_METHOD(block_write, "($self, addr, command, data)", ""),
    KV_I2C_METHOD(block_read, "($self, addr, command, length)",
                  "Reads data from the I2C slave device.\n\nParameters:\n"
                  "- `addr` (int): The I2C slave address.\n- `length` (int): The number of bytes to read.\n\n"
                  "Returns:\n- `bytes`: The data read.\n\n"
                  "Example usage:\n```python\ndata = i2c_manager.read(0x20, 3)\n```"),
    KV_I2C_METHOD(read, "($self, addr, length)", ""),
    KV_I2C_METHOD(write_read, "($self, addr, write_data, read_length)",
                  "Performs a write followed by a read operation.\n\nParameters:\n"
                  "- `addr` (int): The I2C slave address.\n- `write_data` (bytes): The data to write.\n"
                  "- `read_length` (int): The number of bytes to read.\n\nReturns:\n- `bytes`: The data read.\n\n"
                  "Example usage:\n```python\ndata = i2c_manager.write_read(0x20, b'\\x01\\x02', 3)\n```"),
    KV_I2C_METHOD(block_write_read, "($self, addr, command, write_data, read_length)", ""),
    {nullptr, nullptr, 0, nullptr},
};

// Refuses any argument, then gets the shared slot under the I2C manager lock before allocating, so
// a lock failure leaves nothing to free.
PyObject* i2c_manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    // Every I2CManager holds the same slot, so a bus opened through one object is open for all of
    // them, and a second open from any of them is refused.
    auto slot = shared_bus_slot();
    if (!slot.ok()) {
        py::raise(slot.error());
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc returns raw memory with no shared_ptr in it, so one is constructed in place;
    // dealloc destroys it by hand in turn.
    new (&reinterpret_cast<I2cManagerObject*>(self)->bus_slot) std::shared_ptr<BusSlot>(std::move(*slot));
    return self;
}

// Frees in the reverse order of i2c_manager_new; the type reference is dropped last, since an
// instance of a heap type keeps its type alive.
void i2c_manager_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<I2cManagerObject*>(self)->bus_slot.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A single optional parameter, so a[0] is null when bus is left out and the default of 1 stays.
const py::Signature kOpen("I2CManager.open", {"bus"}, 0);

// The shared_ptr is set by i2c_manager_new, so the slot dereferenced here outlives the call even
// when the object is freed meanwhile.
BusSlot& slot_of(PyObject* self) { return *reinterpret_cast<I2cManagerObject*>(self)->bus_slot; }

// The emptiness check and the open happen under one hold of the bus lock, so of two concurrent
// opens only one can fill the slot; the other gets ConnectionRefused with no OS error.
Status open_bus(BusSlot& slot, uint8_t bus) {
    auto held = slot.lock("bus lock");
    if (!held.ok()) return std::move(held).error();
    if (*held) return Error{ErrorKind::ConnectionRefused, "I2C bus already opened", 0};
    // A failure keeps the OS error and prefixes the text; opening bus 3 without a device gives
    // "Failed to open I2C bus 3: " followed by the cause.
    auto opened = periph::I2cBus::open(bus);
    if (!opened.ok())
        return Error::runtime("Failed to open I2C bus " + std::to_string(bus) + ": " + opened.error().text,
                              opened.error().os_error);
    *held = std::move(*opened);
    return {};
}

// The bus object is moved out under the lock, leaving the slot empty for the next open, and is
// destroyed only after the lock is released at the end of the inner block.
Status close_bus(BusSlot& slot) {
    std::unique_ptr<periph::I2cBus> bus;
    {
        auto held = slot.lock("bus lock");
        if (!held.ok()) return std::move(held).error();
        // Closing twice, or before any open, is an error rather than a silent no-op.
        if (!*held) return Error::runtime("I2C bus is not opened");
        bus = std::move(*held);
    }
    return {};  // the device file closes here, after the bus lock is free
}

}  // namespace

// Parsing and the conversion of bus run with the interpreter lock held; only open_bus runs without
// it.
KV_FASTCALL(i2c_open) {
    PyObject* a[1];
    if (!kOpen.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t bus = 1;
    if (a[0] && !py::to_u8(a[0], "bus", bus)) return nullptr;
    return py::none_or_raise(py::without_gil("I2C open", [&] { return open_bus(slot_of(self), bus); }));
}

PyObject* i2c_close(PyObject* self, PyObject*) {
    return py::none_or_raise(py::without_gil("I2C close", [&] { return close_bus(slot_of(self)); }));
}

// Safe to call more than once; a failed creation leaves g_type null, so a later call tries again.
bool init_i2c_manager_type() {
    if (g_type) return true;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_new, reinterpret_cast<void*>(&py::Boundary<i2c_manager_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(i2c_manager_dealloc)},
        {0, nullptr},
    };
    // The basic size covers the bus_slot member; the immutable flag keeps Python code from setting
    // attributes on the class.
    PyType_Spec spec = {"korvane.I2CManager", sizeof(I2cManagerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    g_type = py::make_heap_type(spec);
    return g_type != nullptr;
}

PyTypeObject* i2c_manager_type() { return g_type; }

}  // namespace korvane
