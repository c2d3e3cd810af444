// Input and output pins: claiming lines, driving and reading them.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "korvane/pin_registry.hpp"

namespace korvane {

// Refuses a pin that serves a hardware PWM channel; asked before any GPIO lock.
Status refuse_hardware_pwm_pin(uint8_t pin);

Status add_input_pin(Registry& registry, uint8_t pin, uint8_t pull_resistor_state, uint8_t logic_level);
Status add_output_pin(Registry& registry, uint8_t pin, uint8_t pin_state, uint8_t logic_level);
Status set_output_pin(Registry& registry, uint8_t pin, uint8_t pin_state);
Result<uint8_t> get_pin(Registry& registry, uint8_t pin);  // a PinState number

// Physical level for a logical state: high exactly when the numbers agree.
inline bool physical_level(uint8_t pin_state, uint8_t logic_level) { return pin_state == logic_level; }
// Logical state (PinState number) for a physical level.
inline uint8_t logical_state(bool high, uint8_t logic_level) {
    return (high == (logic_level == 0)) ? 0 : 1;
}

}  // namespace korvane
