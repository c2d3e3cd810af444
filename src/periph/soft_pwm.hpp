// The software PWM generator: one thread per running output line.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "common/result.hpp"
#include "periph/line_request.hpp"

namespace korvane::periph {

// Shortest period the generator runs. A user-space thread cannot toggle a
// line usefully faster: each edge costs a wake-up (tens of µs of scheduling
// latency on a Pi) plus an ioctl. A shorter period, zero included, runs at
// this one with the same duty fraction.
constexpr int64_t kSoftPwmMinPeriodNs = 100'000;  // 100 µs, 10 kHz
// Longest period, so that deadlines cannot overflow (about 73 years).
constexpr int64_t kSoftPwmMaxPeriodNs = int64_t(1) << 61;

// Timing as asked for: period = 1/frequency s (0 when frequency <= 0 or not
// finite), pulse = period × fraction clamped to 0..1 (NaN counts as 0), both
// cut to whole ns.
struct SoftPwmTiming {
    int64_t period_ns = 0;
    int64_t pulse_ns = 0;
    double fraction = 0;  // clamped to 0..1
};
SoftPwmTiming soft_pwm_timing(double frequency_hz, double duty_fraction);

// What the generator does with a timing.
struct SoftPwmPlan {
    enum class Mode { SteadyLow, SteadyHigh, Toggle };
    Mode mode = Mode::SteadyLow;
    int64_t period_ns = 0;  // the period run (a steady level lasts from period to period too)
    int64_t pulse_ns = 0;   // Toggle only: time high at the start of each period
};
// No pulse -> steady low; pulse >= period -> steady high; a period below
// kSoftPwmMinPeriodNs becomes kSoftPwmMinPeriodNs with pulse = that × fraction.
SoftPwmPlan plan_soft_pwm(const SoftPwmTiming& t);

class SoftPwm {
public:
    // Starts the thread on an output line.
    static Result<std::unique_ptr<SoftPwm>> start(std::shared_ptr<LineRequest> line, SoftPwmTiming timing);
    // Stops and joins the thread (it takes no lock, so this always ends).
    ~SoftPwm();
    SoftPwm(const SoftPwm&) = delete;
    SoftPwm& operator=(const SoftPwm&) = delete;

    // New timing, taken from the next period on; at once when the rest of the
    // current period is longer than the new period.
    void retime(SoftPwmTiming timing);
    // Stops the thread and returns after it has ended, with the error that
    // ended it early, if any. Idempotent.
    Status stop();
    // True while the thread generates (false once a write error ended it).
    bool running() const;

    struct State;  // shared with the thread

private:
    SoftPwm(std::shared_ptr<State> st, std::thread t) : st_(std::move(st)), thread_(std::move(t)) {}
    std::shared_ptr<State> st_;
    std::thread thread_;
};

}  // namespace korvane::periph
