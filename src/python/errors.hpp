// Errors crossing the Python boundary.
#pragma once

#include "common/result.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// The exception class for internal failures. It derives from BaseException so
// that `except Exception` does not swallow a broken invariant. Created once at
// import; it is not a module attribute.
PyObject* internal_error_type();
bool init_internal_error_type();

// Sets the Python exception that matches `e` (no-op for ErrorKind::PythonSet).
void raise(const Error& e);

// The Python error currently set, taken as an Error value (ErrorKind::PythonSet).
inline Error pending() { return Error::python(); }

// Converts a finished Result into a Python return value.
inline PyObject* none_or_raise(const Status& s) {
    if (!s.ok()) {
        raise(s.error());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace korvane::py
