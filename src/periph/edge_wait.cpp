/*
 * Ends a blocked edge wait from another thread. WaitSignal pairs a non-blocking eventfd with an
 * atomic reason code. EdgeWait::wait enters the line request, polls its descriptor and the eventfd
 * together, and leaves the request through a scope guard on every return. A wait returns an edge,
 * a timeout, an interruption by a signal, the raised reason, or Closed when there is no request or
 * it cannot be entered.
 */
#include "periph/edge_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "periph/clock.hpp"

namespace korvane::periph {

Result<std::shared_ptr<WaitSignal>> WaitSignal::create() {
    auto s = std::make_shared<WaitSignal>();
    s->efd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->efd_.valid()) return os_error("cannot create the eventfd that ends edge waits");
    return s;
}

void WaitSignal::raise(WaitOutcome::Kind reason) {
    int want = int(reason);
    // Closed overrides any earlier reason. Another reason is stored only if none was raised yet:
    // raising a reason and then Closed gives Closed, while raising Closed and then a reason keeps
    // Closed.
    if (reason == WaitOutcome::Kind::Closed) {
        reason_.store(want, std::memory_order_release);
    } else {
        int none = -1;
        reason_.compare_exchange_strong(none, want, std::memory_order_acq_rel);
    }
    uint64_t one = 1;
    // The eventfd counter is never drained here, so after one raise every later poll returns at
    // once and the top of the loop reports the reason.
    ssize_t n = ::write(efd_.get(), &one, sizeof one);
    (void)n;
}

std::optional<WaitOutcome::Kind> WaitSignal::raised() const {
    int r = reason_.load(std::memory_order_acquire);
    if (r < 0) return std::nullopt;
    return WaitOutcome::Kind(r);
}

int64_t deadline_after_ns(int64_t timeout_ns) {
    int64_t now = monotonic_now_ns();
    // A non-positive timeout means the deadline is now. A deadline past the int64 range saturates
    // at its maximum rather than overflowing.
    if (timeout_ns <= 0) return now;
    if (timeout_ns > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
    return now + timeout_ns;
}

Result<WaitOutcome> EdgeWait::wait(std::optional<int64_t> deadline_ns) const {
    WaitOutcome out;
    if (!request_ || !signal_ || !request_->enter()) {
        out.kind = WaitOutcome::Kind::Closed;
        return out;
    }
    struct Leave {
        LineRequest* r;
        ~Leave() { r->leave(); }
    } leave{request_.get()};

    for (;;) {
        if (auto why = signal_->raised()) {
            out.kind = *why;
            return out;
        }
        timespec ts;
        const timespec* timeout = nullptr;
        if (deadline_ns) {
            // A deadline that has already passed clamps to zero in ns_to_timespec, so ppoll
            // returns without blocking.
            ts = ns_to_timespec(*deadline_ns - monotonic_now_ns());
            timeout = &ts;
        }
        pollfd fds[2];
        fds[0] = {request_->fd(), POLLIN, 0};
        fds[1] = {signal_->fd(), POLLIN, 0};
        int r = ::ppoll(fds, 2, timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR) {
                out.kind = WaitOutcome::Kind::Interrupted;
                return out;
            }
            return os_error("waiting for an edge on pin " + std::to_string(request_->offset()) + " failed");
        }
        if (fds[1].revents != 0) continue;  // reported at the top of the loop
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return Error::runtime("waiting for an edge on pin " + std::to_string(request_->offset()) +
                                      ": the line request reported an error (poll events " +
                                      std::to_string(fds[0].revents) + ")",
                                  request_->error_cause());
        if (fds[0].revents & POLLIN) {
            auto n = request_->read_events(&out.event, 1);
            if (!n) return std::move(n).error();
            if (*n == 1) {
                out.kind = WaitOutcome::Kind::Edge;
                return out;
            }
            // The read returned no event, so the loop polls again with the remaining time.
            continue;  // another reader took it
        }
        // Timeout is reported only when ppoll returned 0 and the clock confirms the deadline. An
        // early wake-up recomputes the remaining time and polls again.
        if (r == 0 && deadline_ns && monotonic_now_ns() >= *deadline_ns) {
            out.kind = WaitOutcome::Kind::Timeout;
            return out;
        }
    }
}

}  // namespace korvane::periph
