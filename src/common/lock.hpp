// A mutex that can be left broken.
//
// When an operation ends in a fatal error while it holds one of our locks, the
// data behind the lock may be half-changed. The holder then marks the lock
// broken (Guard::mark_broken); every later attempt to take it fails with a
// fatal error instead of handing out the damaged data.
#pragma once

#include <atomic>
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

    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        explicit operator bool() const { return owner_ != nullptr; }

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
        Lockable* owner_ = nullptr;
    };

    // Takes the lock, or fails fatally when an earlier holder broke it.
    Result<Guard> lock(const char* what = "lock") {
        mutex_.lock();
        if (broken_.load(std::memory_order_acquire)) {
            mutex_.unlock();
            return Error::fatal(std::string(what) + " is broken: an earlier operation failed while holding it");
        }
        return Guard(this);
    }

    bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace korvane
