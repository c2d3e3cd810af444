// Whether this process runs Python code without the global interpreter lock.
//
// The pin methods that take none of our locks, and the Python references our
// threads hold, are safe because the interpreter lock orders them. A
// free-threaded build (3.13t on) starts with the lock off and turns it on for
// good when it imports a module that does not say it can do without, as this
// one does not; unless it is forced off (-X gil=0, or PYTHON_GIL=0 where the
// environment is read): then it stays off and the import is refused.
// No Python in here, so that the decision can be checked on its own.
#pragma once

#include <optional>
#include <string_view>

namespace korvane {

struct GilSettings {
    bool free_threaded_build = false;  // Py_GIL_DISABLED
    bool enabled_now = true;           // sys._is_gil_enabled()
    std::optional<std::string_view> xoption;  // -X gil=VALUE
    std::optional<std::string_view> env;      // PYTHON_GIL, when the environment is read
};

// True when the lock will still be off once this module is imported.
inline bool gil_stays_off(const GilSettings& s) {
    if (!s.free_threaded_build || s.enabled_now) return false;
    // -X gil wins over PYTHON_GIL; "0" forces the lock off, "1" on, and the
    // default turns it on at this import.
    if (s.xoption) return *s.xoption == "0";
    return s.env && *s.env == "0";
}

}  // namespace korvane
