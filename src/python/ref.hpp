// Owning reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace korvane::py {

// Owns at most one strong reference and drops it when destroyed; null is the empty state, so every
// count change uses the X variants.
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns, without an increment.
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& o) : obj_(o.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    // Taking the argument by value serves both copy and move: the old object swaps into o and is
    // released when o dies, so self-assignment is harmless.
    Ref& operator=(Ref o) noexcept {
        std::swap(obj_, o.obj_);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(obj_, nullptr); }
    void reset() { Py_CLEAR(obj_); }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace korvane::py
