// Korvane.reset_pin and cleanup: give pins back, with their callbacks and
// software PWM stopped. Each step takes the locks it needs and lets them go
// before the next, so a dispatch thread can always be waited for.
#include "korvane/callbacks.hpp"
#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/pins.hpp"
#include "korvane/soft_pwm.hpp"
#include "korvane/value_types.hpp"
#include "periph/gpio_chip.hpp"
#include "periph/input_line.hpp"
#include "periph/output_line.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

Status reset_output(Registry& registry, uint8_t pin, const std::shared_ptr<Pin>& record) {
    auto output = record->pin_type.output();
    bool soft_pwm;
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        soft_pwm = reg->pwm_configs.contains(pin);
    }
    if (soft_pwm) {
        if (output) {
            auto line = output->lock("handle lock");
            if (!line.ok()) return std::move(line).error();
            auto stopped = (*line)->stop_soft_pwm();
            if (!stopped.ok() && !periph::GpioChip::is_gone(stopped.error()))
                return Error::fatal("Failed to clear pwm", stopped.error());
        }
        KV_TRY(stop_pwm(registry, pin));
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        reg->pwm_configs.remove(pin);
        sync_slot(registry, *reg, pin);
    } else {
        if (!output)
            return Error::value("Pin not found in output pins (Something really bad happened to get to this point)");
        // A line whose chip has gone is dropped: there is nothing left to drive.
        auto low = set_output_pin(registry, pin, pin_state::LOW);
        if (!low.ok() && !periph::GpioChip::is_gone(low.error())) return low;
    }
    std::optional<std::shared_ptr<Pin>> removed;
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        removed = reg->output_pins.remove(pin);
        sync_slot(registry, *reg, pin);
    }
    return {};  // `removed` goes here, after our locks: the line is released with it
}

}  // namespace

Status reset_pin(Registry& registry, uint8_t pin) {
    std::shared_ptr<Pin> input, output;
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        if (auto* r = reg->input_pins.find(pin)) input = *r;
        if (auto* r = reg->output_pins.find(pin)) output = *r;
    }
    // The line goes with the last holder of the record, outside our locks; a
    // wait_for_edge still blocked on it then ends.
    if (input) return remove_input_pin(registry, pin);
    if (output) return reset_output(registry, pin, output);
    return {};
}

Status cleanup(Registry& registry) {
    std::vector<uint8_t> inputs, outputs;
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        reg->input_pins.for_each([&](uint8_t pin, const auto&) { inputs.push_back(pin); });
        reg->output_pins.for_each([&](uint8_t pin, const auto&) { outputs.push_back(pin); });
    }
    for (uint8_t pin : inputs) KV_TRY(reset_pin(registry, pin));
    for (uint8_t pin : outputs) KV_TRY(reset_pin(registry, pin));
    return {};
}

namespace {
const py::Signature kResetPin("Korvane.reset_pin", {"pin_num"}, 1);
}

KV_FASTCALL(korvane_reset_pin) {
    PyObject* a[1];
    if (!kResetPin.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    return py::none_or_raise(reset_pin(registry_of(self), pin));
}

PyObject* korvane_cleanup(PyObject* self, PyObject*) { return py::none_or_raise(cleanup(registry_of(self))); }

}  // namespace korvane
