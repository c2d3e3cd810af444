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

// In a catch block: raises the C++ exception being handled as a Python one
// (std::bad_alloc: MemoryError; anything else: the internal-failure class).
// Returns nullptr.
PyObject* raise_cpp_exception() noexcept;

// The one place where C++ exceptions stop on their way into the interpreter:
// Boundary<f>::call is `f` for the interpreter's method and slot tables.
template <auto Fn>
struct Boundary;
template <class... A, PyObject* (*Fn)(A...)>
struct Boundary<Fn> {
    static PyObject* call(A... a) noexcept {
        try {
            return Fn(a...);
        } catch (...) {
            return raise_cpp_exception();
        }
    }
};

// Converts a finished Result into a Python return value.
inline PyObject* none_or_raise(const Status& s) {
    if (!s.ok()) {
        raise(s.error());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace korvane::py
