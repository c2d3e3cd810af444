// One kernel line request (GPIO character device v2 uAPI) holding one line.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "periph/edge_event.hpp"
#include "periph/private_fd.hpp"
#include "periph/unique_fd.hpp"

namespace korvane::periph {

enum class Bias { Disabled, PullUp, PullDown };

// The configuration of a requested line.
struct LineSettings {
    bool output = false;
    bool output_high = false;          // outputs: the level requested with the line
    Bias bias = Bias::Disabled;        // inputs
    std::optional<EdgeSel> edges;      // inputs: edge detection, none when empty
    uint32_t debounce_us = 0;          // inputs with edges; 0 = none
};

// Owns the request fd (set O_NONBLOCK). Shared through shared_ptr by the line
// handle, its dispatch thread and edge waiters; the line itself is given back
// to the kernel by close(), not by the last reference going away, so that a
// release never depends on when another thread drops its reference.
class LineRequest {
public:
    LineRequest(UniqueFd fd, uint32_t offset, std::string chip_path, LineSettings settings);
    ~LineRequest();
    LineRequest(const LineRequest&) = delete;
    LineRequest& operator=(const LineRequest&) = delete;

    uint32_t offset() const { return offset_; }
    const std::string& chip_path() const { return chip_path_; }
    // The request fd, -1 after close().
    int fd() const { return fd_.load(std::memory_order_relaxed); }
    // Current configuration. Callers serialise reconfigure() with this.
    const LineSettings& settings() const { return settings_; }

    // Physical level: one GPIO_V2_LINE_GET_VALUES_IOCTL, no allocation, no lock.
    Result<bool> get_level() const;
    // After poll reported an error on the request: ENODEV when the line's chip
    // has gone (its device was removed), else 0.
    int error_cause() const {
        auto level = get_level();
        return !level.ok() && level.error().os_error == ENODEV ? ENODEV : 0;
    }
    // Drives an output: one GPIO_V2_LINE_SET_VALUES_IOCTL, no allocation, no lock.
    Status set_level(bool high) const;

    // The same two ioctls on a request descriptor taken from elsewhere (the
    // caller answers for it being open): false / -1 with errno on failure.
    static bool write_level(int fd, bool high) noexcept;
    static int read_level(int fd) noexcept;  // 0 or 1

    // Input lines: keeps the claim, the direction and the bias, sets the edge
    // detection (none when `edges` is empty) and the debounce period in µs.
    Status reconfigure(std::optional<EdgeSel> edges, uint32_t debounce_us);

    // Input lines, before their release: switches the pull resistor off, and
    // edge detection with it. The kernel's release clears only its own flags;
    // on the Pi's pin controllers the pad keeps its pull otherwise.
    Status disable_bias();

    // Output lines, before their release: makes the line an input (bias as
    // the hardware has it). Some GPIO drivers do this themselves when a line
    // is freed (the Pi's), others leave it driving (gpio-sim); this makes
    // every one behave like the Pi.
    Status make_input();

    // Reads up to `max` queued edge events without blocking; 0 when none is queued.
    Result<size_t> read_events(EdgeEvent* out, size_t max) const;
    // Discards every queued edge event.
    Status drain_events() const;

    // Threads that block on the fd (poll) outside the handle's lock register
    // here: enter() returns false once the line is closed; every enter() that
    // returned true is matched by a leave().
    bool enter();
    void leave();
    // Gives the line back to the kernel (which makes it an input again): waits
    // until no thread is between enter() and leave() (wake them first: that
    // wait is not bounded otherwise), then closes the fd. Idempotent.
    void close();
    bool closed() const;

private:
    Error io_error(const char* what, int err) const;

    std::atomic<int> fd_;
    PrivateFd owner_;
    uint32_t offset_;
    std::string chip_path_;
    LineSettings settings_;

    mutable std::mutex users_m_;
    std::condition_variable users_cv_;
    int users_ = 0;
    bool closed_ = false;
};

}  // namespace korvane::periph
