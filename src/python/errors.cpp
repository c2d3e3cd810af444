/*
 * Holds the module's internal-failure exception class and turns caught C++ exceptions and Error
 * values into Python exceptions. The class is created once by init_internal_error_type and kept in
 * a file-level pointer. Until then, raise_cpp_exception and raise use SystemError wherever they
 * would use that class.
 */
#include "python/errors.hpp"

#include <exception>
#include <new>

namespace korvane::py {

namespace {
// Holds the only reference to the class and never releases it, so the class lasts as long as the
// process.
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type(const char* name) {
    // A second call keeps the first class and ignores name.
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        name,
        "An internal failure of the module: a broken invariant or a failure it "
        "cannot recover from.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

PyObject* raise_cpp_exception() noexcept {
    PyObject* internal = g_internal_error ? g_internal_error : PyExc_SystemError;
    try {
        // Re-enters the exception being handled; outside a catch block this bare throw calls
        // std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(internal, "unexpected C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(internal, "unexpected C++ exception");
    }
    return nullptr;
}

void raise(const Error& e) {
    PyObject* type = nullptr;
    switch (e.kind) {
        case ErrorKind::PythonSet:
            // Makes sure an exception is set whenever the caller returns null.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "korvane: error indicator lost");
            return;
        case ErrorKind::Value: type = PyExc_ValueError; break;
        case ErrorKind::Type: type = PyExc_TypeError; break;
        case ErrorKind::Overflow: type = PyExc_OverflowError; break;
        case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case ErrorKind::OS: {
            // OSError(errno, text) becomes the subclass of that errno.
            PyObject* args = e.os_error ? Py_BuildValue("(is)", e.os_error, e.text.c_str())
                                        : Py_BuildValue("(s)", e.text.c_str());
            // If building the arguments fails, the error Py_BuildValue set is what the caller
            // sees.
            if (args) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
            return;
        }
        case ErrorKind::ConnectionRefused: type = PyExc_ConnectionRefusedError; break;
        case ErrorKind::Import: type = PyExc_ImportError; break;
        case ErrorKind::Fatal:
            type = g_internal_error ? g_internal_error : PyExc_SystemError;
            break;
    }
    PyErr_SetString(type, e.text.c_str());
}

}  // namespace korvane::py
