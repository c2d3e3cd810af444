// Software PWM on output pins: settings, conversions and the apply step.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "korvane/pin_registry.hpp"

namespace korvane {

Status setup_pwm(Registry& registry, uint8_t pin, std::optional<double> frequency_hz, std::optional<double> duty_cycle,
                 std::optional<double> period_ms, std::optional<double> pulse_width_ms, uint8_t logic_level);

// Makes the pin's output follow its PwmConfig (the apply step).
Status set_pwm(Registry& registry, uint8_t pin);

// Clears `running` and applies: the generator stops, the line rests at its inactive level.
Status stop_pwm(Registry& registry, uint8_t pin);

}  // namespace korvane
