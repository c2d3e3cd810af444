// A claimed GPIO line configured as an input, with its edge detection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "periph/edge_event.hpp"
#include "periph/edge_wait.hpp"
#include "periph/edge_watcher.hpp"
#include "periph/line_request.hpp"

namespace korvane::periph {

// The input handle. Not thread-safe by itself: its owner serialises the calls
// (the managers' handle lock). What runs beside them - the dispatch thread and
// EdgeWait::wait() - only shares the line request and the wait signals.
//
// Edge detection has three states: none, asynchronous (a dispatch thread,
// arm_async) and synchronous (edges queue in the kernel for EdgeWait, arm_sync).
class InputLine {
public:
    // Takes a request made as an input (GpioChip::request_input does this).
    static Result<std::unique_ptr<InputLine>> create(std::shared_ptr<LineRequest> request);
    // shutdown(), stops and quiesces any attached watcher (without joining it),
    // switches off the pull the claim set and gives the line back to the kernel.
    ~InputLine();
    InputLine(const InputLine&) = delete;
    InputLine& operator=(const InputLine&) = delete;

    uint32_t offset() const { return request_->offset(); }
    Bias bias() const { return request_->settings().bias; }
    const std::shared_ptr<LineRequest>& request() const { return request_; }

    // Physical level.
    Result<bool> read_level() const { return request_->get_level(); }

    // Asynchronous edge detection on both edges. First detaches any earlier
    // watcher (stop signalled, not joined: detach_async() and join it first to
    // be sure its handler is not running) and ends any synchronous arming
    // (running waits end with Rearmed). Then sets both edge flags and the
    // debounce period (µs, 0 = none), discards events queued before, and starts
    // one dispatch thread calling `handler` per event (and `hooks` around them).
    Status arm_async(uint32_t debounce_us, EdgeHandler handler, EdgeThreadHooks hooks = {});

    // Takes the dispatch thread out of the line: stops it and waits until it no
    // longer reads the line (never for its handler), and returns it so the
    // caller can join() it after releasing its own locks. Null when none runs.
    // The kernel keeps the edge flags until the next arming.
    std::shared_ptr<EdgeWatcher> detach_async();
    bool async_armed() const { return watcher_ != nullptr; }

    // Ends edge detection of either kind: a synchronous arming ends (running
    // waits end with Rearmed) and the line becomes the plain input it was
    // claimed as again, with no edge flags and no debounce (the kernel
    // debounces value reads too) and the same bias. Reconfigured through the
    // request, so the line stays claimed. Error when a watcher is attached:
    // detach_async() it first.
    Status disarm();

    // Synchronous edge detection. The same selection already armed stays as
    // it is, with any edges the kernel has queued; another one is armed anew
    // (no debounce, queue emptied; running waits end with Rearmed). Error when
    // a watcher is attached: detach_async() (and join) it first.
    Status arm_sync(EdgeSel sel);
    std::optional<EdgeSel> sync_armed() const { return sync_sel_; }

    // A wait on the current arming, to run outside every lock.
    EdgeWait edge_wait() const { return EdgeWait(request_, signal_); }

    // The line is about to be released: every wait, running or later, ends
    // with Closed; the watcher, if any, is asked to stop (signal only); later
    // armings fail. Idempotent.
    void shutdown();
    bool is_shut_down() const { return shut_down_; }

private:
    InputLine(std::shared_ptr<LineRequest> request, std::shared_ptr<WaitSignal> signal)
        : request_(std::move(request)), signal_(std::move(signal)) {}
    Status check_open() const;

    std::shared_ptr<LineRequest> request_;
    // Signal of the current arming. While async detection is armed it is
    // raised (Rearmed), so no wait competes with the dispatch thread.
    std::shared_ptr<WaitSignal> signal_;
    std::shared_ptr<EdgeWatcher> watcher_;
    std::optional<EdgeSel> sync_sel_;
    bool shut_down_ = false;
};

}  // namespace korvane::periph
