#include "korvane/pwm_values.hpp"

#include <charconv>
#include <cmath>

namespace korvane {

std::string format_number(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation without a precision is the shortest round-trip form;
    // the largest double needs 309 digits.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

Error value_condition_error(const char* lead, double v) {
    return Error::value(std::string(lead) + "The value " + format_number(v) + " does not meet this condition");
}

Status check_pwm_values(std::optional<double> frequency, std::optional<double> duty_cycle,
                        std::optional<double> period, std::optional<double> pulse_width) {
    // NaN passes every comparison below and infinity passes the lower bounds;
    // refuse both with the message of the check they would have had to pass.
    if (duty_cycle && (*duty_cycle > 100 || *duty_cycle < 0 || std::isnan(*duty_cycle)))
        return value_condition_error("Duty cycle must be between 0 and 100, ", *duty_cycle);
    if (period && !positive_finite(*period))
        return value_condition_error("Period must be greater than 0, ", *period);
    if (pulse_width && !positive_finite(*pulse_width))
        return value_condition_error("Pulse width must be greater than 0, ", *pulse_width);
    if (pulse_width && period && *pulse_width > *period)
        return value_condition_error("Pulse width must be less than the period, ", *pulse_width);
    if (frequency && !positive_finite(*frequency))
        return value_condition_error("Frequency must be greater than 0, ", *frequency);
    return {};
}

}  // namespace korvane
