// The SPIBus class: opening and closing a device, and its settings as
// attributes. Every system call runs with the interpreter lock released.
#include <new>
#include <string>

#include "korvane_spi/spi_object.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/heap_type.hpp"

namespace korvane {

namespace {

using periph::SpiBus;

// Created once by init_spi_bus_type and kept for the life of the process.
PyTypeObject* g_type = nullptr;

constexpr const char* kClassDoc =
    "SPIBus(bus, device)\n--\n\n"
    "An SPI device through the kernel's spidev driver, /dev/spidev<bus>.<device>: `device` is the chip select\n"
    "(on a Raspberry Pi, bus 0 device 0 is CE0 on GPIO 8, device 1 is CE1 on GPIO 7).\n\n"
    "Opens the device at once; close() or a `with` block closes it. The settings are attributes, read from\n"
    "and written to the kernel each time: `mode` (0-3), `max_speed_hz`, `bits_per_word`, and the flags\n"
    "`cshigh`, `lsbfirst`, `threewire`, `loop`, `no_cs`. A setting the controller refuses raises ValueError\n"
    "and leaves the old one. `bufsiz` is the most bytes one message carries (spidev's parameter).\n\n"
    "Errors: OSError (FileNotFoundError when the device is not enabled, PermissionError when the user may not\n"
    "use it; the message names the fix), ValueError for a value out of range or refused, and for any use of a\n"
    "closed bus.\n\n"
    "```python\n"
    "with SPIBus(0, 0) as spi:\n"
    "    spi.mode = 0\n"
    "    spi.max_speed_hz = 1_000_000\n"
    "    reply = spi.transfer(b'\\x01\\x80\\x00')\n"
    "```";

const py::Signature kNew("SPIBus", {"bus", "device"}, 2);

// Builds a flat array of positional values followed by keyword values, plus a tuple of keyword
// names, so that kNew.parse can be reused. The total is checked against 2 before anything is
// copied, which keeps flat from overrunning. For example, SPIBus(0, device=1) gives flat = {0, 1}
// with nargs 1 and kwnames ("device",).
PyObject* spi_bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The parser takes the vectorcall layout: the positional values, then the keyword values.
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    PyObject* flat[4] = {};
    if (nargs + nkw > 2) {
        PyErr_Format(PyExc_TypeError, "SPIBus() takes 2 arguments (%zd given)", nargs + nkw);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
    py::Ref kwnames;
    if (nkw) {
        kwnames = py::Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        // PyTuple_SET_ITEM steals a reference, so each key is increfed first. The values are
        // borrowed from kwargs, which outlives the parse.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k, key);
            flat[nargs + k++] = value;
        }
    }
    PyObject* a[2];
    if (!kNew.parse(flat, nargs, kwnames.get(), a)) return nullptr;
    uint16_t bus, device;
    if (!py::to_u16(a[0], "bus", bus) || !py::to_u16(a[1], "device", device)) return nullptr;
    // Opening the device is a system call and runs without the interpreter lock. Its error becomes
    // the Python exception, for example a missing device.
    auto opened = py::without_gil("SPI open", [&] { return SpiBus::open(bus, device); });
    if (!opened.ok()) {
        py::raise(opened.error());
        return nullptr;
    }
    std::shared_ptr<SpiSlot> slot = make_spi_slot((*opened)->path());
    *slot->bus.lock() = std::move(*opened);  // nobody else knows the slot yet
    // From here on, the only owner of the open device is the slot.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;  // the device closes with the slot
    auto* o = reinterpret_cast<SpiBusObject*>(self);
    // tp_alloc does not run C++ constructors, so the shared_ptr is built in place. spi_bus_dealloc
    // destroys it explicitly to match.
    new (&o->slot) std::shared_ptr<SpiSlot>(std::move(slot));
    o->bus = bus;
    o->device = device;
    return self;
}

void spi_bus_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // This drops this object's share of the slot. The device closes only when no other holder of
    // the slot remains.
    reinterpret_cast<SpiBusObject*>(self)->slot.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The device is moved out while the lock is held, which leaves the slot empty so later calls see a
// closed bus. Its destructor runs after the block, so the close system call never happens under
// the lock. A second close finds an empty pointer and does nothing.
Status close_slot(SpiSlot& slot) {
    std::unique_ptr<SpiBus> bus;
    {
        auto held = slot.bus.lock("SPI bus lock");
        if (!held.ok()) return std::move(held).error();
        bus = std::move(*held);
    }
    return {};  // the device file closes here, after the lock is free
}

// The slot lock may wait on another thread's transfer, so close runs with the interpreter lock
// released.
PyObject* spi_close(PyObject* self, PyObject*) {
    SpiSlot& slot = slot_of(self);
    return py::none_or_raise(py::without_gil("SPI close", [&] { return close_slot(slot); }));
}

// The no-op on_bus call only checks whether the bus is open, so `with` on a closed bus raises
// before the body runs.
PyObject* spi_enter(PyObject* self, PyObject*) {
    Status open = on_bus(self, "SPI bus", [](SpiBus&) -> Status { return {}; });
    if (!open.ok()) return py::none_or_raise(open);
    Py_INCREF(self);
    return self;
}

// The three exception arguments are ignored. The result is None or an error, never true, so an
// exception from the with-block is not suppressed.
PyObject* spi_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return spi_close(self, nullptr); }

// Whether the bus is open (its lock taken without the interpreter lock).
Result<bool> is_open(SpiSlot& slot) {
    // The result is true while the slot still holds a device, and false after close_slot has
    // emptied it.
    return py::without_gil("SPI bus", [&]() -> Result<bool> {
        auto g = slot.bus.lock("SPI bus lock");
        if (!g.ok()) return std::move(g).error();
        return static_cast<bool>(*g);
    });
}

PyObject* spi_repr(PyObject* self) {
    SpiSlot& slot = slot_of(self);
    auto open = is_open(slot);
    // If the lock cannot be taken, the repr also says " closed". No Python exception is left set,
    // because is_open only returns its error.
    return PyUnicode_FromFormat("<korvane_spi.SPIBus %s%s>", slot.path.c_str(), open.ok() && *open ? "" : " closed");
}

// ------------------------------------------------------------------ settings

PyObject* get_mode(PyObject* self, void*) {
    // The mode word holds the clock mode in its two low bits and the flags above them, so only
    // those two bits are returned.
    auto m = on_bus(self, "SPI settings", [](SpiBus& b) { return b.mode(); });
    if (!m.ok()) return py::none_or_raise(m.error());
    return PyLong_FromUnsignedLong(*m & 3);
}

PyObject* get_flag(PyObject* self, void* bit) {
    auto m = on_bus(self, "SPI settings", [](SpiBus& b) { return b.mode(); });
    if (!m.ok()) return py::none_or_raise(m.error());
    // The closure pointer carries the flag bit, which bit() packed into it.
    return PyBool_FromLong((*m & static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bit))) != 0);
}

PyObject* get_speed(PyObject* self, void*) {
    auto hz = on_bus(self, "SPI settings", [](SpiBus& b) { return b.max_speed_hz(); });
    if (!hz.ok()) return py::none_or_raise(hz.error());
    return PyLong_FromUnsignedLong(*hz);
}

PyObject* get_bits(PyObject* self, void*) {
    auto bits = on_bus(self, "SPI settings", [](SpiBus& b) { return b.bits_per_word(); });
    if (!bits.ok()) return py::none_or_raise(bits.error());
    return PyLong_FromUnsignedLong(*bits);
}

PyObject* get_bufsiz(PyObject* self, void*) {
    auto n = on_bus(self, "SPI settings", [](SpiBus& b) -> Result<size_t> { return b.bufsiz(); });
    if (!n.ok()) return py::none_or_raise(n.error());
    return PyLong_FromSize_t(*n);
}

// Unlike spi_repr, a failure to take the lock is raised here rather than reported as closed.
PyObject* get_closed(PyObject* self, void*) {
    auto open = is_open(slot_of(self));
    if (!open.ok()) return py::none_or_raise(open.error());
    return PyBool_FromLong(!*open);
}

// bus and device were stored at construction, so they can be read after close without touching the
// slot.
PyObject* get_bus(PyObject* self, void*) { return PyLong_FromUnsignedLong(reinterpret_cast<SpiBusObject*>(self)->bus); }
PyObject* get_device(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<SpiBusObject*>(self)->device);
}

// A setter's return: 0, or -1 with the exception set.
int zero_or_raise(const Status& s) {
    if (s.ok()) return 0;
    py::raise(s.error());
    return -1;
}

// A null value means the attribute is being deleted, as in `del spi.mode`. That is refused with
// AttributeError; the function returns true once the exception is set.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "cannot delete the SPIBus attribute '%s'", name);
    return true;
}

// An int in [lo, hi], else ValueError (TypeError for a non-int) naming the attribute.
bool int_in(PyObject* value, const char* name, unsigned long lo, unsigned long hi, const char* range,
            unsigned long& out) {
    // bool is a subclass of int, so True and False are rejected explicitly. Without that check,
    // spi.mode = True would set mode 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Overflow covers ints beyond long long, which fail the range check as well. For example, mode
    // = 4 raises "mode must be 0, 1, 2 or 3, not 4".
    if (overflow || v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) {
        PyErr_Format(PyExc_ValueError, "%s must be %s, not %S", name, range, value);
        return false;
    }
    out = static_cast<unsigned long>(v);
    return true;
}

int set_mode(PyObject* self, PyObject* value, void*) {
    unsigned long m;
    if (refuse_delete(value, "mode") || !int_in(value, "mode", 0, 3, "0, 1, 2 or 3", m)) return -1;
    Status s = on_bus(self, "SPI settings", [&](SpiBus& b) -> Status {
        auto old = b.mode();
        if (!old.ok()) return std::move(old).error();
        // The flag bits are kept and only the two mode bits are replaced. For example, old 6 with
        // m = 1 gives (6 & ~3) | 1 = 5.
        return b.set_mode((*old & ~3u) | static_cast<uint32_t>(m));
    });
    return zero_or_raise(s);
}

// Any bit other than the four named ones, kNoCs included, is reported as "no_cs".
const char* flag_name(uint32_t bit) {
    switch (bit) {
        case SpiBus::kCsHigh: return "cshigh";
        case SpiBus::kLsbFirst: return "lsbfirst";
        case SpiBus::kThreeWire: return "threewire";
        case SpiBus::kLoop: return "loop";
        default: return "no_cs";
    }
}

// Any truthy object turns the flag on. The flag is read from the mode word and written back inside
// a single on_bus call, so the other bits survive. For example, old 1 with bit 8 set gives 9, and
// cleared gives 1.
int set_flag(PyObject* self, PyObject* value, void* closure) {
    auto bit = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(closure));
    const char* name = flag_name(bit);
    if (refuse_delete(value, name)) return -1;
    int on = PyObject_IsTrue(value);
    if (on < 0) return -1;
    Status s = on_bus(self, "SPI settings", [&](SpiBus& b) -> Status {
        auto old = b.mode();
        if (!old.ok()) return std::move(old).error();
        return b.set_mode(on ? (*old | bit) : (*old & ~bit));
    });
    return zero_or_raise(s);
}

int set_speed(PyObject* self, PyObject* value, void*) {
    unsigned long hz;
    // The upper bound is the largest uint32_t, so the cast below cannot truncate.
    if (refuse_delete(value, "max_speed_hz") ||
        !int_in(value, "max_speed_hz", 1, 0xffffffffUL, "between 1 and 4294967295 (Hz)", hz))
        return -1;
    Status s = on_bus(self, "SPI settings",
                      [&](SpiBus& b) { return b.set_max_speed_hz(static_cast<uint32_t>(hz)); });
    return zero_or_raise(s);
}

int set_bits(PyObject* self, PyObject* value, void*) {
    unsigned long bits;
    // The range 1 to 32 fits uint8_t. Whether the controller accepts a given size is checked by
    // set_bits_per_word.
    if (refuse_delete(value, "bits_per_word") || !int_in(value, "bits_per_word", 1, 32, "between 1 and 32", bits))
        return -1;
    Status s = on_bus(self, "SPI settings", [&](SpiBus& b) { return b.set_bits_per_word(static_cast<uint8_t>(bits)); });
    return zero_or_raise(s);
}

// Packs a flag bit into a getset closure pointer, which get_flag and set_flag unpack again.
void* bit(uint32_t b) { return reinterpret_cast<void*>(static_cast<uintptr_t>(b)); }

// Every setter is null here and filled in by add_setters. bufsiz, closed, bus and device keep a
// null setter, so assigning to them raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"mode", &py::Boundary<get_mode>::call, nullptr,
     "The SPI mode, 0-3: clock polarity (CPOL) times 2 plus clock phase (CPHA).", nullptr},
    {"max_speed_hz", &py::Boundary<get_speed>::call, nullptr,
     "The clock in Hz that transfers ask for; the controller uses its nearest at or below.", nullptr},
    {"bits_per_word", &py::Boundary<get_bits>::call, nullptr,
     "The word size in bits (8 on most devices); above 8 a transfer's length is a whole number of words.",
     nullptr},
    {"cshigh", &py::Boundary<get_flag>::call, nullptr, "Chip select active high (SPI_CS_HIGH); not where the chip select is a GPIO line, whose polarity the "
     "device tree gives (the Raspberry Pi's SPI0).", bit(SpiBus::kCsHigh)},
    {"lsbfirst", &py::Boundary<get_flag>::call, nullptr, "Least significant bit first (SPI_LSB_FIRST).",
     bit(SpiBus::kLsbFirst)},
    {"threewire", &py::Boundary<get_flag>::call, nullptr, "One shared data line (SPI_3WIRE).",
     bit(SpiBus::kThreeWire)},
    {"loop", &py::Boundary<get_flag>::call, nullptr, "The controller's loopback (SPI_LOOP).", bit(SpiBus::kLoop)},
    {"no_cs", &py::Boundary<get_flag>::call, nullptr, "No chip select at all (SPI_NO_CS).", bit(SpiBus::kNoCs)},
    {"bufsiz", &py::Boundary<get_bufsiz>::call, nullptr,
     "The most bytes one message carries (spidev's bufsiz parameter); transfer() splits longer data.", nullptr},
    {"closed", &py::Boundary<get_closed>::call, nullptr, "True once close() has run.", nullptr},
    {"bus", &py::Boundary<get_bus>::call, nullptr, "The bus number.", nullptr},
    {"device", &py::Boundary<get_device>::call, nullptr, "The device (chip select) number.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The setters, filled in at type creation (the Boundary wrappers take the setter's signature).
void add_setters() {
    // The setters are matched to entries by name, so renaming an attribute here requires the same
    // change in this chain. Entries with no match stay read-only.
    for (PyGetSetDef* g = kGetSet; g->name; ++g) {
        std::string n = g->name;
        if (n == "mode") g->set = &py::Boundary<set_mode>::call;
        else if (n == "max_speed_hz") g->set = &py::Boundary<set_speed>::call;
        else if (n == "bits_per_word") g->set = &py::Boundary<set_bits>::call;
        else if (n == "cshigh" || n == "lsbfirst" || n == "threewire" || n == "loop" || n == "no_cs")
            g->set = &py::Boundary<set_flag>::call;
    }
}

// The function is cast through a generic function pointer to fit the PyCFunction field. The METH_
// flags in each entry tell Python its real calling convention.
#define KV_SPI_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<fn>::call))

// transfer and transfer_segments take keywords, close and __enter__ take no arguments, and
// __exit__ takes the three exception values positionally.
PyMethodDef kMethods[] = {
    {"transfer", KV_SPI_FASTCALL(spi_transfer), METH_FASTCALL | METH_KEYWORDS,
     "transfer($self, data, keep_cs=False)\n--\n\n"
     "Sends `data` (bytes, a bytearray or memoryview, or a list of ints 0-255) and returns the bytes that came\n"
     "in meanwhile, as many as were sent (full duplex). The chip select is active for the whole of `data`\n"
     "when it fits one message (`bufsiz` bytes, spidev's limit).\n\n"
     "Longer data goes out as several messages of up to `bufsiz` bytes, and the chip select is released\n"
     "between them: right for a device that takes each chunk as a command of its own (a display's pixels),\n"
     "wrong for one whose reply depends on the whole transaction. With keep_cs=True the chip select stays\n"
     "active between the chunks (the controller keeps it asserted after each message but the last); no\n"
     "other device on the bus may be used meanwhile, and Ctrl-C is taken only at the end. Without it, Ctrl-C\n"
     "stops the transfer between two chunks.\n\n"
     "```python\n"
     "reply = spi.transfer([0x01, 0x80, 0x00])\n"
     "```"},
    {"transfer_segments", KV_SPI_FASTCALL(spi_transfer_segments), METH_FASTCALL | METH_KEYWORDS,
     "transfer_segments($self, segments)\n--\n\n"
     "Sends the segments as one message (one SPI_IOC_MESSAGE) and returns the bytes received in each, a\n"
     "list. A segment is its data alone (bytes or a list of ints), or a Segment(data, speed_hz=0,\n"
     "delay_usecs=0, cs_change=False, bits_per_word=0) or plain tuple in that order: its own clock (0: the\n"
     "bus's max_speed_hz), a delay after it, and cs_change, which releases the chip select after the\n"
     "segment (on the last one it keeps it active after the message instead: use that with care). The\n"
     "chip select is otherwise active from the first segment to the end. Up to 511 segments; all\n"
     "together at most `bufsiz` bytes.\n\n"
     "```python\n"
     "cmd, reply = spi.transfer_segments([b'\\x03\\x00', Segment(bytes(4), speed_hz=500_000)])\n"
     "```"},
    {"close", &py::Boundary<spi_close>::call, METH_NOARGS,
     "close($self)\n--\n\nCloses the device. Closing a closed bus does nothing."},
    {"__enter__", &py::Boundary<spi_enter>::call, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<spi_exit>::call)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The type is built once, with its setters added before creation. Each call then gives the module
// its own reference, because PyModule_AddObject steals one on success, and that reference is
// dropped again if the call fails.
bool init_spi_bus_type(PyObject* module) {
    if (!g_type) {
        add_setters();
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(kClassDoc)},
            {Py_tp_methods, kMethods},
            {Py_tp_getset, kGetSet},
            {Py_tp_new, reinterpret_cast<void*>(&py::Boundary<spi_bus_new>::call)},
            {Py_tp_dealloc, reinterpret_cast<void*>(spi_bus_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::Boundary<spi_repr>::call)},
            {0, nullptr},
        };
        PyType_Spec spec = {"korvane_spi.SPIBus", sizeof(SpiBusObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        g_type = py::make_heap_type(spec);
        if (!g_type) return false;
    }
    Py_INCREF(g_type);
    if (PyModule_AddObject(module, "SPIBus", reinterpret_cast<PyObject*>(g_type)) < 0) {
        Py_DECREF(g_type);
        return false;
    }
    return true;
}

// Returns a borrowed pointer, which stays null until init_spi_bus_type has succeeded.
PyTypeObject* spi_bus_type() { return g_type; }

}  // namespace korvane
