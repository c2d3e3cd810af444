// The dispatch thread of asynchronous edge detection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "periph/edge_event.hpp"
#include "periph/line_request.hpp"

namespace korvane::periph {

// Called on the dispatch thread once per kernel edge event, in kernel order.
// `stopping` turns true when the watcher is asked to stop; a handler that
// works through several records may check it between them. The handler must
// not throw. It is destroyed on the dispatch thread when the thread ends.
using EdgeHandler = std::function<void(const EdgeEvent& event, const std::atomic<bool>& stopping)>;

// Calls made on the dispatch thread itself around its handler calls, for a
// caller that keeps per-thread state there: `on_start` once before the thread
// first polls, `on_end` once when it ends (stopped, the line gone, an error),
// after its last handler call and before join() returns. A thread that is
// unwound from inside a handler (pthread_exit) ends without `on_end`. Either
// may be null; neither may throw.
struct EdgeThreadHooks {
    void (*on_start)() = nullptr;
    void (*on_end)() = nullptr;
};

// One thread that polls a line request together with an eventfd used only to
// stop it, reads the queued events and hands them to the handler. The
// thread's state lives in a shared_ptr of its own, so it outlives whoever
// drops the watcher; the thread is detached at start, so a watcher that is
// never joined costs nothing at process exit and cannot end it.
class EdgeWatcher {
public:
    // Starts the thread on a line whose edge detection is already configured.
    static Result<std::shared_ptr<EdgeWatcher>> start(std::shared_ptr<LineRequest> request, EdgeHandler handler,
                                                      EdgeThreadHooks hooks = {});

    // Asks the thread to stop; does not wait. After this no handler call
    // begins (one that already runs finishes).
    ~EdgeWatcher();
    EdgeWatcher(const EdgeWatcher&) = delete;
    EdgeWatcher& operator=(const EdgeWatcher&) = delete;

    // Sets the stop flag and wakes the thread. Never waits. Idempotent.
    void request_stop();
    // request_stop(), then waits until the thread no longer polls or reads the
    // line. That wait is bounded by one wake-up of poll: it never waits for a
    // handler, so it is safe under any lock and on the dispatch thread itself.
    void stop_and_quiesce();
    // Stops the thread (request_stop) and waits until it has ended; then
    // returns the error it ended with, if any. May be called from several
    // threads, any number of times. On a dispatch thread (its own, a handler
    // removing its own watcher, or another watcher's) it only requests the stop
    // and returns at once: the thread ends when its handler returns, and what
    // it still uses (its line request, its eventfd) lives until then.
    Status join();
    // join(), in slices: waits at most `slice_ms` milliseconds, and less when
    // a signal handler runs on the calling thread meanwhile. `ended` false:
    // the thread, told to stop, still runs (in a handler); the caller may
    // look at its signals and call again, or leave it to end on its own.
    struct JoinSlice {
        bool ended = false;
        Status status;  // the thread's error, when it has ended
    };
    JoinSlice join_for(int slice_ms);

    bool stopping() const;
    // True once the thread has ended.
    bool finished() const;
    // True when called on this watcher's dispatch thread.
    bool on_dispatch_thread() const;
    // True when called on the dispatch thread of any watcher.
    static bool on_any_dispatch_thread();

    struct State;  // shared with the thread

private:
    explicit EdgeWatcher(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace korvane::periph
