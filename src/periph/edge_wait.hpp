// Waiting for an edge in the caller's own thread (synchronous edge detection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "periph/edge_event.hpp"
#include "periph/line_request.hpp"
#include "periph/private_fd.hpp"

namespace korvane::periph {

struct WaitOutcome {
    enum class Kind {
        Edge,         // `event` holds the edge
        Timeout,      // the deadline passed
        Interrupted,  // a signal arrived (poll gave EINTR): check for Ctrl-C, then wait again with the same deadline
        Closed,       // the line is being released (InputLine::shutdown)
        Rearmed,      // the line's edge detection was changed by another arming; this wait no longer stands
    };
    Kind kind = Kind::Timeout;
    EdgeEvent event;
};

// Wakes the waiters of one arming of a line. Raised once, with the reason the
// waits end with; Closed overrides Rearmed.
class WaitSignal {
public:
    static Result<std::shared_ptr<WaitSignal>> create();
    void raise(WaitOutcome::Kind reason);
    // The reason, or nothing while not raised.
    std::optional<WaitOutcome::Kind> raised() const;
    int fd() const { return efd_.get(); }

private:
    PrivateFd efd_;  // eventfd, written on raise and never read: it stays readable
    std::atomic<int> reason_{-1};
};

// A wait on one line, taken from InputLine::edge_wait() under the handle's
// lock and run after every lock is released (and the interpreter lock too).
// It is safe to run concurrently with anything else done to the line, and
// several waits may run at once. Copyable; an empty EdgeWait reports Closed.
class EdgeWait {
public:
    EdgeWait() = default;
    EdgeWait(std::shared_ptr<LineRequest> request, std::shared_ptr<WaitSignal> signal)
        : request_(std::move(request)), signal_(std::move(signal)) {}

    // Waits until an edge is queued on the line (it is taken from the queue
    // and returned: one event per call), or `deadline_ns` (CLOCK_MONOTONIC,
    // absolute; nullopt = no limit) has passed, or a signal interrupts, or the
    // line is closed or re-armed. An edge already queued ends the wait at once;
    // a deadline already passed returns Timeout at once unless an edge is queued.
    Result<WaitOutcome> wait(std::optional<int64_t> deadline_ns) const;

private:
    std::shared_ptr<LineRequest> request_;
    std::shared_ptr<WaitSignal> signal_;
};

// The absolute CLOCK_MONOTONIC deadline `timeout_ns` from now (saturating).
int64_t deadline_after_ns(int64_t timeout_ns);

}  // namespace korvane::periph
