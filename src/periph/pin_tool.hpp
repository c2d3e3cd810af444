// Runs the pin-function tool that the module carries (tools/pinfunc) from an
// in-memory file: no installed copy, no writable directory, no PATH lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvane::periph {

// The tool's executable image, as built with the module.
std::span<const unsigned char> pin_tool_image();

// Runs `image` once with `arguments` (argument 0 is the in-memory file's
// /proc/self/fd path, as text: the file is executed through its descriptor, so
// no /proc is needed) and waits for it. Success when it exits with status 0;
// otherwise a runtime error ("pinctrl exited with status: ..." carries the raw
// wait status, then ": " and the first line the tool wrote to its standard error,
// if any). The child shares our standard input, output and environment; its
// standard error is a pipe that we pass on to ours. It inherits no other
// descriptor, and every descriptor made here is closed again. The wait sees only
// this child, whatever the program's SIGCHLD disposition and whoever else waits
// for children.
//
// The wait is bounded: a tool that has not ended after `limit_ns` (it writes two
// registers, in milliseconds) is killed with its starter, both are gone when this
// returns, and the error says that it did not finish. Between waits (at least
// every kSliceNs, and at once when a signal interrupts the wait)
// `between_waits`, if given, is called with nothing of the run held; an error
// it returns ends the run the same way and is returned as it stands.
struct ToolWait {
    static constexpr int64_t kSliceNs = 50'000'000;
    int64_t limit_ns = 5'000'000'000;
    std::function<Status()> between_waits;
};
Status run_tool_image(std::span<const unsigned char> image, const std::vector<std::string>& arguments,
                      const ToolWait& wait = {});

// The carried tool with `arguments`, e.g. {"set", "18", "a3", "pd"}.
Status execute_pinctrl(const std::vector<std::string>& arguments, const ToolWait& wait = {});

}  // namespace korvane::periph
