#include "periph/soft_pwm.hpp"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>

#include "periph/clock.hpp"
#include "periph/thread_start.hpp"

namespace korvane::periph {

// How the generator waits. It needs an absolute deadline on CLOCK_MONOTONIC
// (so that errors do not add up from period to period) that a stop or a new
// timing can cut short at once. clock_nanosleep(TIMER_ABSTIME) has the first
// but only a signal interrupts it. FUTEX_WAIT_BITSET has both: without
// FUTEX_CLOCK_REALTIME its timeout is an absolute CLOCK_MONOTONIC time, served
// by the same hrtimer as clock_nanosleep, and it returns as soon as another
// thread changes the futex word and calls FUTEX_WAKE. One syscall per wait, no
// fd, no lock. The word is `ctl`, bumped on every stop and every re-timing.
//
// A new timing wakes the thread only when it must act before the deadline it
// sleeps to: when it waits without one (a steady 0 % or 100 %), or when the
// rest of the current period is longer than the new period. Otherwise the
// thread finds the new word when its period ends, as it would after a wake,
// and the caller is spared the FUTEX_WAKE and the switch to the thread and
// back (on a one-core Pi the woken thread usually runs before the caller
// goes on). `period_end` is what the thread publishes for that choice; it and
// `ctl` are written and then read on opposite sides (the thread: period_end,
// then ctl; the caller: ctl, then period_end), all sequentially consistent,
// so a caller that reads a stale period_end is always matched by a thread
// that sees the new ctl before it sleeps, and judges the change itself.
struct SoftPwm::State {
    std::shared_ptr<LineRequest> line;
    std::atomic<uint32_t> ctl{0};
    // CLOCK_MONOTONIC end of the period being generated; kSteady while the
    // thread waits without a deadline (or has not started its first period).
    static constexpr int64_t kSteady = -1;
    std::atomic<int64_t> period_end{kSteady};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};

    std::mutex m;           // guards the two below
    SoftPwmTiming timing;   // latest timing asked for
    Status error;           // the write error that ended the thread

    enum class Wake { Deadline, Stop, Retime };

    void run();
    Wake sleep_until(int64_t deadline_ns, int64_t period_end_ns, uint32_t seen);
    void wait_for_change(uint32_t seen);
    void poke();
    void publish_period_end(int64_t end_ns) { period_end.store(end_ns, std::memory_order_seq_cst); }
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

namespace {

uint32_t* futex_word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// 0 when woken or the word differs from `expected`, else -1 with errno
// (ETIMEDOUT once the deadline has passed).
long futex_wait_until(std::atomic<uint32_t>& word, uint32_t expected, const timespec* abs_deadline) {
    return ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, abs_deadline,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

SoftPwmTiming soft_pwm_timing(double frequency_hz, double duty_fraction) {
    SoftPwmTiming t;
    double f = duty_fraction;
    if (!(f > 0)) f = 0;  // also NaN
    if (f > 1) f = 1;
    t.fraction = f;
    if (!(frequency_hz > 0) || !std::isfinite(frequency_hz)) return t;
    double period = 1e9 / frequency_hz;
    if (period >= double(kSoftPwmMaxPeriodNs))
        t.period_ns = kSoftPwmMaxPeriodNs;
    else
        t.period_ns = int64_t(period);  // cut to whole ns
    double pulse = double(t.period_ns) * f;
    t.pulse_ns = int64_t(pulse);
    if (t.pulse_ns > t.period_ns) t.pulse_ns = t.period_ns;
    return t;
}

SoftPwmPlan plan_soft_pwm(const SoftPwmTiming& t) {
    SoftPwmPlan p;
    int64_t period = t.period_ns;
    int64_t pulse = t.pulse_ns;
    if (period < kSoftPwmMinPeriodNs) {
        period = kSoftPwmMinPeriodNs;
        pulse = int64_t(double(period) * t.fraction);
    }
    p.period_ns = period;
    if (pulse <= 0) {
        p.mode = SoftPwmPlan::Mode::SteadyLow;
    } else if (pulse >= period) {
        p.mode = SoftPwmPlan::Mode::SteadyHigh;
    } else {
        p.mode = SoftPwmPlan::Mode::Toggle;
        p.pulse_ns = pulse;
    }
    return p;
}

void SoftPwm::State::poke() {
    ctl.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(ctl);
}

// Sleeps to an absolute CLOCK_MONOTONIC time. A stop cuts the sleep short
// (Stop). A new timing (`ctl` moved away from `seen`, the value the current
// plan was taken at) normally applies from the next period on; but when what
// is left of the current period (up to `period_end_ns`) is longer than the new
// period, it starts at once (Retime): a mistyped period of years must not
// outlast its correction.
SoftPwm::State::Wake SoftPwm::State::sleep_until(int64_t deadline_ns, int64_t period_end_ns, uint32_t seen) {
    const timespec ts = ns_to_timespec(deadline_ns);
    for (;;) {
        uint32_t c = ctl.load(std::memory_order_seq_cst);
        if (stop.load(std::memory_order_acquire)) return Wake::Stop;
        if (c != seen) {
            seen = c;
            int64_t next_period;
            {
                std::lock_guard<std::mutex> lk(m);
                next_period = plan_soft_pwm(timing).period_ns;
            }
            if (period_end_ns - monotonic_now_ns() > next_period) return Wake::Retime;
        }
        if (futex_wait_until(ctl, c, &ts) == 0) continue;
        switch (errno) {
            case ETIMEDOUT: return stop.load(std::memory_order_acquire) ? Wake::Stop : Wake::Deadline;
            case EAGAIN:
            case EINTR: continue;
            default:
                // Not expected on Linux; an uninterruptible absolute sleep still keeps the timing.
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                return stop.load(std::memory_order_acquire) ? Wake::Stop : Wake::Deadline;
        }
    }
}

// Blocks, without a timeout, until `ctl` moves away from `seen`.
void SoftPwm::State::wait_for_change(uint32_t seen) {
    while (ctl.load(std::memory_order_seq_cst) == seen) {
        if (futex_wait_until(ctl, seen, nullptr) != 0 && errno != EAGAIN && errno != EINTR) {
            // Not expected on Linux: poll the word rather than spin.
            timespec ms{0, 1'000'000};
            ::nanosleep(&ms, nullptr);
        }
    }
}

void SoftPwm::State::run() {
    // The default timer slack (50 µs) would be added to every deadline.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int level = -1;  // last level written, -1 before the first write
    auto drive = [&](bool high) {
        if (level == int(high)) return true;
        Status s = line->set_level(high);
        if (!s) {
            std::lock_guard<std::mutex> lk(m);
            error = std::move(s);
            return false;
        }
        level = int(high);
        return true;
    };

    uint32_t seen = ctl.load(std::memory_order_acquire);
    SoftPwmPlan plan;
    {
        std::lock_guard<std::mutex> lk(m);
        plan = plan_soft_pwm(timing);
    }
    int64_t start = monotonic_now_ns();
    for (;;) {
        if (stop.load(std::memory_order_acquire)) break;
        uint32_t c = ctl.load(std::memory_order_acquire);
        if (c != seen) {  // a new timing, taken at the start of a period
            seen = c;
            std::lock_guard<std::mutex> lk(m);
            plan = plan_soft_pwm(timing);
        }
        if (plan.mode != SoftPwmPlan::Mode::Toggle) {
            // 0 % and 100 %: one write, then sleep until told otherwise.
            publish_period_end(kSteady);
            if (!drive(plan.mode == SoftPwmPlan::Mode::SteadyHigh)) break;
            wait_for_change(seen);
            start = monotonic_now_ns();  // a toggling timing starts its first period now
            continue;
        }
        const int64_t end = start + plan.period_ns;
        publish_period_end(end);
        if (!drive(true)) break;
        Wake w = sleep_until(start + plan.pulse_ns, end, seen);
        if (w == Wake::Deadline) {
            if (!drive(false)) break;
            w = sleep_until(end, end, seen);
        }
        if (w == Wake::Stop) break;
        if (w == Wake::Retime) {  // the new timing's first period starts now
            start = monotonic_now_ns();
            continue;
        }
        start = end;
        int64_t now = monotonic_now_ns();
        if (now - start > plan.period_ns) start = now;  // more than a period behind: re-anchor, do not catch up
    }
    ended.store(true, std::memory_order_release);
}

Result<std::unique_ptr<SoftPwm>> SoftPwm::start(std::shared_ptr<LineRequest> line, SoftPwmTiming timing) {
    auto st = std::make_shared<State>();
    uint32_t offset = line->offset();
    st->line = std::move(line);
    st->timing = timing;
    auto t = start_thread("kv-pwm-" + std::to_string(offset), [st]() noexcept {
        try {
            st->run();
        } catch (...) {  // ends the generator like a write error
            Error e = current_exception_error("software PWM");
            std::lock_guard<std::mutex> lk(st->m);
            st->error = std::move(e);
            st->ended.store(true, std::memory_order_release);
        }
    });
    if (!t) return std::move(t).error();
    return std::unique_ptr<SoftPwm>(new SoftPwm(std::move(st), std::move(t).value()));
}

SoftPwm::~SoftPwm() { (void)stop(); }

void SoftPwm::retime(SoftPwmTiming timing) {
    {
        std::lock_guard<std::mutex> lk(st_->m);
        st_->timing = timing;
    }
    st_->ctl.fetch_add(1, std::memory_order_seq_cst);
    int64_t end = st_->period_end.load(std::memory_order_seq_cst);
    // Taken at the end of the current period, unless that is too far away.
    if (end != State::kSteady && end - monotonic_now_ns() <= plan_soft_pwm(timing).period_ns) return;
    futex_wake_all(st_->ctl);
}

Status SoftPwm::stop() {
    if (thread_.joinable()) {
        st_->stop.store(true, std::memory_order_release);
        st_->poke();
        thread_.join();
    }
    std::lock_guard<std::mutex> lk(st_->m);
    Status s = std::move(st_->error);
    st_->error = Status();
    return s;
}

bool SoftPwm::running() const { return thread_.joinable() && !st_->ended.load(std::memory_order_acquire); }

}  // namespace korvane::periph
