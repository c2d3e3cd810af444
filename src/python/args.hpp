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
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

    int count() const { return count_; }
    const char* name(int i) const { return names_[i]; }
    const char* qualname() const { return qualname_; }

private:
    int match_keyword(PyObject* key) const;

    const char* qualname_;
    const char* names_[kMaxParams] = {};
    mutable PyObject* interned_[kMaxParams] = {};
    mutable bool ready_ = false;
    int count_ = 0;
    int required_ = 0;
};

// Conversions. Each returns false with a Python exception set on failure; a
// TypeError carries the "argument '<name>': " prefix.
bool to_u8(PyObject* o, const char* name, uint8_t& out);
bool to_u16(PyObject* o, const char* name, uint16_t& out);
bool to_u64(PyObject* o, const char* name, uint64_t& out);
bool to_i64(PyObject* o, const char* name, int64_t& out);
bool to_f64(PyObject* o, const char* name, double& out);
bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out);  // nullptr/None -> empty
bool to_opt_i64(PyObject* o, const char* name, std::optional<int64_t>& out);
bool to_bool(PyObject* o, const char* name, bool& out);
bool to_bytes(PyObject* o, const char* name, PyObject*& out);  // borrowed
bool to_opt_tuple(PyObject* o, const char* name, PyObject*& out);  // borrowed; nullptr for None

// Re-raises the current TypeError with the "argument '<name>': " prefix.
void prefix_type_error(const char* name);

}  // namespace korvane::py
