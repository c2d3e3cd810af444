// Korvane.add_input_pin, add_output_pin, set_output_pin, get_pin.
#include "korvane/pins.hpp"

#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/messages.hpp"
#include "korvane/value_types.hpp"
#include "periph/gpio_chip.hpp"
#include "periph/input_line.hpp"
#include "periph/line_request.hpp"
#include "periph/output_line.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

// The peripheral layer's diagnostic becomes the RuntimeError text as it stands.
Error runtime(const Error& e) { return e.kind == ErrorKind::Fatal ? e : Error::runtime(e.text, e.os_error); }

// Maps the pull setting to a line bias. AUTO pulls the idle line to its inactive level: a HIGH
// logic level gets PullDown, and any other level gets PullUp. EXTERNAL disables the internal bias.
periph::Bias bias_for(uint8_t pull_resistor_state, uint8_t level) {
    switch (pull_resistor_state) {
        case pull::PULLUP: return periph::Bias::PullUp;
        case pull::PULLDOWN: return periph::Bias::PullDown;
        case pull::EXTERNAL: return periph::Bias::Disabled;
        default:  // AUTO pulls an idle line to its inactive level
            return level == logic_level::HIGH ? periph::Bias::PullDown : periph::Bias::PullUp;
    }
}

}  // namespace

// Any error from the hardware PWM query is passed on unchanged. A pin that serves a channel gives
// a ValueError.
Status refuse_hardware_pwm_pin(uint8_t pin) {
    auto pwm = is_pin_pwm(pin);
    if (!pwm.ok()) return std::move(pwm).error();
    if (*pwm) return Error::value(msg::kHardwarePwmPin);
    return {};
}

// A pin already held as an output is refused. A pin already held as an input gets a new line
// request and a new record, and insert replaces the old record.
Status add_input_pin(Registry& registry, uint8_t pin, uint8_t pull_resistor_state, uint8_t level) {
    KV_TRY(refuse_hardware_pwm_pin(pin));
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto& pm = *reg;
    if (pm.output_pins.contains(pin)) return Error::value(msg::kInOutputPinsNoParen);
    auto line = periph::on_header_chip(
        [&](const periph::GpioChip& chip) { return chip.request_input(pin, bias_for(pull_resistor_state, level)); });
    if (!line.ok()) return runtime(line.error());
    // The shared request is copied out before the line is moved into its handle, because *line is
    // empty after the move.
    auto request = (*line)->request();
    auto handle = std::make_shared<InputHandle>(std::move(*line));
    // The record never changes once made, so the slot word can describe it until the next
    // sync_slot.
    pm.input_pins.insert(pin, std::make_shared<Pin>(Pin{PinType{std::move(handle)}, level, std::move(request)}));
    // The slot is published only after the record is in the map and while the registry lock is
    // still held, as sync_slot requires.
    sync_slot(registry, pm, pin);
    return {};
}

// Mirrors add_input_pin, refusing a pin already held as an input instead.
Status add_output_pin(Registry& registry, uint8_t pin, uint8_t pin_state, uint8_t level) {
    KV_TRY(refuse_hardware_pwm_pin(pin));
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto& pm = *reg;
    if (pm.input_pins.contains(pin)) return Error::value(msg::kInInputPins);
    // The line is requested with its first level, so it never shows another one.
    auto line = periph::on_header_chip(
        [&](const periph::GpioChip& chip) { return chip.request_output(pin, physical_level(pin_state, level)); });
    // A failed request leaves the maps and the pin's slot untouched.
    if (!line.ok()) return runtime(line.error());
    auto request = (*line)->request();
    auto handle = std::make_shared<OutputHandle>(std::move(*line));
    pm.output_pins.insert(pin, std::make_shared<Pin>(Pin{PinType{std::move(handle)}, level, std::move(request)}));
    sync_slot(registry, pm, pin);
    return {};
}

// The two hot paths: one ioctl on the descriptor that the pin's slot holds,
// no lock (see PinSlots for why that is safe). Anything else (a pin that is
// not of the kind, a failed ioctl) takes the path under the registry lock,
// which gives the error.
namespace {

// Gives false when the slot is not an output word (unclaimed, input, or software PWM) or when the
// write fails. Either way the caller retries under the lock.
inline bool set_output_pin_fast(Registry& registry, uint8_t pin, uint8_t pin_state) {
    auto line = registry.slots.find(pin, PinSlots::kOutput);
    return line && periph::LineRequest::write_level(line->fd, physical_level(pin_state, line->logic_level));
}

// The pin's state, or -1.
inline int get_pin_fast(Registry& registry, uint8_t pin) {
    // A pin with no input word, including an output pin, falls through to the locked path.
    auto line = registry.slots.find(pin, PinSlots::kInput);
    if (!line) return -1;
    // A negative result means the read failed. It becomes -1, so the locked path reports the
    // error.
    int high = periph::LineRequest::read_level(line->fd);
    // With logic_level 0, a high line reads as state 0 and a low line as state 1. With any other
    // level the states follow the line.
    return high < 0 ? -1 : logical_state(high != 0, line->logic_level);
}

// The checks run in this order so the message names the reason: an input pin, then a software PWM
// pin (whose slot shows as none), then anything that is not an output.
Status set_output_pin_locked(Registry& registry, uint8_t pin, uint8_t pin_state) {
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto& pm = *reg;
    if (pm.input_pins.contains(pin)) return Error::value(msg::kIsInputPin);
    if (pm.pwm_configs.contains(pin)) return Error::value(msg::kSoftPwmPin);
    auto* record = pm.output_pins.find(pin);
    if (!record || !(*record)->pin_type.is_output()) return Error::value(msg::kNotOutputPin);
    const Pin& rec = **record;
    // The write goes through the record's request with the registry lock held.
    auto written = rec.request->set_level(physical_level(pin_state, rec.logic_level));
    if (!written.ok()) return runtime(written.error());
    return {};
}

Result<uint8_t> get_pin_locked(Registry& registry, uint8_t pin) {
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto& pm = *reg;
    // An output pin gets its own message before the general "not an input" one.
    if (pm.output_pins.contains(pin)) return Error::value(msg::kInOutputPins);
    auto* record = pm.input_pins.find(pin);
    if (!record || !(*record)->pin_type.is_input()) return Error::value(msg::kNotInputPin);
    const Pin& rec = **record;
    auto high = rec.request->get_level();
    if (!high.ok()) return runtime(high.error());
    return logical_state(*high, rec.logic_level);
}

}  // namespace

// The fast path is tried first. Only its failure costs the registry lock.
Status set_output_pin(Registry& registry, uint8_t pin, uint8_t pin_state) {
    if (set_output_pin_fast(registry, pin, pin_state)) return {};
    return set_output_pin_locked(registry, pin, pin_state);
}

Result<uint8_t> get_pin(Registry& registry, uint8_t pin) {
    int state = get_pin_fast(registry, pin);
    if (state >= 0) return static_cast<uint8_t>(state);
    return get_pin_locked(registry, pin);
}

// ---- Python methods -------------------------------------------------------

namespace {
// The three lists give the argument names in order. set_output_pin reads pin_state without a null
// check, while the other methods treat a missing later argument as absent.
const py::Signature kAddInputPin("Korvane.add_input_pin", {"pin_num", "pull_resistor_state", "logic_level"}, 1);
const py::Signature kAddOutputPin("Korvane.add_output_pin", {"pin_num", "pin_state", "logic_level"}, 1);
const py::Signature kSetOutputPin("Korvane.set_output_pin", {"pin_num", "pin_state"}, 2);
const py::Signature kGetPin("Korvane.get_pin", {"pin_num"}, 1);
}  // namespace

KV_FASTCALL(korvane_add_input_pin) {
    PyObject* a[3];
    if (!kAddInputPin.parse(args, nargs, kwnames, a)) return nullptr;
    // Absent arguments keep these defaults: AUTO pull and HIGH logic level.
    uint8_t pin, pull_state = pull::AUTO, level = logic_level::HIGH;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (a[1] && !to_value(a[1], ValueClass::InternPullResistorState, "pull_resistor_state", pull_state)) return nullptr;
    if (a[2] && !to_value(a[2], ValueClass::LogicLevel, "logic_level", level)) return nullptr;
    return py::none_or_raise(add_input_pin(registry_of(self), pin, pull_state, level));
}

KV_FASTCALL(korvane_add_output_pin) {
    PyObject* a[3];
    if (!kAddOutputPin.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin, state = pin_state::LOW, level = logic_level::HIGH;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (a[1] && !to_value(a[1], ValueClass::PinState, "pin_state", state)) return nullptr;
    if (a[2] && !to_value(a[2], ValueClass::LogicLevel, "logic_level", level)) return nullptr;
    return py::none_or_raise(add_output_pin(registry_of(self), pin, state, level));
}

KV_FASTCALL(korvane_set_output_pin) {
    PyObject* a[2];
    if (!kSetOutputPin.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin, state;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (!to_value(a[1], ValueClass::PinState, "pin_state", state)) return nullptr;
    Registry& registry = registry_of(self);
    // The fast path is inlined here so that a successful write returns None directly.
    if (set_output_pin_fast(registry, pin, state)) [[likely]]
        Py_RETURN_NONE;
    return py::none_or_raise(set_output_pin_locked(registry, pin, state));
}

KV_FASTCALL(korvane_get_pin) {
    PyObject* a[1];
    if (!kGetPin.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    Registry& registry = registry_of(self);
    // A result of 0 or more is a PinState number. Only -1 sends the call to the locked path.
    int fast = get_pin_fast(registry, pin);
    if (fast >= 0) [[likely]]
        return make_value(ValueClass::PinState, static_cast<uint8_t>(fast));
    auto state = get_pin_locked(registry, pin);
    if (!state.ok()) {
        // The error becomes the Python exception, and nullptr reports it.
        py::raise(state.error());
        return nullptr;
    }
    return make_value(ValueClass::PinState, *state);
}

}  // namespace korvane
