// Runs the pin-function tool that the module carries (tools/pinfunc) from an
// in-memory file: no installed copy, no writable directory, no PATH lookup.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvane::periph {

// The tool's executable image, as built with the module.
std::span<const unsigned char> pin_tool_image();

// Runs `image` once with `arguments` (argument 0 is the in-memory file's
// /proc/self/fd path) and waits for it. Success when it exits with status 0;
// otherwise a runtime error ("pinctrl exited with status: ..." carries the raw
// wait status). The child shares our standard streams and environment and
// inherits no other descriptor; every descriptor made here is closed again.
Status run_tool_image(std::span<const unsigned char> image, const std::vector<std::string>& arguments);

// The carried tool with `arguments`, e.g. {"set", "18", "a3", "pd"}.
Status execute_pinctrl(const std::vector<std::string>& arguments);

}  // namespace korvane::periph
