// Errors crossing the Python boundary.
#pragma once

#include <cxxabi.h>

#include "common/result.hpp"
#include "periph/thread_start.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// The exception class for internal failures. It derives from BaseException so
// that `except Exception` does not swallow a broken invariant. Created once at
// import; it is not a module attribute.
PyObject* internal_error_type();
// `name` is "<module>.InternalError", in static storage.
bool init_internal_error_type(const char* name = "korvane.InternalError");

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
// Not noexcept, and the forced unwinding of a thread that the interpreter ends
// at exit (see python/gil.hpp) passes on through: it is not an exception of
// ours, and the thread does not hold the interpreter lock then. Every other
// exception arrives here with the lock held (without_gil sees to that).
template <auto Fn>
struct Boundary;
template <class... A, PyObject* (*Fn)(A...)>
struct Boundary<Fn> {
    KV_LETS_FORCED_UNWIND_THROUGH static PyObject* call(A... a) {
        try {
            return Fn(a...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            return raise_cpp_exception();
        }
    }
};

// The same for the slots that return a status (attribute setters): -1 on failure.
template <class... A, int (*Fn)(A...)>
struct Boundary<Fn> {
    KV_LETS_FORCED_UNWIND_THROUGH static int call(A... a) {
        try {
            return Fn(a...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            raise_cpp_exception();
            return -1;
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
