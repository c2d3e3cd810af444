// Validation of PWM parameters and the rendering of numbers in messages.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace korvane {

// Shortest text that reads back to the same double, in positional notation:
// 150.0 -> "150", 2.5 -> "2.5", 1e-7 -> "0.0000001", -0.0 -> "-0", inf -> "inf".
std::string format_number(double v);

// "<lead>The value <v> does not meet this condition"
Error value_condition_error(const char* lead, double v);

// A frequency, period or pulse width the generators can run: above 0 and
// finite (false for NaN).
inline bool positive_finite(double v) { return v > 0 && v < std::numeric_limits<double>::infinity(); }

// The kernel's period is a whole number of nanoseconds; one cut or rounded to
// 0 is refused with these leads (then "The value ... does not meet this condition").
constexpr const char* kFrequencyUnder1ns = "Frequency must give a period of at least 1 ns, ";
constexpr const char* kPeriodUnder1ns = "Period must be at least 1 ns, ";

// The shared check of frequency (Hz), duty cycle (%), period (ms) and pulse width (ms).
Status check_pwm_values(std::optional<double> frequency, std::optional<double> duty_cycle,
                        std::optional<double> period, std::optional<double> pulse_width);

}  // namespace korvane
