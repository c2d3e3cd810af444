/*
 * Implements the request's ioctls on the descriptor mirrored in fd_: level reads and writes,
 * whole-configuration changes built by fill_line_config, and non-blocking reads of queued edge
 * events. Each configuration change edits a copy of settings_ and stores it only after the ioctl
 * succeeds, so settings_ follows what the kernel accepted. close() marks the request closed under
 * users_m_, waits for the user count to reach zero, and only then sets fd_ to -1 and closes the
 * descriptor.
 */
#include "periph/line_request.hpp"

#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "periph/line_config.hpp"

namespace korvane::periph {

// fd_ is declared before owner_, so it is initialised first and reads the descriptor before owner_
// takes it over.
LineRequest::LineRequest(UniqueFd fd, uint32_t offset, std::string chip_path, LineSettings settings)
    : fd_(fd.get()),
      owner_(std::move(fd)),
      offset_(offset),
      chip_path_(std::move(chip_path)),
      settings_(settings) {}

LineRequest::~LineRequest() { close(); }

// Kept out of line: the hot paths only pay for a call when the ioctl failed.
[[gnu::noinline, gnu::cold]] Error LineRequest::io_error(const char* what, int err) const {
    // After close() the loaded descriptor is -1, so the ioctl failed with EBADF. That case is
    // reported as a released line instead of as an OS error.
    if (fd_.load(std::memory_order_relaxed) < 0)
        return Error::runtime("cannot " + std::string(what) + " pin " + std::to_string(offset_) +
                              ": the line has been released", EBADF);
    return os_error("cannot " + std::string(what) + " pin " + std::to_string(offset_), err);
}

bool LineRequest::write_level(int fd, bool high) noexcept {
    gpio_v2_line_values v;
    v.bits = high ? 1 : 0;
    v.mask = 1;
    return ::ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) == 0;
}

int LineRequest::read_level(int fd) noexcept {
    gpio_v2_line_values v;
    v.bits = 0;
    v.mask = 1;
    if (::ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0) return -1;
    return (v.bits & 1) != 0;
}

Result<bool> LineRequest::get_level() const {
    int level = read_level(fd_.load(std::memory_order_relaxed));
    if (level < 0) return io_error("read", errno);
    return level != 0;
}

Status LineRequest::set_level(bool high) const {
    if (!write_level(fd_.load(std::memory_order_relaxed), high)) return io_error("write", errno);
    return {};
}

Status LineRequest::reconfigure(std::optional<EdgeSel> edges, uint32_t debounce_us) {
    if (settings_.output)
        return Error::runtime("cannot set edge detection on pin " + std::to_string(offset_) + ": it is an output");
    LineSettings next = settings_;
    next.edges = edges;
    // Without edges the debounce is dropped: reconfigure(std::nullopt, 500) stores 0. This matches
    // fill_line_config, which sends the debounce attribute only with edges and a period above 0.
    next.debounce_us = edges ? debounce_us : 0;
    gpio_v2_line_config cfg;
    fill_line_config(next, cfg);
    if (::ioctl(fd_.load(std::memory_order_relaxed), GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg) < 0)
        return io_error("configure edge detection on", errno);
    settings_ = next;
    return {};
}

Status LineRequest::disable_bias() {
    if (settings_.output)
        return Error::runtime("cannot switch the pull of pin " + std::to_string(offset_) + " off: it is an output");
    LineSettings next = settings_;
    next.bias = Bias::Disabled;
    // The ioctl replaces the whole configuration, so edges and debounce are cleared in the copy
    // too, keeping settings_ equal to what is sent.
    next.edges.reset();
    next.debounce_us = 0;
    gpio_v2_line_config cfg;
    fill_line_config(next, cfg);
    if (::ioctl(fd_.load(std::memory_order_relaxed), GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg) < 0)
        return io_error("switch the pull off on", errno);
    settings_ = next;
    return {};
}

Status LineRequest::make_input() {
    gpio_v2_line_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.flags = GPIO_V2_LINE_FLAG_INPUT;
    if (::ioctl(fd_.load(std::memory_order_relaxed), GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg) < 0)
        return io_error("make an input of", errno);
    // Stored as the default settings (input, no edges, no debounce), which a later reconfigure()
    // builds from.
    settings_ = LineSettings{};
    return {};
}

Result<size_t> LineRequest::read_events(EdgeEvent* out, size_t max) const {
    constexpr size_t kBatch = 16;
    gpio_v2_line_event buf[kBatch];
    // One read takes at most 16 events: with max = 40 it reads 16, and the rest stay queued for
    // the next call.
    if (max > kBatch) max = kBatch;
    if (max == 0) return size_t(0);
    for (;;) {
        ssize_t n = ::read(fd_.load(std::memory_order_relaxed), buf, max * sizeof buf[0]);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The descriptor is non-blocking, so an empty queue gives EAGAIN, which counts as no
            // events.
            if (errno == EAGAIN) return size_t(0);
            return io_error("read edge events of", errno);
        }
        size_t count = size_t(n) / sizeof buf[0];
        for (size_t i = 0; i < count; ++i) {
            out[i].timestamp_ns = buf[i].timestamp_ns;
            out[i].seqno = buf[i].seqno;
            out[i].line_seqno = buf[i].line_seqno;
            out[i].edge_id = buf[i].id;
        }
        return count;
    }
}

Status LineRequest::drain_events() const {
    EdgeEvent ev[16];
    for (;;) {
        auto n = read_events(ev, 16);
        if (!n) return std::move(n).error();
        if (*n == 0) return {};
    }
}

bool LineRequest::enter() {
    std::lock_guard<std::mutex> lk(users_m_);
    if (closed_) return false;
    ++users_;
    return true;
}

void LineRequest::leave() {
    std::lock_guard<std::mutex> lk(users_m_);
    if (--users_ == 0 && closed_) users_cv_.notify_all();
}

void LineRequest::close() {
    std::unique_lock<std::mutex> lk(users_m_);
    if (closed_) return;
    closed_ = true;
    // The wait releases users_m_, so leave() can still count down, while enter() already refuses
    // new users because closed_ is set.
    users_cv_.wait(lk, [this] { return users_ == 0; });
    // This is set before the descriptor is closed, so later lock-free loads give -1 and the ioctls
    // fail with EBADF instead of using the old number.
    fd_.store(-1, std::memory_order_relaxed);
    owner_.reset();
}

bool LineRequest::closed() const {
    std::lock_guard<std::mutex> lk(users_m_);
    return closed_;
}

}  // namespace korvane::periph
