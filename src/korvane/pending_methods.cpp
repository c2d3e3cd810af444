// TEMPORARY: methods not written yet.
#include "korvane/korvane_methods.hpp"

namespace korvane {
// Each expansion defines a fastcall method that voids its four parameters and raises
// NotImplementedError, with the method's own name as the message. It returns nullptr so that the
// interpreter sees the exception.
#define KV_PENDING(name) KV_FASTCALL(name) { (void)self; (void)args; (void)nargs; (void)kwnames; PyErr_SetString(PyExc_NotImplementedError, #name); return nullptr; }
// Every entry below uses the same macro body, so each of these Korvane methods fails the same way
// whatever arguments it gets.
KV_PENDING(korvane_add_input_pin)
KV_PENDING(korvane_assign_callback)
KV_PENDING(korvane_add_output_pin)
KV_PENDING(korvane_setup_pwm)
KV_PENDING(korvane_set_pwm_duty_cycle)
KV_PENDING(korvane_set_pwm_frequency)
KV_PENDING(korvane_set_pwm_period)
KV_PENDING(korvane_set_pwm_pulse_width)
KV_PENDING(korvane_start_pwm)
KV_PENDING(korvane_stop_pwm)
KV_PENDING(korvane_set_output_pin)
KV_PENDING(korvane_get_pin)
KV_PENDING(korvane_unassign_callbacks)
KV_PENDING(korvane_unassign_callback)
KV_PENDING(korvane_wait_for_edge)
KV_PENDING(korvane_reset_pin)
PyObject* korvane_cleanup(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "cleanup"); return nullptr; }
}
