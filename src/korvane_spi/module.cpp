// The korvane_spi module: SPI devices through spidev, beside the korvane module.
#include "korvane_spi/spi_object.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

// m_size is 0, so the module has no per-module state. All state lives in process-wide globals such
// as g_module and the type pointers.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane_spi",
    "SPI devices (/dev/spidevB.D) for the Raspberry Pi: SPIBus, and Segment for batched messages.",
    0,
    nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// This extra reference keeps the module alive even after it is removed from sys.modules.
PyObject* g_module = nullptr;  // kept for the life of the process

PyObject* create_module() {
    // A sub-interpreter import is refused, because the types and g_module are shared process-wide.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "korvane_spi does not support sub-interpreters: it can be imported in the main interpreter only");
        return nullptr;
    }
    // A second import, for example after sys.modules is cleared, returns the same module with a
    // new reference instead of building another one.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    // The second argument is the API version parameter that PyModule_Create2 takes.
    PyObject* module = PyModule_Create2(&g_module_def, 1013);
    if (!module) return nullptr;
    py::Ref all = py::Ref::steal(Py_BuildValue("[ss]", "SPIBus", "Segment"));
    if (!py::init_internal_error_type("korvane_spi.InternalError") || !init_spi_bus_type(module) || !init_segment_type(module) || !all ||
        PyModule_AddObject(module, "__all__", all.get()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // PyModule_AddObject steals the reference only on success, so ownership is given up only here.
    // Each failure path before this point leaves it to the Ref.
    all.release();
    // A non-zero return is an errno value, which is turned into an ImportError with the matching
    // message.
    if (int err = register_spi_fork_handlers()) {
        errno = err;
        PyErr_SetFromErrno(PyExc_ImportError);
        Py_DECREF(module);
        return nullptr;
    }
    g_module = module;
    Py_INCREF(g_module);
    return g_module;
}

}  // namespace

}  // namespace korvane

PyMODINIT_FUNC PyInit_korvane_spi(void) { return korvane::create_module(); }
