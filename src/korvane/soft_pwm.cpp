// Korvane.setup_pwm, set_pwm_duty_cycle, set_pwm_frequency, set_pwm_period,
// set_pwm_pulse_width, start_pwm, stop_pwm.
//
// The pulse train itself comes from the peripheral layer's generator thread,
// which takes none of our locks and never touches the interpreter, so it may be
// stopped (and waited for) while our locks are held.
#include "korvane/soft_pwm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/messages.hpp"
#include "korvane/pins.hpp"
#include "korvane/pwm_values.hpp"
#include "korvane/value_types.hpp"
#include "periph/output_line.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

constexpr const char* kNotSetupLower = "Pin not setup for pwm";
constexpr const char* kNotSetupUpper = "Pin not setup for PWM";

// True when a pulse of `pulse_width_ms` does not fit in a period of
// `frequency_hz`; one of exactly a period fits (100 %). The frequency often
// comes from a period in ms (1 / (ms / 1000)), and that round trip can land a
// few ulps below the period given, so a pulse equal to the period within
// that rounding still fits.
bool longer_than_period(double pulse_width_ms, double frequency_hz) {
    constexpr double kRounding = 1 + 4 * std::numeric_limits<double>::epsilon();
    return pulse_width_ms / 1000 > (1 / frequency_hz) * kRounding;
}

// The duty cycle of a pulse that fits in the period (a pulse of a whole period
// within rounding is 100 %).
double duty_of_pulse(double pulse_width_ms, double frequency_hz) {
    return std::min(100.0, pulse_width_ms / ((1 / frequency_hz) * 1000) * 100);
}

}  // namespace

Status setup_pwm(Registry& registry, uint8_t pin, std::optional<double> frequency_hz, std::optional<double> duty_cycle,
                 std::optional<double> period_ms, std::optional<double> pulse_width_ms, uint8_t level) {
    KV_TRY(refuse_hardware_pwm_pin(pin));
    KV_TRY(check_pwm_values(frequency_hz, duty_cycle, period_ms, pulse_width_ms));
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        if (reg->pwm_configs.contains(pin)) return Error::value("Pin already configured for PWM");
        if (reg->input_pins.contains(pin)) return Error::value(msg::kInInputPins);
        if (reg->output_pins.contains(pin)) return Error::value(msg::kInOutputPins);
    }
    // Claimed at its inactive level: logical LOW through the pin's logic level.
    KV_TRY(add_output_pin(registry, pin, pin_state::LOW, level));

    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    double frequency = frequency_hz ? *frequency_hz : period_ms ? 1 / (*period_ms / 1000) : 1000.0;
    double duty = 0.0;
    if (duty_cycle)
        duty = *duty_cycle;
    else if (pulse_width_ms && frequency > 0)
        duty = duty_of_pulse(*pulse_width_ms, frequency);
    if (pulse_width_ms && longer_than_period(*pulse_width_ms, frequency))
        return Error::value("Pulse width must be less than period (pwm not setup");
    if (!reg->output_pins.contains(pin)) return Error::value(msg::kNotOutputPin);
    reg->pwm_configs.insert(pin, PwmConfig{frequency, duty, level, false});
    sync_slot(registry, *reg, pin);
    return {};
}

Status set_pwm(Registry& registry, uint8_t pin) {
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto* cfg = reg->pwm_configs.find(pin);
    if (!cfg) return Error::value(kNotSetupLower);
    auto* record = reg->output_pins.find(pin);
    auto output = record ? (*record)->pin_type.output() : nullptr;
    if (!output)
        return Error::value(
            "Pin not found in output pins (something bad must have have happened to call this function with an "
            "invalid pin)");
    auto line = output->lock("handle lock");
    if (!line.ok()) return std::move(line).error();
    bool active_low = cfg->logic_level == logic_level::LOW;
    if (cfg->running) {
        double duty = active_low ? 100 - cfg->duty_cycle : cfg->duty_cycle;
        auto set = (*line)->set_soft_pwm(cfg->frequency_hz, duty / 100);
        if (!set.ok()) {
            // The generator could not start (often transient: no thread to
            // spare) and the line is as it was: the pin stays stopped and
            // usable, nothing is marked broken.
            cfg->running = false;
            const Error& cause = set.error();
            return Error::runtime("Failed to set pwm frequency: " + cause.text, cause.os_error);
        }
        return {};
    }
    auto stopped = (*line)->stop_soft_pwm();
    if (stopped.ok()) stopped = (*line)->write(active_low);  // the inactive level
    if (!stopped.ok()) {
        // The generator is gone and the settings say stopped: nothing is
        // half-changed, so no lock is marked broken.
        return Error::fatal("Failed to set pwm", stopped.error());
    }
    return {};
}

namespace {

Status set_running(Registry& registry, uint8_t pin, bool running) {
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        auto* cfg = reg->pwm_configs.find(pin);
        if (!cfg) return Error::value(msg::kNotOutputPin);
        cfg->running = running;
    }
    return set_pwm(registry, pin);
}

// Changes one field of the pin's settings, then applies them.
template <class F>
Status change(Registry& registry, uint8_t pin, const char* not_setup, F&& f) {
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        auto* cfg = reg->pwm_configs.find(pin);
        if (!cfg) return Error::value(not_setup);
        KV_TRY(f(*cfg));
    }
    return set_pwm(registry, pin);
}

}  // namespace

Status stop_pwm(Registry& registry, uint8_t pin) { return set_running(registry, pin, false); }

namespace {

// NaN passes every comparison and infinity the lower bounds; the checks below
// refuse both with their own message.
Status set_duty_cycle(Registry& registry, uint8_t pin, double value) {
    if (value > 100 || value < 0 || std::isnan(value))
        return value_condition_error("Duty cycle must be between 0 and 100, ", value);
    return change(registry, pin, kNotSetupUpper, [&](PwmConfig& c) -> Status {
        c.duty_cycle = value;
        return {};
    });
}

Status set_frequency(Registry& registry, uint8_t pin, double value) {
    if (!positive_finite(value)) return value_condition_error("Frequency must be greater than 0, ", value);
    return change(registry, pin, kNotSetupLower, [&](PwmConfig& c) -> Status {
        c.frequency_hz = value;
        return {};
    });
}

Status set_period(Registry& registry, uint8_t pin, double value) {
    if (!positive_finite(value)) return value_condition_error("period must be greater than 0, ", value);
    return change(registry, pin, kNotSetupLower, [&](PwmConfig& c) -> Status {
        c.frequency_hz = 1 / (value / 1000);
        return {};
    });
}

Status set_pulse_width(Registry& registry, uint8_t pin, double value) {
    if (!positive_finite(value)) return value_condition_error("Pulse width must be greater than 0, ", value);
    return change(registry, pin, kNotSetupLower, [&](PwmConfig& c) -> Status {
        if (longer_than_period(value, c.frequency_hz)) return Error::value("Pulse width must be less than period");
        c.duty_cycle = duty_of_pulse(value, c.frequency_hz);
        return {};
    });
}

const py::Signature kSetup("Korvane.setup_pwm",
                           {"pin_num", "frequency_hz", "duty_cycle", "period_ms", "pulse_width_ms", "logic_level"}, 1);
const py::Signature kDuty("Korvane.set_pwm_duty_cycle", {"pin_num", "duty_cycle"}, 1);
const py::Signature kFrequency("Korvane.set_pwm_frequency", {"pin_num", "frequency_hz"}, 2);
const py::Signature kPeriod("Korvane.set_pwm_period", {"pin_num", "period_ms"}, 2);
const py::Signature kPulseWidth("Korvane.set_pwm_pulse_width", {"pin_num", "pulse_width_ms"}, 2);
const py::Signature kStart("Korvane.start_pwm", {"pin_num"}, 1);
const py::Signature kStop("Korvane.stop_pwm", {"pin_num"}, 1);

// The common shape of the four setters: (pin_num, one float).
template <Status (*Setter)(Registry&, uint8_t, double)>
PyObject* setter(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    double value = 0;  // an omitted duty cycle is 0
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (a[1] && !py::to_f64(a[1], sig.name(1), value)) return nullptr;
    return py::none_or_raise(Setter(registry_of(self), pin, value));
}

template <bool Running>
PyObject* start_stop(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    return py::none_or_raise(set_running(registry_of(self), pin, Running));
}

}  // namespace

KV_FASTCALL(korvane_setup_pwm) {
    PyObject* a[6];
    if (!kSetup.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin, level = logic_level::HIGH;
    std::optional<double> frequency, duty, period, pulse_width;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (!py::to_opt_f64(a[1], "frequency_hz", frequency)) return nullptr;
    if (!py::to_opt_f64(a[2], "duty_cycle", duty)) return nullptr;
    if (!py::to_opt_f64(a[3], "period_ms", period)) return nullptr;
    if (!py::to_opt_f64(a[4], "pulse_width_ms", pulse_width)) return nullptr;
    if (a[5] && !to_value(a[5], ValueClass::LogicLevel, "logic_level", level)) return nullptr;
    return py::none_or_raise(setup_pwm(registry_of(self), pin, frequency, duty, period, pulse_width, level));
}

KV_FASTCALL(korvane_set_pwm_duty_cycle) { return setter<set_duty_cycle>(kDuty, self, args, nargs, kwnames); }
KV_FASTCALL(korvane_set_pwm_frequency) { return setter<set_frequency>(kFrequency, self, args, nargs, kwnames); }
KV_FASTCALL(korvane_set_pwm_period) { return setter<set_period>(kPeriod, self, args, nargs, kwnames); }
KV_FASTCALL(korvane_set_pwm_pulse_width) { return setter<set_pulse_width>(kPulseWidth, self, args, nargs, kwnames); }
KV_FASTCALL(korvane_start_pwm) { return start_stop<true>(kStart, self, args, nargs, kwnames); }
KV_FASTCALL(korvane_stop_pwm) { return start_stop<false>(kStop, self, args, nargs, kwnames); }

}  // namespace korvane
