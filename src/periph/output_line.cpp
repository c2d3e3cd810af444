#include "periph/output_line.hpp"

namespace korvane::periph {

OutputLine::~OutputLine() {
    (void)stop_soft_pwm();
    (void)request_->make_input();  // as a Pi's own GPIO driver does on release
    request_->close();
}

Status OutputLine::set_soft_pwm(double frequency_hz, double duty_fraction) {
    SoftPwmTiming timing = soft_pwm_timing(frequency_hz, duty_fraction);
    if (pwm_ && pwm_->running()) {
        pwm_->retime(timing);
        return {};
    }
    if (pwm_) {  // ended early by a write error: keep that for stop_soft_pwm()
        Status s = pwm_->stop();
        pwm_.reset();
        if (!s && pending_error_) pending_error_ = std::move(s);
    }
    auto p = SoftPwm::start(request_, timing);
    if (!p) return std::move(p).error();
    pwm_ = std::move(p).value();
    return {};
}

Status OutputLine::stop_soft_pwm() {
    Status s = std::move(pending_error_);
    pending_error_ = Status();
    if (pwm_) {
        Status t = pwm_->stop();
        pwm_.reset();
        if (!t && s) s = std::move(t);
    }
    return s;
}

}  // namespace korvane::periph
