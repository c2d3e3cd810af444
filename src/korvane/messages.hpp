// Message texts shared by several methods of Korvane. They are part of the
// interface and are kept exactly as users have always seen them.
#pragma once

namespace korvane::msg {

constexpr const char* kHardwarePwmPin =
    "Pin configured for hardware PWM, please reset the pin to use as regular input pin";
constexpr const char* kInOutputPinsNoParen = "Pin found in output pins (pin is already setup as an output pin";
constexpr const char* kInOutputPins = "Pin found in output pins (pin is already setup as an output pin)";
constexpr const char* kInInputPins = "Pin found in input pins (pin is already setup as an input pin)";
constexpr const char* kIsInputPin = "Pin found in input pins (pin is setup as an input pin)";
constexpr const char* kSoftPwmPin = "Pin configured for PWM, please reset the pin to use as regular output pin";
constexpr const char* kNotOutputPin = "Pin not found in output pins (pin is either input or not setup)";
constexpr const char* kNotInputPin = "Pin not found in input pins (pin is either output or not setup)";

}  // namespace korvane::msg
