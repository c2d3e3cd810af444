// The methods of the Korvane class, one file per concept:
//   pins.cpp       add_input_pin, add_output_pin, set_output_pin, get_pin
//   callbacks.cpp  assign_callback, unassign_callbacks, unassign_callback
//   edge_wait.cpp  wait_for_edge
//   soft_pwm.cpp   setup_pwm, set_pwm_*, start_pwm, stop_pwm
//   reset.cpp      reset_pin, cleanup
#pragma once

#include "python/ref.hpp"

namespace korvane {

#define KV_FASTCALL(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

KV_FASTCALL(korvane_add_input_pin);
KV_FASTCALL(korvane_assign_callback);
KV_FASTCALL(korvane_add_output_pin);
KV_FASTCALL(korvane_setup_pwm);
KV_FASTCALL(korvane_set_pwm_duty_cycle);
KV_FASTCALL(korvane_set_pwm_frequency);
KV_FASTCALL(korvane_set_pwm_period);
KV_FASTCALL(korvane_set_pwm_pulse_width);
KV_FASTCALL(korvane_start_pwm);
KV_FASTCALL(korvane_stop_pwm);
KV_FASTCALL(korvane_set_output_pin);
KV_FASTCALL(korvane_get_pin);
KV_FASTCALL(korvane_unassign_callbacks);
KV_FASTCALL(korvane_unassign_callback);
KV_FASTCALL(korvane_wait_for_edge);
KV_FASTCALL(korvane_reset_pin);
PyObject* korvane_cleanup(PyObject* self, PyObject* unused);

}  // namespace korvane
