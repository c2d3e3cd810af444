// The Korvane class: a handle on the shared GPIO pin registry.
#include <new>

#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "python/errors.hpp"
#include "python/heap_type.hpp"

namespace korvane {

#ifdef KORVANE_BENCH
// The benchmark build's hidden methods (bench_hooks.cpp).
KV_FASTCALL(korvane_bench_noop);
KV_FASTCALL(korvane_bench_pin);
// Casting through void(*)() lets a fastcall function, whose signature differs from PyCFunction,
// sit in the method table; the METH_FASTCALL | METH_KEYWORDS flags make the interpreter call it
// with the argument vector and keyword names it actually takes. Unlike KV_METHOD, these entries do
// not go through py::Boundary.
#define KV_BENCH_ENTRY(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}
// Each entry ends in a comma, so the list drops in just before the sentinel of kMethods; in other
// builds it expands to nothing and the table is unchanged.
#define KV_BENCH_METHODS \
    KV_BENCH_ENTRY("_bench_noop", korvane_bench_noop), KV_BENCH_ENTRY("_bench_pin", korvane_bench_pin),
#else
#define KV_BENCH_METHODS
#endif

namespace {

// Set once by init_korvane_type and kept for the process; it stays null until then, and after a
// failed creation.
PyTypeObject* g_type = nullptr;

// The first line, ending in "\n--\n\n", is the call signature the interpreter shows for the class;
// the rest is the docstring.
constexpr const char* kClassDoc =
    "Korvane()\n--\n\n"
    "Korvane provides methods to manage GPIO pins and register callbacks.\n\nExample usage in Python:\n\n\n"
    "```manager = korvane.Korvane()```\n\n"
    "```manager.add_input_pin(18, korvane.IPinState.PULLUP)```\n\n"
    "```manager.assign_callback(18, korvane.TriggerEdge.FALLING, button_callback)```\n\n"
    "```manager.set_output_pin(25, korvane.OPinState.HIGH)```\n";

// Every method goes through py::Boundary: no C++ exception reaches the interpreter.
#define KV_METHOD(name, sig, doc)                                                                              \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Boundary<korvane_##name>::call)), \
     METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n" doc}

// The table must end with the all-null entry. cleanup takes no arguments, and its function already
// has the PyCFunction signature, so it needs neither the cast nor the fastcall flags.
PyMethodDef kMethods[] = {
    KV_METHOD(add_input_pin, "($self, pin_num, pull_resistor_state=..., logic_level=...)",
              "Sets up an input pin but does not assign a callback yet.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin to configure as input.\n\nExample usage:\n"
              "```manager.add_input_pin(18)```\n"),
    KV_METHOD(assign_callback,
              "($self, pin_num, callback, trigger_edge=..., debounce_time_ms=2, args=None, "
              "include_trigger_time=False, include_trigger_edge=False)",
              "Assigns a callback to an input pin, specifying the edge trigger.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin.\n"
              "- ```trigger_edge``` (str): The edge trigger type (\"rising\", \"falling\", or \"both\").\n"
              "- ```callback``` (function): The callback function to be invoked on pin change.\n"
              "- ```args``` (tuple): The arguments to pass to the callback function.\n"
              "- ```debounce_time_ms``` (int): The debounce time in milliseconds.\n\nExample usage:\n"
              "```manager.assign_callback(18, korvane.TriggerEdge.FALLING, button_callback)```\n"),
    KV_METHOD(add_output_pin, "($self, pin_num, pin_state=..., logic_level=...)",
              "Sets up an output pin.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin to configure as output.\n\nExample usage:\n"
              "```manager.add_output_pin(25)```\n"),
    KV_METHOD(setup_pwm,
              "($self, pin_num, frequency_hz=None, duty_cycle=None, period_ms=None, pulse_width_ms=None, "
              "logic_level=...)",
              "Sets up a PWM output pin.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin to configure as output.\n"
              "- ```period_ms``` (int): The period of the PWM signal in milliseconds.\n"
              "- ```pulse_width_us``` (int): The pulse width of the PWM signal in microseconds.\n\nExample usage:\n"
              "```manager.set_pwm(25, 20, 1200)```"),
    KV_METHOD(set_pwm_duty_cycle, "($self, pin_num, duty_cycle=0)", ""),
    KV_METHOD(set_pwm_frequency, "($self, pin_num, frequency_hz)", ""),
    KV_METHOD(set_pwm_period, "($self, pin_num, period_ms)", ""),
    KV_METHOD(set_pwm_pulse_width, "($self, pin_num, pulse_width_ms)", ""),
    KV_METHOD(start_pwm, "($self, pin_num)", ""),
    KV_METHOD(stop_pwm, "($self, pin_num)", ""),
    KV_METHOD(set_output_pin, "($self, pin_num, pin_state)",
              "Sets the state of an output pin.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin.\n"
              "- ```state``` (bool): The desired state (True for high, False for low).\n\nExample usage:\n"
              "```manager.set_output_pin(25, True)```"),
    KV_METHOD(get_pin, "($self, pin_num)",
              "Polls the current state of an input pin.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin to poll.\n\nReturns:\n"
              "- ```bool```: The current state of the pin (True for high, False for low).\n\nExample usage:\n"
              "```state = manager.poll_pin(18)```\n"),
    KV_METHOD(unassign_callbacks, "($self, pin_num)",
              "Unassigns a callback from an input pin.\n\nParameters:\n"
              "- ```pin_num``` (int): The GPIO pin whose callback is to be reset.\n\nExample usage:\n"
              "```state = manager.poll_pin(18)```\n"),
    KV_METHOD(unassign_callback, "($self, pin_num, callback)", ""),
    KV_METHOD(wait_for_edge, "($self, pin_num, trigger_edge=..., timeout_ms=None)",
              "wait for an edge on the assigned pin"),
    KV_METHOD(reset_pin, "($self, pin_num)", "Reset the gpio_pin allowing it to be remapped to input or output"),
    {"cleanup", &py::Boundary<korvane_cleanup>::call, METH_NOARGS,
     "cleanup($self)\n--\n\nCleanup the GPIO pins by setting all outputs to low and clearing all interrupts"},
    KV_BENCH_METHODS
    {nullptr, nullptr, 0, nullptr},
};

// Takes no arguments; every instance holds a shared reference to the registry from
// new_shared_reference.
PyObject* korvane_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // kwargs is null when the call passes no keywords, so it is checked before its size is read.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    // The registry reference is obtained before allocation, so when it fails there is no
    // half-built object to destroy.
    auto registry = new_shared_reference();
    if (!registry.ok()) {
        py::raise(registry.error());
        return nullptr;
    }
    // On failure the registry reference just obtained is dropped when it goes out of scope.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc returns raw memory on which no C++ constructor has run, so the shared_ptr is built
    // in place with placement new; the move takes the reference over.
    new (&reinterpret_cast<KorvaneObject*>(self)->pin_manager) std::shared_ptr<Registry>(std::move(*registry));
    return self;
}

// tp_free only releases memory, so the shared_ptr is destroyed first, dropping this handle's share
// of the registry.
void korvane_dealloc(PyObject* self) {
    // The type is read before tp_free, because self cannot be touched after it is freed.
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<KorvaneObject*>(self)->pin_manager.~shared_ptr();
    tp->tp_free(self);
    // Each instance of a heap type holds a reference to its type, and that reference is released
    // last.
    Py_DECREF(tp);
}

}  // namespace

// Returns true at once if the type already exists, so repeated calls create it only once.
bool init_korvane_type() {
    if (g_type) return true;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_new, reinterpret_cast<void*>(&py::Boundary<korvane_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(korvane_dealloc)},
        {0, nullptr},
    };
    // The basic size makes room for the shared_ptr after the object header.
    // Py_TPFLAGS_IMMUTABLETYPE stops attributes being set on the class, and without
    // Py_TPFLAGS_BASETYPE it cannot be subclassed.
    PyType_Spec spec = {"korvane.Korvane", sizeof(KorvaneObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    // On failure g_type stays null, a Python error is expected to be set, and a later call tries
    // again.
    g_type = py::make_heap_type(spec);
    return g_type != nullptr;
}

// Borrowed reference, null until init_korvane_type succeeds.
PyTypeObject* korvane_type() { return g_type; }

}  // namespace korvane
