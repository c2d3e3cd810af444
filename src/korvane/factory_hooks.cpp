// Private functions of the korvane module for its gpiozero pin factory:
//   _edge_stamp_ns()            in a callback: the kernel's CLOCK_MONOTONIC
//                               time stamp of the edge it was called for, in
//                               ns (None outside a callback)
//   _detach_callbacks(k, pin)   Korvane k's callbacks of `pin` removed without
//                               waiting for one that runs (it finishes on its
//                               own thread); none begins after the call
#include "korvane/factory_hooks.hpp"

#include "korvane/callbacks.hpp"
#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

PyObject* edge_stamp_ns(PyObject*, PyObject*) {
    auto stamp = current_edge_stamp_ns();
    if (!stamp) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*stamp);
}

const py::Signature kDetach("_detach_callbacks", {"manager", "pin_num"}, 2);

KV_FASTCALL(detach) {
    (void)self;
    PyObject* a[2];
    if (!kDetach.parse(args, nargs, kwnames, a)) return nullptr;
    if (!PyObject_TypeCheck(a[0], korvane_type())) {
        PyErr_SetString(PyExc_TypeError, "_detach_callbacks: manager must be a korvane.Korvane");
        return nullptr;
    }
    uint8_t pin;
    if (!py::to_u8(a[1], "pin_num", pin)) return nullptr;
    return py::none_or_raise(detach_callbacks(registry_of(a[0]), pin));
}

PyMethodDef g_methods[] = {
    {"_edge_stamp_ns", &py::Boundary<edge_stamp_ns>::call, METH_NOARGS, nullptr},
    {"_detach_callbacks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<detach>::call)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* factory_hook_methods() { return g_methods; }

}  // namespace korvane
