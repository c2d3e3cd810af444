#include "periph/edge_watcher.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "periph/thread_start.hpp"
#include "periph/private_fd.hpp"

namespace korvane::periph {

struct EdgeWatcher::State {
    std::shared_ptr<LineRequest> request;
    EdgeHandler handler;
    EdgeThreadHooks hooks;
    bool started = false;  // hooks.on_start has run (only the thread touches it)
    PrivateFd stop_fd;  // eventfd; written once on stop and never read, so it stays readable
    // The handler runs with the mask of the thread that started the watcher
    // (whatever it starts inherits that); only the poll blocks every signal,
    // so process-directed ones go to the interpreter's threads meanwhile.
    sigset_t handler_mask;
    sigset_t all_blocked;
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> thread_id{};

    std::mutex m;
    std::condition_variable cv;
    bool in_line = false;  // the thread is between enter() and leave() on the line
    bool done = false;     // the thread has ended
    Status result;         // its own error, if it ended with one
    // 1 once `done` is set: a futex word, so that join_for can wait for it in
    // a call that a signal interrupts (a condition variable's wait goes on).
    std::atomic<uint32_t> ended{0};

    Status run();
    void run_guarded();
    Status poll_and_read(EdgeEvent* events, size_t& count, bool& stop);
    void finish(Status s);
    long futex(int op, int val, const timespec* timeout) {
        return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ended), op, val, timeout, nullptr, 0);
    }
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

namespace {

constexpr size_t kBatch = 16;

// Set on every dispatch thread, for its whole life.
thread_local bool t_dispatch_thread = false;

}  // namespace

// The thread's body: run(), with a C++ exception as the thread's error, then
// the end hook and finish(). A forced unwinding passes on without either.
KV_LETS_FORCED_UNWIND_THROUGH void EdgeWatcher::State::run_guarded() {
    Status status;
    try {
        status = run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {  // the thread ends with it as its error
        status = current_exception_error("edge dispatch");
    }
    if (started && hooks.on_end) hooks.on_end();
    finish(std::move(status));
}

// One poll of the line and the stop eventfd, then one non-blocking read.
// `stop` is set when the eventfd woke the thread or the line was closed.
Status EdgeWatcher::State::poll_and_read(EdgeEvent* events, size_t& count, bool& stop) {
    count = 0;
    pollfd fds[2];
    fds[0] = {request->fd(), POLLIN, 0};
    fds[1] = {stop_fd.get(), POLLIN, 0};
    int r = ::ppoll(fds, 2, nullptr, &all_blocked);
    if (r < 0) {
        if (errno == EINTR) return {};
        return os_error("edge dispatch: poll on pin " + std::to_string(request->offset()) + " failed");
    }
    // A stop wins over events queued at the same time.
    if (fds[1].revents != 0 || stopping.load(std::memory_order_acquire)) {
        stop = true;
        return {};
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        return Error::runtime("edge dispatch: the line request of pin " + std::to_string(request->offset()) +
                                  " reported an error (poll events " + std::to_string(fds[0].revents) + ")",
                              request->error_cause());
    if (fds[0].revents & POLLIN) {
        auto n = request->read_events(events, kBatch);
        if (!n) return std::move(n).error();
        count = *n;
    }
    return {};
}

Status EdgeWatcher::State::run() {
    t_dispatch_thread = true;
    thread_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
    pthread_sigmask(SIG_SETMASK, &handler_mask, nullptr);
    started = true;
    if (hooks.on_start) hooks.on_start();
    EdgeEvent events[kBatch];
    Status status;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(m);
            if (stopping.load(std::memory_order_acquire)) break;
            in_line = true;
        }
        size_t count = 0;
        bool stop = false;
        if (request->enter()) {
            try {
                status = poll_and_read(events, count, stop);
            } catch (...) {
                status = current_exception_error("edge dispatch");
            }
            request->leave();
        } else {
            stop = true;  // the line was released
        }
        {
            std::lock_guard<std::mutex> lk(m);
            in_line = false;
        }
        cv.notify_all();
        if (stop || !status) break;
        for (size_t i = 0; i < count; ++i) {
            if (stopping.load(std::memory_order_acquire)) break;
            handler(events[i], stopping);
        }
    }
    return status;
}

void EdgeWatcher::State::finish(Status s) {
    // The handler's captures die here, on this thread, before anyone who
    // joins is released.
    handler = nullptr;
    request.reset();
    {
        std::lock_guard<std::mutex> lk(m);
        result = std::move(s);
        done = true;
    }
    ended.store(1, std::memory_order_release);
    futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    cv.notify_all();
}

Result<std::shared_ptr<EdgeWatcher>> EdgeWatcher::start(std::shared_ptr<LineRequest> request, EdgeHandler handler,
                                                        EdgeThreadHooks hooks) {
    auto st = std::make_shared<State>();
    st->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!st->stop_fd.valid()) return os_error("cannot create the stop eventfd of an edge dispatch thread");
    uint32_t offset = request->offset();
    st->request = std::move(request);
    st->handler = std::move(handler);
    st->hooks = hooks;
    sigfillset(&st->all_blocked);
    // Not noexcept, and the forced unwinding is let through: at interpreter exit a
    // handler inside the interpreter may be ended as the interpreter ends daemon
    // threads (pthread_exit), whose unwinding must pass through every frame up to here.
    auto t = start_thread(
        "kv-edge-" + std::to_string(offset),
        [st] { st->run_guarded(); },
        &st->handler_mask);
    if (!t) return std::move(t).error();
    st->thread_id.store(t->get_id(), std::memory_order_relaxed);
    t->detach();
    return std::shared_ptr<EdgeWatcher>(new EdgeWatcher(std::move(st)));
}

EdgeWatcher::~EdgeWatcher() { request_stop(); }

void EdgeWatcher::request_stop() {
    if (st_->stopping.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    // Cannot fail short of a closed fd: the counter is far from its limit.
    ssize_t n = ::write(st_->stop_fd.get(), &one, sizeof one);
    (void)n;
}

void EdgeWatcher::stop_and_quiesce() {
    request_stop();
    if (on_dispatch_thread()) return;  // it is in a handler, not in the line
    std::unique_lock<std::mutex> lk(st_->m);
    st_->cv.wait(lk, [this] { return !st_->in_line || st_->done; });
}

Status EdgeWatcher::join() {
    request_stop();
    // A dispatch thread never waits for one: two handlers that stop each
    // other's watchers would wait for each other for ever.
    if (on_any_dispatch_thread()) return {};
    std::unique_lock<std::mutex> lk(st_->m);
    st_->cv.wait(lk, [this] { return st_->done; });
    return st_->result;
}

EdgeWatcher::JoinSlice EdgeWatcher::join_for(int slice_ms) {
    request_stop();
    if (on_any_dispatch_thread()) return {true, {}};
    if (st_->ended.load(std::memory_order_acquire) == 0) {
        timespec slice{slice_ms / 1000, (slice_ms % 1000) * 1'000'000L};
        // Returns when woken, at the end of the slice, on a signal (EINTR:
        // the interpreter's handlers are installed without SA_RESTART) or at
        // once when the word is no longer 0 (EAGAIN).
        (void)st_->futex(FUTEX_WAIT_PRIVATE, 0, &slice);
    }
    if (st_->ended.load(std::memory_order_acquire) == 0) return {false, {}};
    std::lock_guard<std::mutex> lk(st_->m);
    return {true, st_->result};
}

bool EdgeWatcher::stopping() const { return st_->stopping.load(std::memory_order_acquire); }

bool EdgeWatcher::finished() const {
    std::lock_guard<std::mutex> lk(st_->m);
    return st_->done;
}

bool EdgeWatcher::on_any_dispatch_thread() { return t_dispatch_thread; }

bool EdgeWatcher::on_dispatch_thread() const {
    return st_->thread_id.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace korvane::periph
