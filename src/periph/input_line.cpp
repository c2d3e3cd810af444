/*
 * Moves the input handle between no edge detection, a dispatch thread and synchronous waits. Each
 * wait holds the WaitSignal that was current when it was made, and raising that signal with
 * Rearmed or Closed ends the wait. arm_sync swaps in a fresh signal, so waits made after it are
 * not ended by the old one. Every arming reconfigures the line request and then drains its queue,
 * so no event from before the change is delivered.
 */
#include "periph/input_line.hpp"

#include <string>

namespace korvane::periph {

Result<std::unique_ptr<InputLine>> InputLine::create(std::shared_ptr<LineRequest> request) {
    auto signal = WaitSignal::create();
    if (!signal) return std::move(signal).error();
    return std::unique_ptr<InputLine>(new InputLine(std::move(request), std::move(signal).value()));
}

InputLine::~InputLine() {
    // This is raised first because close() below waits for every thread between enter() and
    // leave(), so running waits must be woken before it.
    shutdown();
    if (watcher_) watcher_->stop_and_quiesce();
    watcher_.reset();
    // The line goes back without the pull the claim switched on. Should that
    // fail, it is released all the same.
    if (request_->settings().bias != Bias::Disabled) (void)request_->disable_bias();
    request_->close();  // waits for the woken waits to leave the line
}

Status InputLine::check_open() const {
    if (shut_down_)
        return Error::runtime("pin " + std::to_string(request_->offset()) + " is being released");
    return {};
}

Status InputLine::arm_async(uint32_t debounce_us, EdgeHandler handler, EdgeThreadHooks hooks) {
    KV_TRY(check_open());
    detach_async();
    // End the synchronous arming: its waits would take events from the dispatch thread.
    signal_->raise(WaitOutcome::Kind::Rearmed);
    sync_sel_.reset();
    KV_TRY(request_->reconfigure(EdgeSel::Both, debounce_us));
    KV_TRY(request_->drain_events());
    auto w = EdgeWatcher::start(request_, std::move(handler), hooks);
    if (!w) return std::move(w).error();
    watcher_ = std::move(w).value();
    return {};
}

std::shared_ptr<EdgeWatcher> InputLine::detach_async() {
    auto w = std::move(watcher_);
    watcher_.reset();
    if (w) w->stop_and_quiesce();
    return w;
}

Status InputLine::arm_sync(EdgeSel sel) {
    KV_TRY(check_open());
    if (watcher_)
        return Error::runtime("pin " + std::to_string(request_->offset()) +
                              " has asynchronous edge detection armed; detach it first");
    if (sync_sel_ == sel) return {};
    // The new signal is made before anything changes, so a failure here leaves the current arming
    // and its waits as they were.
    auto next = WaitSignal::create();
    if (!next) return std::move(next).error();
    signal_->raise(WaitOutcome::Kind::Rearmed);
    signal_ = std::move(next).value();
    // This is cleared before the reconfigure, so a failed reconfigure or drain leaves no selection
    // recorded. A retry with the same selection then arms again instead of returning at the
    // equality check.
    sync_sel_.reset();
    KV_TRY(request_->reconfigure(sel, 0));
    KV_TRY(request_->drain_events());
    sync_sel_ = sel;
    return {};
}

Status InputLine::disarm() {
    KV_TRY(check_open());
    if (watcher_)
        return Error::runtime("pin " + std::to_string(request_->offset()) +
                              " has asynchronous edge detection armed; detach it first");
    if (sync_sel_) {
        signal_->raise(WaitOutcome::Kind::Rearmed);
        sync_sel_.reset();
    }
    // With no edge flags in the settings there is nothing to send to the kernel. After
    // detach_async() the flags for Both are still set, so a disarm then does reconfigure.
    if (!request_->settings().edges) return {};
    return request_->reconfigure(std::nullopt, 0);
}

void InputLine::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    signal_->raise(WaitOutcome::Kind::Closed);
    if (watcher_) watcher_->request_stop();
}

}  // namespace korvane::periph
