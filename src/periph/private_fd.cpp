/*
 * Keeps one mutex-guarded list of descriptors held by PrivateFd objects. reset unlists and closes
 * the old descriptor and lists the new one. The fork handlers hold the lock across fork(), and the
 * child closes every listed descriptor and raises the generation.
 */
#include "periph/private_fd.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvane::periph {

namespace {

struct Listed {
    std::mutex m;
    std::vector<int> fds;
    uint64_t generation = 0;  // goes up in every forked child
};

Listed& listed() {
    static Listed* l = new Listed;  // never destroyed: threads may outlive static destruction
    return *l;
}

}  // namespace

void PrivateFd::reset(int fd) {
    Listed& l = listed();
    std::lock_guard<std::mutex> lk(l.m);
    // A descriptor recorded under an older generation was inherited across a fork and already
    // closed by the child handler, so it is neither unlisted nor closed here.
    if (fd_ >= 0 && generation_ == l.generation) {
        auto it = std::find(l.fds.begin(), l.fds.end(), fd_);
        if (it != l.fds.end()) {
            *it = l.fds.back();
            l.fds.pop_back();
        }
        ::close(fd_);
    }
    fd_ = fd;
    generation_ = l.generation;
    if (fd >= 0) l.fds.push_back(fd);
}

void private_fds_before_fork() noexcept { listed().m.lock(); }

void private_fds_after_fork_in_parent() noexcept { listed().m.unlock(); }

void private_fds_after_fork_in_child() noexcept {
    Listed& l = listed();
    for (int fd : l.fds) ::close(fd);
    l.fds.clear();
    ++l.generation;
    l.m.unlock();
}

}  // namespace korvane::periph
