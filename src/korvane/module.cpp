// Module entry: creates the module once per process and registers the classes.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "korvane/exit_gate.hpp"
#include "korvane/factory_hooks.hpp"
#include "korvane/gil_check.hpp"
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
    nullptr,    // m_methods: the private hooks of the gpiozero factory, set at creation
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

// A setting's value as a text, when it is one.
std::optional<std::string> text_setting(PyObject* value) {
    if (!value || !PyUnicode_Check(value)) return std::nullopt;
    const char* utf8 = PyUnicode_AsUTF8(value);
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8);
}

// This interpreter's settings of the global interpreter lock. On a build with
// the lock, where sys._is_gil_enabled may be missing (before 3.13), it is on.
// Returns false with a Python error set when one cannot be read.
bool read_gil_settings(GilSettings& s, std::optional<std::string>& xoption, std::optional<std::string>& env) {
#ifdef Py_GIL_DISABLED
    s.free_threaded_build = true;
#endif
    if (PyObject* is_enabled = PySys_GetObject("_is_gil_enabled")) {  // borrowed
        py::Ref r = py::Ref::steal(PyObject_CallNoArgs(is_enabled));
        if (!r) return false;
        int on = PyObject_IsTrue(r.get());
        if (on < 0) return false;
        s.enabled_now = on != 0;
    }
    if (PyObject* xoptions = PySys_GetXOptions()) {  // borrowed
        xoption = text_setting(PyDict_GetItemString(xoptions, "gil"));
    }
    bool use_environment = true;
    if (PyObject* flags = PySys_GetObject("flags")) {
        py::Ref ignore = py::Ref::steal(PyObject_GetAttrString(flags, "ignore_environment"));
        if (!ignore) return false;
        use_environment = !PyObject_IsTrue(ignore.get());
    }
    if (const char* value = use_environment ? std::getenv("PYTHON_GIL") : nullptr) env = std::string(value);
    if (xoption) s.xoption = *xoption;
    if (env) s.env = *env;
    return true;
}

PyObject* create_module() {
    // Callbacks run in the interpreter that PyGILState_Ensure finds for a
    // thread of ours: the main one. A module imported in another would call
    // its functions there, also after that interpreter has gone.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "korvane does not support sub-interpreters: it can be imported in the main interpreter only");
        return nullptr;
    }
    GilSettings gil;
    std::optional<std::string> gil_xoption, gil_env;
    if (!read_gil_settings(gil, gil_xoption, gil_env)) return nullptr;
    if (gil_stays_off(gil)) {
        PyErr_SetString(PyExc_ImportError,
                        "korvane needs the global interpreter lock, which this interpreter runs without "
                        "(-X gil=0 or PYTHON_GIL=0): run it with -X gil=1 or PYTHON_GIL=1");
        return nullptr;
    }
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
    g_module_def.m_methods = factory_hook_methods();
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
