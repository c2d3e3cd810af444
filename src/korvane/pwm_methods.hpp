// The methods of the PWMManager class:
//   pwm_channels.cpp  setup_pwm_channel, start_pwm_channel, stop_pwm_channel,
//                     reset_pwm_channel, cleanup (and hw_pwm_setup)
//   pwm_params.cpp    set_duty_cycle, set_frequency, set_period, set_pulse_width,
//                     get_frequency, get_period, get_pulse_width, get_duty_cycle
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "korvane/pwm_table.hpp"
#include "python/ref.hpp"

namespace korvane {

#define KV_PWM_FASTCALL(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

KV_PWM_FASTCALL(pwm_setup_pwm_channel);
KV_PWM_FASTCALL(pwm_start_pwm_channel);
KV_PWM_FASTCALL(pwm_stop_pwm_channel);
KV_PWM_FASTCALL(pwm_reset_pwm_channel);
KV_PWM_FASTCALL(pwm_set_duty_cycle);
KV_PWM_FASTCALL(pwm_set_frequency);
KV_PWM_FASTCALL(pwm_set_period);
KV_PWM_FASTCALL(pwm_set_pulse_width);
KV_PWM_FASTCALL(pwm_get_frequency);
KV_PWM_FASTCALL(pwm_get_period);
KV_PWM_FASTCALL(pwm_get_pulse_width);
KV_PWM_FASTCALL(pwm_get_duty_cycle);
PyObject* pwm_cleanup(PyObject* self, PyObject* unused);

// Routes GPIO `pin` to the pin function `function` ("a3", "a5") with the
// pull-down, through the pin-function tool. A failure is fatal ("Failed to set pin").
Status hw_pwm_setup(uint8_t pin, const std::string& function);

// The channel table behind a PWMManager object.
ChannelTableCell& table_of(PyObject* self);

constexpr const char* kChannelNotInitialized = "PWM channel not initialized";

}  // namespace korvane
