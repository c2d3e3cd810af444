/*
 * Parses the arguments of a vectorcall method into one borrowed slot per parameter, then converts
 * slots into C++ values, raising the TypeError texts the interpreter gives its own functions.
 * Signature::parse in the header handles the common shapes inline. parse_other first tries
 * keywords in another order, matched by object identity; otherwise it hands the call to a general
 * path that starts over, interns the names on first use and raises the precise error. Each
 * converter either fills its C++ value or returns false with an exception set. The integer ones
 * try a small exact int first, then fall back to __index__.
 */
#include "python/args.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace korvane::py {

// Names past kMaxParams are dropped, so count_ never exceeds the size of names_ and interned_.
Signature::Signature(const char* qualname, std::initializer_list<const char*> names, int required)
    : qualname_(qualname), required_(required) {
    for (const char* n : names) {
        if (count_ < kMaxParams) names_[count_++] = n;
    }
}

// Sets ready_ only once every name is interned. On a failure it returns false with the
// interpreter's error set; a later call retries from that name and keeps those already done.
bool Signature::init() const {
    for (int i = 0; i < count_; ++i) {
        if (interned_[i]) continue;
        interned_[i] = PyUnicode_InternFromString(names_[i]);
        if (!interned_[i]) return false;
    }
    ready_ = true;
    return true;
}

// Identity first, for names the interpreter interned, then a text comparison for an equal string
// that is another object. A key that is not a str never matches, so it is reported as unexpected.
int Signature::match_keyword(PyObject* key) const {
    for (int i = 0; i < count_; ++i)
        if (interned_[i] == key) return i;
    for (int i = 0; i < count_; ++i) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) return i;
    }
    return -1;
}

namespace {

// Joins the names as the interpreter's messages do: one gives 'a', two give 'a' and 'b', three
// give 'a', 'b', and 'c'.
std::string quoted_list(const Signature& s, const int* idx, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += (n > 2 ? ", " : " ");
        if (i == n - 1 && n > 1) out += "and ";
        out += "'";
        out += s.name(idx[i]);
        out += "'";
    }
    return out;
}

// The error paths live out of line, so that the path taken by a correct call
// stays a few instructions with a small stack frame.

[[gnu::cold, gnu::noinline]] bool too_many_positional(const char* qualname, int count, int required,
                                                      Py_ssize_t nargs) {
    // With required 1, count 3 and four arguments: "f() takes from 1 to 3 positional arguments but
    // 4 were given".
    std::string msg = std::string(qualname) + "() takes ";
    if (required == count)
        msg += std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments");
    else
        msg += "from " + std::to_string(required) + " to " + std::to_string(count) + " positional arguments";
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

[[gnu::cold, gnu::noinline]] bool unexpected_keyword(const char* qualname, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
    return false;
}

[[gnu::cold, gnu::noinline]] bool multiple_values(const char* qualname, const char* name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, name);
    return false;
}

// Collects every empty required slot in parameter order, so one message names them all, e.g. "f()
// missing 2 required positional arguments: 'a' and 'b'".
[[gnu::cold, gnu::noinline]] bool missing_required(const Signature& s, int required, PyObject* const* out) {
    int missing[kMaxParams];
    int nmissing = 0;
    for (int i = 0; i < required; ++i)
        if (!out[i]) missing[nmissing++] = i;
    std::string msg = std::string(s.qualname()) + "() missing " + std::to_string(nmissing) +
                      " required positional argument" + (nmissing == 1 ? "" : "s") + ": " +
                      quoted_list(s, missing, nmissing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

}  // namespace

bool Signature::parse_other(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    // Calls with positional arguments, and keywords in parameter order, are
    // parsed inline (args.hpp). Here keywords written in the source in another
    // order, which the interpreter passes as the interned names: matched by
    // identity. Everything else goes to the general path, which starts over
    // and raises the errors.
    static constexpr auto general = [](const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames, PyObject** out) __attribute__((noinline)) {
        if (!s.ready_ && !s.init()) return false;
        if (nargs > s.count_) return too_many_positional(s.qualname_, s.count_, s.required_, nargs);
        // Every slot is rewritten, because the identity attempt below may have filled some before
        // giving up.
        for (int i = 0; i < s.count_; ++i) out[i] = i < nargs ? args[i] : nullptr;
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                int i = s.match_keyword(key);
                if (i < 0) [[unlikely]]
                    return unexpected_keyword(s.qualname_, key);
                if (out[i]) [[unlikely]]
                    return multiple_values(s.qualname_, s.names_[i]);
                out[i] = args[nargs + k];
            }
        }
        // Runs only after all keywords are placed, so a required argument given by keyword is not
        // reported missing.
        for (int i = 0; i < s.required_; ++i)
            if (!out[i]) [[unlikely]]
                return missing_required(s, s.required_, out);
        return true;
    };
    // Before the first call interned_ holds nulls and no key could match, so that call goes
    // straight to the general path.
    if (kwnames && ready_) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        if (nargs + nkw <= count_) {
            for (int i = 0; i < count_; ++i) out[i] = i < nargs ? args[i] : nullptr;
            bool ok = true;
            for (Py_ssize_t k = 0; ok && k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                int i = 0;
                while (i < count_ && interned_[i] != key) ++i;
                // A key not found by identity, or one naming a slot already filled (positionally
                // or by an earlier keyword), ends this attempt. The general path then matches it
                // by text or reports it.
                ok = i < count_ && !out[i];
                if (ok) out[i] = args[nargs + k];
            }
            // Slots below nargs hold positional arguments and cannot be empty, so the check starts
            // at nargs.
            for (int i = static_cast<int>(nargs); ok && i < required_; ++i) ok = out[i] != nullptr;
            if (ok) return true;
        }
    }
    return general(*this, args, nargs, kwnames, out);
}

// Leaves any other exception untouched. The TypeError becomes a plain TypeError with the old one's
// str() behind the prefix, e.g. "argument 'pin': 'str' object cannot be interpreted as an
// integer". The old type and traceback are dropped.
void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
    if (text) {
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    } else {
        // If str() failed, its error is replaced by the original one, which goes on without the
        // prefix.
        PyErr_Restore(type, value, tb);
    }
}

namespace {

// The one text for every value outside the target's range; it names no argument.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

[[gnu::cold, gnu::noinline]] void raise_out_of_range() { PyErr_SetString(PyExc_OverflowError, kOutOfRange); }

inline bool out_of_range() {
    raise_out_of_range();
    return false;
}

// For an unsigned target the sign is tested first, so -1 for uint8_t is rejected instead of being
// compared as a huge unsigned value.
template <class T>
bool in_range(long long v, T lo, T hi) {
    if constexpr (std::is_unsigned_v<T>)
        return v >= 0 && static_cast<unsigned long long>(v) <= hi;
    else
        return v >= static_cast<long long>(lo) && v <= static_cast<long long>(hi);
}

// -1, 0 or 1 as the int `v` is negative, zero or positive. 3.14 has a public
// call for it and deprecates the older one.
int sign_of(PyObject* v) {
#if PY_VERSION_HEX >= 0x030E0000
    int sign = 0;
    if (PyLong_GetSign(v, &sign) < 0) {  // only for a value that is no int
        // The error is cleared and 0 returned, so the caller sees "not negative".
        PyErr_Clear();
        return 0;
    }
    return sign;
#else
    return _PyLong_Sign(v);
#endif
}

// The conversion of anything but a small exact int: larger ints, int
// subclasses and objects with __index__.
template <class T>
[[gnu::noinline]] bool to_integer_general(PyObject* o, const char* name, T lo, T hi, T& out) {
    // An exact int that overflows long long is not yet an error. For uint64_t, values from 2**63
    // to 2**64-1 fit only through the unsigned branch below.
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) return false;
            if (!in_range(v, lo, hi)) return out_of_range();
            out = static_cast<T>(v);
            return true;
        }
    }
    // For an exact int this is the int itself; otherwise __index__ runs, and any exception it
    // raises other than TypeError goes on unprefixed.
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) {
        prefix_type_error(name);
        return false;
    }
    if constexpr (std::is_unsigned_v<T>) {
        if (sign_of(idx.get()) < 0) return out_of_range();
        unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
        // A value of 2**64 or more fails here; the interpreter's own OverflowError is swapped for
        // the shared message.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return out_of_range();
        }
        if (v > hi) return out_of_range();
        out = static_cast<T>(v);
    } else {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (overflow) return out_of_range();
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) return out_of_range();
        out = static_cast<T>(v);
    }
    return true;
}

// Converts through __index__ into a 64-bit signed or unsigned value.
template <class T>
inline bool to_integer(PyObject* o, const char* name, T lo, T hi, T& out) {
    long long v;
    if (PyLong_CheckExact(o) && compact_int_value(o, v)) [[likely]] {
        if (!in_range(v, lo, hi)) [[unlikely]]
            return out_of_range();
        out = static_cast<T>(v);
        return true;
    }
    return to_integer_general(o, name, lo, hi, out);
}

}  // namespace

bool to_u8_other(PyObject* o, const char* name, uint8_t& out) { return to_integer<uint8_t>(o, name, 0, 255, out); }
bool to_u16(PyObject* o, const char* name, uint16_t& out) { return to_integer<uint16_t>(o, name, 0, 65535, out); }
bool to_u64(PyObject* o, const char* name, uint64_t& out) {
    return to_integer<uint64_t>(o, name, 0, std::numeric_limits<uint64_t>::max(), out);
}
bool to_i64(PyObject* o, const char* name, int64_t& out) {
    return to_integer<int64_t>(o, name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

// Accepts float and int, subclasses included (so True gives 1.0). An object with only __float__ or
// __index__ is refused.
bool to_f64(PyObject* o, const char* name, double& out) {
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return false;  // OverflowError, unchanged
        out = v;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': must be real number, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
}

bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out) {
    if (!o || o == Py_None) {
        out.reset();
        return true;
    }
    double v;
    if (!to_f64(o, name, v)) return false;
    out = v;
    return true;
}

bool to_opt_i64(PyObject* o, const char* name, std::optional<int64_t>& out) {
    if (!o || o == Py_None) {
        out.reset();
        return true;
    }
    int64_t v;
    if (!to_i64(o, name, v)) return false;
    out = v;
    return true;
}

// Only True and False pass; 0, 1 or any other object is a TypeError.
bool to_bool(PyObject* o, const char* name, bool& out) {
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': must be bool, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
}

// Takes bytes and its subclasses, not bytearray; out is borrowed from the caller's argument and
// holds no new reference.
bool to_bytes(PyObject* o, const char* name, PyObject*& out) {
    if (PyBytes_Check(o)) {
        out = o;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': must be bytes, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
}

// Omitted and None both give nullptr; a tuple or tuple subclass is passed on borrowed.
bool to_opt_tuple(PyObject* o, const char* name, PyObject*& out) {
    if (!o || o == Py_None) {
        out = nullptr;
        return true;
    }
    if (PyTuple_Check(o)) {
        out = o;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': must be tuple or None, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
}

}  // namespace korvane::py
