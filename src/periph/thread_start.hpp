// Starting the layer's own threads (edge dispatch, software PWM).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.hpp"

// On a function with `catch (abi::__forced_unwind&) { throw; }`, the clause
// that lets a forced unwinding (pthread_exit) pass on through a catch-all. That
// unwinding carries no C++ object: the reference the clause binds is null by
// the ABI's design, which the undefined-behaviour sanitizer would report
// (GCC cannot leave out that one check alone; the functions are small wrappers).
#define KV_LETS_FORCED_UNWIND_THROUGH __attribute__((no_sanitize_undefined))

namespace korvane::periph {

// Runs `fn` on a new std::thread that has every signal blocked, so that
// process-directed signals (Ctrl-C) are delivered to the interpreter's threads
// and never interrupt ours. `name` (at most 15 characters) shows in ps/top.
// When `creator_mask` is given, it receives the calling thread's mask: a thread
// that runs the caller's code sets it for that code.
//
// std::thread reports a failure to create the thread by throwing; that is the
// one throw site of the layer and is turned into an error value here.
// In a catch block of a thread body: the exception being handled as the
// thread's error. Never throws (with no memory left the text stays empty).
inline Error current_exception_error(const char* where) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return Error::runtime(std::string(where) + ": out of memory", ENOMEM);
        } catch (const std::exception& e) {
            return Error::runtime(std::string(where) + ": unexpected C++ exception: " + e.what());
        } catch (...) {
            return Error::runtime(std::string(where) + ": unexpected C++ exception");
        }
    } catch (...) {
        return Error{};
    }
}

template <class F>
Result<std::thread> start_thread(const std::string& name, F&& fn, sigset_t* creator_mask = nullptr) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (creator_mask) *creator_mask = old;
    std::thread t;
    int err = 0;
    try {
        t = std::thread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        err = e.code().value();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0 || !t.joinable())
        return os_error("cannot start thread " + name, err ? err : EAGAIN);
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    return t;
}

}  // namespace korvane::periph
