// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods.
//
// Every parameter is positional-or-keyword. The parser fills one slot per
// parameter with a borrowed reference (nullptr when omitted) and allocates
// nothing unless it has to build an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "python/ref.hpp"

namespace korvane::py {

constexpr int kMaxParams = 8;

class Signature {
public:
    // `qualname` is "Class.method"; the first `required` names are required.
    Signature(const char* qualname, std::initializer_list<const char*> names, int required);

    // Interns the names (done on first use).
    bool init() const;

    // Fills out[0..count()) and returns true, or sets TypeError and returns false.
    // Handled here, inline: calls whose keywords (if any) name the parameters
    // that follow the positional arguments, in their order, as written in the
    // source (the interpreter passes the interned names, and the values right
    // after the positional ones). Everything else (other keyword orders, the
    // first call, errors) out of line.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
        Py_ssize_t n = nargs;
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            // (Names are null until the first call has interned them.)
            if (nargs + nkw > count_) return parse_other(args, nargs, kwnames, out);
            for (Py_ssize_t k = 0; k < nkw; ++k)
                if (PyTuple_GET_ITEM(kwnames, k) != interned_[nargs + k]) return parse_other(args, nargs, kwnames, out);
            n += nkw;
        }
        if (n >= required_ && n <= count_ && ready_) [[likely]] {
            for (int i = 0; i < count_; ++i) out[i] = i < n ? args[i] : nullptr;
            return true;
        }
        return parse_other(args, nargs, kwnames, out);
    }

    int count() const { return count_; }
    const char* name(int i) const { return names_[i]; }
    const char* qualname() const { return qualname_; }

private:
    bool parse_other(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    int match_keyword(PyObject* key) const;

    const char* qualname_;
    const char* names_[kMaxParams] = {};
    mutable PyObject* interned_[kMaxParams] = {};
    mutable bool ready_ = false;
    int count_ = 0;
    int required_ = 0;
};

// The value of an exact int held in a single digit (|v| < 2**30), read from
// the object itself instead of through a call into the interpreter. False
// for a larger int, or where the layout is not known.
inline bool compact_int_value(PyObject* o, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    auto* l = reinterpret_cast<PyLongObject*>(o);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    v = PyUnstable_Long_CompactValue(l);
    return true;
#elif PY_VERSION_HEX >= 0x030B0000
    // Py_SIZE is the number of digits, negative for a negative value; an int
    // always has room for one digit (zero included), so reading it is safe.
    Py_ssize_t size = Py_SIZE(o);
    long long digit = reinterpret_cast<PyLongObject*>(o)->ob_digit[0];
    if (size == 1) [[likely]]
        v = digit;
    else if (size == 0)
        v = 0;
    else if (size == -1)
        v = -digit;
    else
        return false;
    return true;
#else
    (void)o;
    (void)v;
    return false;
#endif
}

// Conversions. Each returns false with a Python exception set on failure; a
// TypeError carries the "argument '<name>': " prefix.
bool to_u8_other(PyObject* o, const char* name, uint8_t& out);  // all but a small exact int
inline bool to_u8(PyObject* o, const char* name, uint8_t& out) {
    long long v;
    if (PyLong_CheckExact(o) && compact_int_value(o, v) && v >= 0 && v <= 255) [[likely]] {
        out = static_cast<uint8_t>(v);
        return true;
    }
    return to_u8_other(o, name, out);
}
bool to_u16_other(PyObject* o, const char* name, uint16_t& out);
inline bool to_u16(PyObject* o, const char* name, uint16_t& out) {
    long long v;
    if (PyLong_CheckExact(o) && compact_int_value(o, v) && v >= 0 && v <= 65535) [[likely]] {
        out = static_cast<uint16_t>(v);
        return true;
    }
    return to_u16_other(o, name, out);
}
bool to_u64_other(PyObject* o, const char* name, uint64_t& out);
inline bool to_u64(PyObject* o, const char* name, uint64_t& out) {
    long long v;
    if (PyLong_CheckExact(o) && compact_int_value(o, v) && v >= 0) [[likely]] {
        out = static_cast<uint64_t>(v);
        return true;
    }
    return to_u64_other(o, name, out);
}
bool to_i64(PyObject* o, const char* name, int64_t& out);
bool to_f64_other(PyObject* o, const char* name, double& out);
inline bool to_f64(PyObject* o, const char* name, double& out) {
    if (PyFloat_CheckExact(o)) [[likely]] {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    long long v;
    if (PyLong_CheckExact(o) && compact_int_value(o, v)) {  // exact as a double (|v| < 2**30)
        out = static_cast<double>(v);
        return true;
    }
    return to_f64_other(o, name, out);
}
bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out);  // nullptr/None -> empty
bool to_opt_i64(PyObject* o, const char* name, std::optional<int64_t>& out);
bool to_bool(PyObject* o, const char* name, bool& out);
bool to_bytes(PyObject* o, const char* name, PyObject*& out);  // borrowed
bool to_opt_tuple(PyObject* o, const char* name, PyObject*& out);  // borrowed; nullptr for None

// Re-raises the current TypeError with the "argument '<name>': " prefix.
void prefix_type_error(const char* name);

}  // namespace korvane::py
