// Descriptors that belong to this process alone.
//
// A line request keeps its line claimed for as long as any process has it
// open, and an eventfd wakes whoever polls it in any process: a forked child
// must keep neither of its parent's. While open, these descriptors are listed
// here; a forked child closes every listed one at once and forgets them. The
// objects that own them in the child's copy of memory never close them again
// (a number the child reuses is not theirs any more).
#pragma once

#include <cstdint>
#include <utility>

#include "periph/unique_fd.hpp"

namespace korvane::periph {

class PrivateFd {
public:
    PrivateFd() = default;
    explicit PrivateFd(int fd) { reset(fd); }
    explicit PrivateFd(UniqueFd fd) { reset(fd.release()); }
    PrivateFd(PrivateFd&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), generation_(o.generation_) {}
    PrivateFd& operator=(PrivateFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            generation_ = o.generation_;
        }
        return *this;
    }
    PrivateFd(const PrivateFd&) = delete;
    PrivateFd& operator=(const PrivateFd&) = delete;
    ~PrivateFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes the one held (unless a fork made it the parent's) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
    uint64_t generation_ = 0;  // of the process that opened it
};

// Around fork(), from one pthread_atfork handler set (the caller orders these
// with its own locks): the list's lock is held across the fork; the child
// closes every listed descriptor and starts with an empty list.
void private_fds_before_fork() noexcept;
void private_fds_after_fork_in_parent() noexcept;
void private_fds_after_fork_in_child() noexcept;

}  // namespace korvane::periph
