// CLOCK_MONOTONIC in nanoseconds: the clock of edge timestamps, wait deadlines
// and software PWM deadlines.
#pragma once

#include <time.h>

#include <cstdint>

namespace korvane::periph {

inline int64_t monotonic_now_ns() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline timespec ns_to_timespec(int64_t ns) noexcept {
    if (ns < 0) ns = 0;
    return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

}  // namespace korvane::periph
