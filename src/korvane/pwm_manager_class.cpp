// The PWMManager class: a handle on the shared hardware PWM channel table.
#include <new>

#include "korvane/manager_objects.hpp"
#include "python/errors.hpp"
#include "python/heap_type.hpp"

namespace korvane {

namespace {

PyTypeObject* g_type = nullptr;

constexpr const char* kClassDoc =
    "PWMManager()\n--\n\n"
    "PWMManager provides methods to manage PWM channels.\n\nExample usage in Python:\n\n```python\n"
    "pwm_manager = pwm_manager.PWMManager()\n"
    "pwm_manager.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=0.5, polarity=pwm_manager.PWMPolarity.NORMAL)\n"
    "pwm_manager.set_duty_cycle(0, 0.75)\n"
    "pwm_manager.stop_pwm_channel(0)\n"
    "pwm_manager.remove_pwm_channel(0)\n```";

PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyObject* pwm_manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    auto table = shared_channel_table();
    if (!table.ok()) {
        py::raise(table.error());
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<PwmManagerObject*>(self)->channels) std::shared_ptr<ChannelTableCell>(std::move(*table));
    return self;
}

void pwm_manager_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<PwmManagerObject*>(self)->channels.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace

bool init_pwm_manager_type() {
    if (g_type) return true;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_new, reinterpret_cast<void*>(pwm_manager_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(pwm_manager_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"korvane.PWMManager", sizeof(PwmManagerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    g_type = py::make_heap_type(spec);
    return g_type != nullptr;
}

PyTypeObject* pwm_manager_type() { return g_type; }

}  // namespace korvane
