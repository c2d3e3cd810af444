// A mutex that can be left broken.
//
// When an operation ends in a fatal error while it holds one of our locks, the
// data behind the lock may be half-changed. The holder then marks the lock
// broken (Guard::mark_broken); every later attempt to take it fails with a
// fatal error instead of handing out the damaged data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace korvane {

template <class T>
class Lockable {
public:
    template <class... A>
    explicit Lockable(A&&... a) : value_(std::forward<A>(a)...) {}

    // Holds the lock, or (when taking it failed) the error.
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), error_(std::move(o.error_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                error_ = std::move(o.error_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool ok() const { return owner_ != nullptr; }
        Error&& error() && { return std::move(*error_); }
        const Error& error() const& { return *error_; }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        void release() {
            if (owner_) {
                owner_->mutex_.unlock();
                owner_ = nullptr;
            }
        }
        // The holder failed fatally; nobody may take this lock again.
        void mark_broken() {
            if (owner_) owner_->broken_.store(true, std::memory_order_release);
        }

    private:
        friend class Lockable;
        explicit Guard(Lockable* o) : owner_(o) {}
        explicit Guard(Error e) : error_(std::make_unique<Error>(std::move(e))) {}
        Lockable* owner_ = nullptr;
        std::unique_ptr<Error> error_;  // only when taking the lock failed
    };

    // Takes the lock, or fails fatally when an earlier holder broke it.
    Guard lock(const char* what = "lock") {
        mutex_.lock();
        if (broken_.load(std::memory_order_acquire)) [[unlikely]]
            return broken_guard(what);
        return Guard(this);
    }

    bool broken() const { return broken_.load(std::memory_order_acquire); }

    // Around fork(), from pthread_atfork handlers: the lock is held across the
    // fork (whatever its holder was doing is finished), then given back in the
    // parent. In the child, where none of the parent's other threads exists,
    // reset_in_child() gives it back unbroken around a new T{}; the old value
    // is left as it is, never destroyed: what it owns is the parent's.
    T& lock_for_fork() {
        mutex_.lock();
        return value_;
    }
    void unlock_after_fork() { mutex_.unlock(); }
    void reset_in_child() {
        new T(std::move(value_));  // left to leak on purpose
        value_ = T{};
        broken_.store(false, std::memory_order_release);
        mutex_.unlock();
    }

private:
    [[gnu::cold, gnu::noinline]] Guard broken_guard(const char* what) {
        mutex_.unlock();
        return Guard(Error::fatal(std::string(what) + " is broken: an earlier operation failed while holding it"));
    }

    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace korvane
