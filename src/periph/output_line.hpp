// A claimed GPIO line configured as an output, with its software PWM.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "periph/line_request.hpp"
#include "periph/soft_pwm.hpp"

namespace korvane::periph {

// The output handle. Not thread-safe by itself: its owner serialises the
// calls (the managers' handle lock); the generator thread runs beside them
// and takes no lock of anyone.
class OutputLine {
public:
    // Takes a request made as an output (GpioChip::request_output does this).
    explicit OutputLine(std::shared_ptr<LineRequest> request) : request_(std::move(request)) {}
    // Stops the generator (waiting for its thread), makes the line an input
    // and gives it back to the kernel.
    ~OutputLine();
    OutputLine(const OutputLine&) = delete;
    OutputLine& operator=(const OutputLine&) = delete;

    uint32_t offset() const { return request_->offset(); }
    const std::shared_ptr<LineRequest>& request() const { return request_; }

    // Drives the line physically high or low at once. While the generator
    // runs, it will overwrite this at its next edge.
    Status write(bool high) { return request_->set_level(high); }
    // The level the line is driven to.
    Result<bool> read_level() const { return request_->get_level(); }

    // Starts the generator, or re-times the running one from its next period
    // on (no restart). Timing: see soft_pwm_timing() and plan_soft_pwm().
    Status set_soft_pwm(double frequency_hz, double duty_fraction);
    // Stops the generator and returns once its thread has ended; at once when
    // none runs. The line keeps the level it had at that moment: write() the
    // resting level afterwards. Returns the write error that ended the
    // generator early, if one did.
    Status stop_soft_pwm();
    bool soft_pwm_running() const { return pwm_ && pwm_->running(); }

private:
    std::shared_ptr<LineRequest> request_;
    std::unique_ptr<SoftPwm> pwm_;
    Status pending_error_;  // of a generator that ended early and was replaced
};

}  // namespace korvane::periph
