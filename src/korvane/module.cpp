// Module entry: creates the module once per process and registers the classes.
#include <atomic>
#include <cerrno>

#include "korvane/exit_gate.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/pin_registry.hpp"
#include "korvane/value_types.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: the module has no functions of its own
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // kept for the life of the process

// Appends `name` to the module's __all__ (created when missing) and sets the attribute.
bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

bool register_classes(PyObject* module) {
    if (!py::init_internal_error_type()) return false;
    if (!init_korvane_type() || !add_class(module, "Korvane", korvane_type())) return false;
    if (!init_pwm_manager_type() || !add_class(module, "PWMManager", pwm_manager_type())) return false;
    if (!init_i2c_manager_type() || !add_class(module, "I2CManager", i2c_manager_type())) return false;
    if (!init_value_classes()) return false;
    const struct {
        const char* name;
        ValueClass cls;
    } enums[] = {
        {"InternPullResistorState", ValueClass::InternPullResistorState},
        {"PinState", ValueClass::PinState},
        {"LogicLevel", ValueClass::LogicLevel},
        {"TriggerEdge", ValueClass::TriggerEdge},
    };
    for (const auto& e : enums)
        if (!add_class(module, e.name, value_class_type(e.cls))) return false;
    return true;
}

PyObject* create_module() {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    int64_t expected = -1;
    if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "korvane does not support sub-interpreters: it can be imported in one interpreter per process only");
        return nullptr;
    }
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = PyModule_Create2(&g_module_def, 1013);
    if (!module) return nullptr;
    if (!register_classes(module) || !register_exit_hook()) {
        Py_DECREF(module);
        return nullptr;
    }
    if (int err = register_fork_handlers()) {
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

PyMODINIT_FUNC PyInit_korvane(void) { return korvane::create_module(); }
