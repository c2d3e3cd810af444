// Releasing the interpreter lock around blocking work, and what a thread may
// still do once it cannot get that lock back.
//
// When the interpreter finalizes, a thread that asks for the interpreter lock
// again (at the end of a blocking call, or between two bytecodes of a callback)
// does not get it: CPython 3.10-3.13 end the thread right there with
// pthread_exit, whose forced unwinding runs every C++ destructor on the way up,
// without the lock; 3.14 leaves the thread blocked in that request instead.
// Every frame on such a path therefore lets `abi::__forced_unwind` through (no
// `noexcept`, no catch-all that keeps it), calls nothing of the C API while
// unwinding, and leaves alone what needs the lock to be released (Python
// references, a line whose descriptor the lock-free pin path may read): see
// KeptUnderGil.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "periph/thread_start.hpp"
#include "python/ref.hpp"

namespace korvane::py {

namespace detail {
// Set on a thread that the interpreter ends while it asks for the interpreter
// lock back in without_gil (before anything of ours unwinds).
inline thread_local bool t_retaking_lock = false;
// The thread state that without_gil let go of on this thread, while its work runs.
inline thread_local PyThreadState* t_released_state = nullptr;
}  // namespace detail

// True on a thread that does not hold the interpreter lock: above all one that
// the interpreter ends while it asks for the lock back. Reads state only; safe
// during a forced unwinding.
inline bool interpreter_lock_lost() { return detail::t_retaking_lock || !PyGILState_Check(); }

// Runs `work` (which returns a Status or a Result) with the interpreter lock
// released, and returns its result with the lock held again. A C++ exception
// of `work` comes back as its error value, so that nothing leaves here without
// the lock but the forced unwinding of a thread the interpreter ends.
template <class F>
KV_LETS_FORCED_UNWIND_THROUGH std::invoke_result_t<F&> without_gil(const char* what, F&& work) {
    using R = std::invoke_result_t<F&>;
    std::optional<R> result;
    PyThreadState* state = PyEval_SaveThread();
    PyThreadState* outer = std::exchange(detail::t_released_state, state);
    try {
        result.emplace(work());
    } catch (abi::__forced_unwind&) {
        detail::t_retaking_lock = true;  // ended without the lock
        throw;
    } catch (...) {
        result.emplace(periph::current_exception_error(what));
    }
    detail::t_released_state = outer;
    // The flag is set where the thread is ended, on the way out of the
    // request: nothing of ours runs on this thread before that, and the usual
    // return costs no thread-local access.
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        detail::t_retaking_lock = true;
        throw;
    }
    return std::move(*result);
}

// From inside without_gil's work: takes the interpreter lock back for a moment
// to run the program's signal handlers (they run on the main thread only) and
// lets it go again. False when a handler raised; its exception (Ctrl-C's
// KeyboardInterrupt) stays set on this thread, for Error::python(). The lock is
// taken with this thread's own state, never through PyGILState_Ensure: at exit
// that finds the interpreter's thread bookkeeping torn down (and creates a
// thread state for an interpreter that is gone), where this thread state's
// request only ends the thread, as at the end of without_gil.
KV_LETS_FORCED_UNWIND_THROUGH inline bool run_signal_handlers_for_a_moment() {
    PyThreadState* state = detail::t_released_state;
    if (state == nullptr) return true;  // not inside without_gil
    detail::t_released_state = nullptr;
    PyEval_RestoreThread(state);  // (a forced unwind from here is seen by without_gil)
    int raised = PyErr_CheckSignals();
    detail::t_released_state = PyEval_SaveThread();
    return raised == 0;
}

// Owns a value whose release needs the interpreter lock: Python references, or
// a pin record (its line's descriptor may only be closed with the lock held,
// see PinSlots). Destroyed with the lock held, it releases the value as usual;
// on a thread that has lost the lock (the interpreter ending it at exit) the
// value is abandoned: never destroyed, its memory and references kept. (On the
// heap: the paths that use it make a system call or two anyway.)
template <class T>
class KeptUnderGil {
public:
    KeptUnderGil() : value_(new T()) {}
    explicit KeptUnderGil(T v) : value_(new T(std::move(v))) {}
    KeptUnderGil(KeptUnderGil&& o) : value_(new T(std::move(*o.value_))) {}
    KeptUnderGil& operator=(KeptUnderGil&& o) {
        *value_ = std::move(*o.value_);
        return *this;
    }
    KeptUnderGil(const KeptUnderGil&) = delete;
    KeptUnderGil& operator=(const KeptUnderGil&) = delete;
    ~KeptUnderGil() {
        if (!interpreter_lock_lost()) delete value_;
    }

    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_; }
    const T* operator->() const { return value_; }

private:
    T* value_;
};

}  // namespace korvane::py
