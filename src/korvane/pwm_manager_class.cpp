// The PWMManager class: a handle on the shared hardware PWM channel table.
#include <new>

#include "korvane/manager_objects.hpp"
#include "korvane/pwm_methods.hpp"
#include "python/errors.hpp"
#include "python/heap_type.hpp"

namespace korvane {

namespace {

// The PWMManager type object, null until init_pwm_manager_type succeeds; that function checks it
// so the type is built only once, and pwm_manager_type hands it out.
PyTypeObject* g_type = nullptr;

// The first line, up to the "--" marker, is the text signature CPython exposes as
// __text_signature__; the rest becomes the class's __doc__.
constexpr const char* kClassDoc =
    "PWMManager()\n--\n\n"
    "PWMManager provides methods to manage PWM channels.\n\nExample usage in Python:\n\n```python\n"
    "pwm_manager = pwm_manager.PWMManager()\n"
    "pwm_manager.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=0.5, polarity=pwm_manager.PWMPolarity.NORMAL)\n"
    "pwm_manager.set_duty_cycle(0, 0.75)\n"
    "pwm_manager.stop_pwm_channel(0)\n"
    "pwm_manager.remove_pwm_channel(0)\n```";

// Every method goes through py::Boundary: no C++ exception reaches the interpreter.
#define KV_METHOD(name, sig, doc)                                                                        \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<pwm_##name>::call)), METH_FASTCALL | METH_KEYWORDS, \
     #name sig "\n--\n\n" doc}

// Every entry's function is wrapped in py::Boundary; the twelve channel methods take fastcall
// arguments with keywords, cleanup takes none, and the all-null entry ends the table as CPython
// requires.
PyMethodDef kMethods[] = {
    KV_METHOD(setup_pwm_channel,
              "($self, channel_num, frequency_hz=None, duty_cycle=None, period_ms=None, pulse_width_ms=None, "
              "logic_level=...)",
              "Sets up a PWM channel with the specified parameters.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n"
              "- `frequency_hz` (float): The frequency in Hertz.\n"
              "- `duty_cycle` (int): The duty cycle (0 to 100).\n"
              "- `polarity` (PWMPolarity): The polarity of the PWM signal.\n\nExample usage:\n```python\n"
              "pwm_manager.setup_pwm_channel(0, frequency_hz=100, duty_cycle=0.5, "
              "polarity=pwm_manager.PWMPolarity.NORMAL)\n```"),
    KV_METHOD(start_pwm_channel, "($self, channel_num)",
              "Starts the PWM signal on the specified channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n\nExample usage:\n```python\n"
              "pwm_manager.start_pwm_channel(0)\n```"),
    KV_METHOD(stop_pwm_channel, "($self, channel_num)",
              "Stops the PWM signal on the specified channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n\nExample usage:\n```python\n"
              "pwm_manager.stop_pwm_channel(0)\n```"),
    KV_METHOD(reset_pwm_channel, "($self, channel_num)",
              "Removes the PWM channel from the manager.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n\nExample usage:\n```python\n"
              "pwm_manager.remove_pwm_channel(0)\n```"),
    KV_METHOD(set_duty_cycle, "($self, channel_num, duty_cycle)",
              "Sets the duty cycle for the specified PWM channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n"
              "- `duty_cycle` (float): The new duty cycle (0 to 100).\n\nExample usage:\n```python\n"
              "pwm_manager.set_duty_cycle(0, 75)\n```"),
    KV_METHOD(set_frequency, "($self, channel_num, frequency_hz)",
              "Sets the frequency for the specified PWM channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n"
              "- `frequency_hz` (float): The new frequency in Hertz.\n\nExample usage:\n```python\n"
              "pwm_manager.set_frequency(0, 500)\n```"),
    KV_METHOD(set_period, "($self, channel_num, period_ms)", ""),
    KV_METHOD(set_pulse_width, "($self, channel_num, pulse_width_ms)", ""),
    KV_METHOD(get_frequency, "($self, channel_num)",
              "Gets the current frequency of the specified PWM channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n\nReturns:\n"
              "- `float`: The current frequency in Hertz.\n\nExample usage:\n```python\n"
              "frequency = pwm_manager.get_frequency(0)\n```"),
    KV_METHOD(get_period, "($self, channel_num)", ""),
    KV_METHOD(get_pulse_width, "($self, channel_num)", ""),
    KV_METHOD(get_duty_cycle, "($self, channel_num)",
              "Gets the current duty cycle of the specified PWM channel.\n\nParameters:\n"
              "- `channel_num` (int): The PWM channel number (0 or 1).\n\nReturns:\n"
              "- `float`: The current duty cycle (0 to 100).\n\nExample usage:\n```python\n"
              "duty_cycle = pwm_manager.get_duty_cycle(0)\n```"),
    {"cleanup", &py::Boundary<pwm_cleanup>::call, METH_NOARGS, "cleanup($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Accepts no arguments: PWMManager(1) or PWMManager(x=1) raises TypeError, while an empty kwargs
// dict passes because only a non-empty one counts.
PyObject* pwm_manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    // The table reference is fetched before allocation, so a failure to take the PWM manager lock
    // raises without a half-built object to free.
    auto table = shared_channel_table();
    if (!table.ok()) {
        py::raise(table.error());
        return nullptr;
    }
    // tp_alloc gives raw Python memory and runs no C++ constructor, so the shared_ptr member must
    // be built in place with placement new before anything reads it.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Every PWMManager holds a reference to the same process-wide table, so channels set up
    // through one object are visible through all of them.
    new (&reinterpret_cast<PwmManagerObject*>(self)->channels) std::shared_ptr<ChannelTableCell>(std::move(*table));
    return self;
}

// Mirror of pwm_manager_new: the placement-new shared_ptr is destroyed by hand, then the memory is
// freed, then the reference a heap-type instance holds on its type is dropped.
void pwm_manager_dealloc(PyObject* self) {
    // The type is read first because self must not be touched after tp_free.
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<PwmManagerObject*>(self)->channels.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace

// Returns true at once when the type already exists; otherwise it builds the type from the slots
// below and reports whether that worked, leaving g_type null on failure so a later call tries
// again.
bool init_pwm_manager_type() {
    if (g_type) return true;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_new, reinterpret_cast<void*>(&py::Boundary<pwm_manager_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(pwm_manager_dealloc)},
        {0, nullptr},
    };
    // The basic size covers the whole PwmManagerObject, including its shared_ptr; the immutable
    // flag stops Python code from setting attributes on the class itself.
    PyType_Spec spec = {"korvane.PWMManager", sizeof(PwmManagerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    g_type = py::make_heap_type(spec);
    return g_type != nullptr;
}

// Null before a successful init_pwm_manager_type.
PyTypeObject* pwm_manager_type() { return g_type; }

}  // namespace korvane
