// SPIBus.transfer and SPIBus.transfer_segments. The bytes that go out are
// bytes objects (immutable, so the kernel may read them with the interpreter
// lock released); those that come in fill fresh bytes objects that nobody else
// sees before the call returns. Every message runs in the bus frame (on_bus).
#include <algorithm>
#include <string>
#include <vector>

#include "korvane_spi/spi_object.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

using periph::SpiBus;
using periph::SpiSegment;

const py::Signature kTransfer("SPIBus.transfer", {"data", "keep_cs"}, 1);
const py::Signature kSegments("SPIBus.transfer_segments", {"segments"}, 1);

// Built once by init_segment_type and never released. Each later init only adds one more reference
// for another module.
PyObject* g_segment_type = nullptr;

// `data` as a bytes object (a new reference): bytes as they are, anything
// bytes() takes but an int or a text copied.
PyObject* as_bytes(PyObject* data, const char* name) {
    // Only exact bytes are passed through as they are. A subclass, a bytearray or a list of ints
    // goes through PyBytes_FromObject, so the buffer that reaches the kernel is always a plain
    // bytes object.
    if (PyBytes_CheckExact(data)) {
        Py_INCREF(data);
        return data;
    }
    // Rejected up front with a message that names the accepted forms, instead of the generic
    // conversion error.
    if (PyLong_Check(data) || PyUnicode_Check(data)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': must be bytes or a list of ints 0-255, not %.200s", name,
                     Py_TYPE(data)->tp_name);
        return nullptr;
    }
    PyObject* b = PyBytes_FromObject(data);
    // Only a TypeError gets the argument name as a prefix. Other failures pass through unchanged,
    // such as the ValueError for a list item of 256.
    if (!b && PyErr_ExceptionMatches(PyExc_TypeError)) py::prefix_type_error(name);
    return b;
}

uint8_t* bytes_data(PyObject* b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b)); }

// The chunk of a long transfer: spidev's limit, a whole number of words of
// any size (1, 2 or 4 bytes).
size_t chunk_limit(size_t bufsiz) { return std::max<size_t>(4, bufsiz - bufsiz % 4); }

// Range-checks the 64-bit value before the callers narrow it. For example, delay_usecs 70000
// against max 0xffff raises ValueError instead of wrapping to 4464 in the uint16_t cast.
bool u32_field(PyObject* o, const char* name, uint32_t max, uint32_t& out) {
    uint64_t v;
    if (!py::to_u64(o, name, v)) return false;
    if (v > max) {
        PyErr_Format(PyExc_ValueError, "%s %llu is above %lu", name, static_cast<unsigned long long>(v),
                     static_cast<unsigned long>(max));
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// The Python objects of a transfer_segments call; their references are
// dropped with the interpreter lock held (never on a thread the interpreter
// ends at exit: raw pointers, left as they are).
struct SegmentObjects {
    // Holds one new reference per parsed segment, in segment order, so rx[i] is the receive buffer
    // of segs[i]. An entry set to nullptr has been handed on, and Py_XDECREF skips it.
    std::vector<PyObject*> tx, rx;
    void drop() {
        for (PyObject* o : tx) Py_XDECREF(o);
        for (PyObject* o : rx) Py_XDECREF(o);
        tx.clear();
        rx.clear();
    }
};

// Fills `seg` and `objs` from one item; false with the exception set.
bool parse_segment(PyObject* item, size_t index, SpiSegment& seg, SegmentObjects& objs) {
    PyObject* data = item;
    // A bare item that is not a tuple is its own data. Every other field keeps the value segs was
    // constructed with.
    Py_ssize_t fields = 1;
    if (PyTuple_Check(item)) {
        fields = PyTuple_GET_SIZE(item);
        if (fields < 1 || fields > 5) {
            PyErr_Format(PyExc_TypeError,
                         "segment %zu: a tuple of 1 to 5 items (data, speed_hz, delay_usecs, cs_change, "
                         "bits_per_word), not %zd",
                         index, fields);
            return false;
        }
        data = PyTuple_GET_ITEM(item, 0);
    }
    PyObject* tx = as_bytes(data, "data");
    if (!tx) return false;
    // Recorded before any later check can fail, so the caller's drop() releases it on every error
    // path.
    objs.tx.push_back(tx);
    Py_ssize_t len = PyBytes_GET_SIZE(tx);
    // seg.len is 32 bits, so a longer buffer would be silently cut short.
    if (static_cast<uint64_t>(len) > 0xffffffffULL) {
        PyErr_Format(PyExc_ValueError, "segment %zu: data of %zd bytes is too long for one segment", index, len);
        return false;
    }
    // A fresh bytes object of the same length. The message writes into it, and nothing else holds
    // it yet.
    PyObject* rx = PyBytes_FromStringAndSize(nullptr, len);
    if (!rx) return false;
    objs.rx.push_back(rx);
    // These pointers into the bytes objects stay valid because objs keeps both references until
    // after the transfer.
    seg.tx = bytes_data(tx);
    seg.rx = bytes_data(rx);
    seg.len = static_cast<uint32_t>(len);
    uint32_t v;
    // Fields are positional. A 3-tuple sets speed_hz and delay_usecs and leaves cs_change and
    // bits_per_word unchanged.
    if (fields > 1) {
        if (!u32_field(PyTuple_GET_ITEM(item, 1), "speed_hz", 0xffffffffU, v)) return false;
        seg.speed_hz = v;
    }
    if (fields > 2) {
        if (!u32_field(PyTuple_GET_ITEM(item, 2), "delay_usecs", 0xffff, v)) return false;
        seg.delay_usecs = static_cast<uint16_t>(v);
    }
    if (fields > 3) {
        // Any object's truth value is accepted. PyObject_IsTrue returns -1, with the exception
        // set, when that test raises.
        int on = PyObject_IsTrue(PyTuple_GET_ITEM(item, 3));
        if (on < 0) return false;
        seg.cs_change = on != 0;
    }
    if (fields > 4) {
        // The limit of 32 keeps the value inside the uint8_t it is stored in.
        if (!u32_field(PyTuple_GET_ITEM(item, 4), "bits_per_word", 32, v)) return false;
        seg.bits_per_word = static_cast<uint8_t>(v);
    }
    return true;
}

}  // namespace

PyObject* spi_transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!kTransfer.parse(args, nargs, kwnames, a)) return nullptr;
    bool keep_cs = false;
    // a[1] is null when keep_cs was not passed, so the default false stands.
    if (a[1] && !py::to_bool(a[1], "keep_cs", keep_cs)) return nullptr;
    PyObject* tx = as_bytes(a[0], "data");
    if (!tx) return nullptr;
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(tx));
    PyObject* rx = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!rx) {
        Py_DECREF(tx);
        return nullptr;
    }
    const uint8_t* t = bytes_data(tx);
    uint8_t* r = bytes_data(rx);
    // Captured by reference, so progress survives across the several on_bus frames of a transfer
    // without keep_cs.
    size_t done = 0;
    // A do loop, so even empty data passes through on_bus once. It then fails on a closed bus or
    // returns b"".
    do {
        // One message per frame; with keep_cs all of them in one (the chip
        // select stays active, so no other call may come between).
        Status s = on_bus(self, "SPI transfer", [&](SpiBus& bus) -> Status {
            // The chunk is bufsiz rounded down to a multiple of 4, with a floor of 4. For example,
            // 10000 bytes with bufsiz 4095 go out as chunks of 4092, 4092 and 1816.
            size_t limit = chunk_limit(bus.bufsiz());
            while (done < n) {
                uint32_t len = static_cast<uint32_t>(std::min(limit, n - done));
                // Each chunk is a one-segment message. Under keep_cs, cs_change is set on every
                // chunk except the final one, which keeps the chip select active into the next
                // message.
                SpiSegment seg{t + done, r + done, len, 0, 0, 0, keep_cs && done + len < n};
                KV_TRY(bus.message(&seg, 1));
                done += len;
                // Without keep_cs, each frame sends one chunk and returns. This releases the slot
                // lock and retakes the interpreter lock between chunks.
                if (!keep_cs) break;
            }
            return {};
        });
        // Between two chunks, Ctrl-C (the program's signal handlers) may end the transfer.
        if (!s.ok() || (done < n && PyErr_CheckSignals() < 0)) {
            Py_DECREF(tx);
            Py_DECREF(rx);
            if (!s.ok()) py::raise(s.error());
            return nullptr;
        }
    } while (done < n);
    // tx is no longer needed. The new reference to rx passes to the caller.
    Py_DECREF(tx);
    return rx;
}

PyObject* spi_transfer_segments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!kSegments.parse(args, nargs, kwnames, a)) return nullptr;
    // PySequence_Fast would accept these as sequences, and each byte or character would then be
    // parsed as a segment of its own.
    if (PyBytes_Check(a[0]) || PyByteArray_Check(a[0]) || PyUnicode_Check(a[0])) {
        PyErr_Format(PyExc_TypeError, "argument 'segments': must be a list of segments, not %.200s",
                     Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    py::Ref seq = py::Ref::steal(PySequence_Fast(a[0], "argument 'segments': must be a list of segments"));
    if (!seq) return nullptr;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    if (count < 1 || static_cast<size_t>(count) > SpiBus::kMaxSegments) {
        PyErr_Format(PyExc_ValueError, "a message has 1 to %zu segments, not %zd", SpiBus::kMaxSegments, count);
        return nullptr;
    }
    std::vector<SpiSegment> segs(static_cast<size_t>(count));
    SegmentObjects objs;
    // Summed as 64 bits so the total of many 32-bit segment lengths is compared against bufsiz
    // without wrapping.
    uint64_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!parse_segment(PySequence_Fast_GET_ITEM(seq.get(), i), static_cast<size_t>(i), segs[i], objs)) {
            objs.drop();
            return nullptr;
        }
        total += segs[i].len;
    }
    Status s = on_bus(self, "SPI transfer", [&](SpiBus& bus) -> Status {
        // Segments are not chunked, so the whole message must fit in one bufsiz. For example,
        // segments of 3000 and 2000 bytes against a bufsiz of 4096 give 5000 and raise ValueError.
        if (total > bus.bufsiz())
            return Error::value("the segments carry " + std::to_string(total) + " bytes together, above bufsiz (" +
                                std::to_string(bus.bufsiz()) +
                                " bytes, the most one message carries): use transfer() for long data, or "
                                "several calls");
        return bus.message(segs.data(), segs.size());
    });
    if (!s.ok()) {
        objs.drop();
        py::raise(s.error());
        return nullptr;
    }
    PyObject* out = PyList_New(count);
    if (out)
        for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(out, i, std::exchange(objs.rx[i], nullptr));
    objs.drop();
    return out;
}

bool init_segment_type(PyObject* module) {
    if (!g_segment_type) {
        py::Ref collections = py::Ref::steal(PyImport_ImportModule("collections"));
        if (!collections) return false;
        py::Ref factory = py::Ref::steal(PyObject_GetAttrString(collections.get(), "namedtuple"));
        py::Ref fields = py::Ref::steal(Py_BuildValue("[sssss]", "data", "speed_hz", "delay_usecs", "cs_change",
                                                      "bits_per_word"));
        // The defaults cover the last four fields, so Segment(b"ab") is still a full 5-tuple.
        // parse_segment reads all five fields from it, where 0 means the bus's own value.
        py::Ref defaults = py::Ref::steal(Py_BuildValue("(iiOi)", 0, 0, Py_False, 0));
        py::Ref posargs = py::Ref::steal(Py_BuildValue("(sO)", "Segment", fields.get()));
        py::Ref kw = py::Ref::steal(Py_BuildValue("{sOss}", "defaults", defaults.get(), "module", "korvane_spi"));
        // Checked together: a failed build leaves its Ref null, and any null here ends the init.
        if (!factory || !fields || !defaults || !posargs || !kw) return false;
        g_segment_type = PyObject_Call(factory.get(), posargs.get(), kw.get());
        if (!g_segment_type) return false;
        py::Ref doc = py::Ref::steal(PyUnicode_FromString(
            "Segment(data, speed_hz=0, delay_usecs=0, cs_change=False, bits_per_word=0)\n\n"
            "One segment of SPIBus.transfer_segments: the bytes to send; its own clock in Hz (0: the bus's\n"
            "max_speed_hz); a delay in microseconds after it; cs_change: release the chip select after it\n"
            "(after the last segment: keep it active); its own word size (0: the bus's)."));
        if (!doc || PyObject_SetAttrString(g_segment_type, "__doc__", doc.get()) < 0) return false;
    }
    // PyModule_AddObject takes over the reference only on success. The extra reference is taken
    // first so g_segment_type keeps its own, and it is given back on failure.
    Py_INCREF(g_segment_type);
    if (PyModule_AddObject(module, "Segment", g_segment_type) < 0) {
        Py_DECREF(g_segment_type);
        return false;
    }
    return true;
}

}  // namespace korvane
