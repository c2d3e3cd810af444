/*
 * Finds, opens and queries GPIO chip devices and claims single lines from them through the
 * kernel's v2 character-device ioctls. open() reads a chip's name, label and line count; find()
 * opens every /dev/gpiochipN in numeric order until a label matches. header() keeps the board's
 * chip in a process-wide holder guarded by one mutex, and header_renewed() swaps in a freshly
 * found chip once the old one reports its device gone. request_line() builds a one-line request,
 * makes the returned fd non-blocking and hands it to a LineRequest, which request_input() and
 * request_output() wrap as InputLine or OutputLine.
 */
#include "periph/gpio_chip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "periph/board.hpp"
#include "periph/line_config.hpp"

namespace korvane::periph {

namespace {

// The copy stops at the first NUL or after `max` bytes, so a kernel name field that fills its
// whole array is never read past its end.
std::string fixed_string(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

Error permission_error(const std::string& path) {
    return Error::runtime("permission denied opening " + path +
                              ": the user needs access to the GPIO device (add it to the 'gpio' group: "
                              "sudo usermod -aG gpio $USER, then log in again)",
                          EACCES);
}

// /dev/gpiochipN paths in N order.
std::vector<std::string> chip_paths() {
    // Each entry pairs the numeric suffix with the path; sorting the pairs orders by number, so
    // gpiochip2 comes before gpiochip10, which a plain string sort would reverse.
    std::vector<std::pair<unsigned long, std::string>> found;
    // If /dev cannot be opened the list is empty, and find() then reports that no /dev/gpiochip*
    // device exists.
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // Skips any name not starting with "gpiochip", as well as the bare "gpiochip" that has
            // no number after it.
            if (n.substr(0, 8) != "gpiochip" || n.size() == 8) continue;
            // Only an all-digit suffix is accepted, so strtoul below parses the whole of it.
            if (!std::all_of(n.begin() + 8, n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            found.emplace_back(std::strtoul(e->d_name + 8, nullptr, 10), "/dev/" + std::string(n));
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

Result<std::shared_ptr<GpioChip>> GpioChip::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        // EACCES and EPERM both become the group hint, which always carries EACCES as its code.
        if (errno == EACCES || errno == EPERM) return permission_error(path);
        return os_error("cannot open " + path);
    }
    gpiochip_info info;
    std::memset(&info, 0, sizeof info);
    if (::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) return os_error("cannot query GPIO chip " + path);
    return std::shared_ptr<GpioChip>(new GpioChip(std::move(fd), path, fixed_string(info.name, sizeof info.name),
                                                  fixed_string(info.label, sizeof info.label), info.lines));
}

Result<std::shared_ptr<GpioChip>> GpioChip::find(std::string_view label) {
    std::vector<std::string> paths = chip_paths();
    // Holds the first open failure; if no chip matches, that error is returned in place of "not
    // found".
    std::optional<Error> first_error;
    std::string seen;
    for (const std::string& p : paths) {
        auto chip = open(p);
        if (!chip) {
            // A chip we may not open could be the one: report that, not "not found".
            if (!first_error) first_error = std::move(chip).error();
            continue;
        }
        if ((*chip)->label() == label) return chip;
        // The separator goes only between entries, giving for example: /dev/gpiochip0 "a",
        // /dev/gpiochip1 "b".
        seen += seen.empty() ? "" : ", ";
        seen += p + " \"" + (*chip)->label() + "\"";
    }
    if (first_error) return *first_error;
    return Error::runtime("no GPIO chip labelled \"" + std::string(label) + "\" (found: " +
                          (seen.empty() ? std::string("no /dev/gpiochip* device") : seen) + ")", ENODEV);
}

namespace {

// The header chip, kept once opened; the holder is never destroyed, so it is
// safe at any point of exit.
std::mutex g_header_mutex;
// A raw pointer to a heap-allocated holder that is never deleted, so no static destructor touches
// it at exit.
std::shared_ptr<GpioChip>* g_header = nullptr;

// Both callers hold g_header_mutex. A failure returns before the holder is written, so errors are
// never cached and the next header() call tries again.
Result<std::shared_ptr<GpioChip>> open_header() {
    auto board = identify_board();
    if (!board) return std::move(board).error();
    auto chip = GpioChip::find((*board)->gpio_chip_label);
    if (!chip) return chip;
    if (!g_header) g_header = new std::shared_ptr<GpioChip>;
    *g_header = *chip;
    return chip;
}

}  // namespace

Result<std::shared_ptr<GpioChip>> GpioChip::header() {
    std::lock_guard<std::mutex> lk(g_header_mutex);
    // An emptied holder (left by header_renewed after a failed reopen) also falls through to a
    // fresh open.
    if (g_header && *g_header) return *g_header;
    return open_header();
}

Result<std::shared_ptr<GpioChip>> GpioChip::header_renewed(const std::shared_ptr<GpioChip>& gone) {
    std::lock_guard<std::mutex> lk(g_header_mutex);
    // Another thread may have renewed it already.
    if (g_header && *g_header && *g_header != gone) return *g_header;
    // The holder is emptied before reopening, so a failed reopen leaves nothing cached.
    if (g_header) g_header->reset();  // the old chip closes with its last user
    return open_header();
}

Result<LineInfo> GpioChip::line_info(uint32_t offset) const {
    gpio_v2_line_info li;
    std::memset(&li, 0, sizeof li);
    li.offset = offset;
    if (::ioctl(fd_.get(), GPIO_V2_GET_LINEINFO_IOCTL, &li) < 0)
        return os_error("cannot query pin " + std::to_string(offset) + " on " + path_);
    LineInfo out;
    out.name = fixed_string(li.name, sizeof li.name);
    out.consumer = fixed_string(li.consumer, sizeof li.consumer);
    out.flags = li.flags;
    out.used = (li.flags & GPIO_V2_LINE_FLAG_USED) != 0;
    out.output = (li.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    return out;
}

Result<std::shared_ptr<LineRequest>> GpioChip::request_line(uint32_t offset, const LineSettings& settings) const {
    // Checked before the ioctl, so an out-of-range offset gets a clear EINVAL message instead of
    // the kernel's error.
    if (offset >= num_lines_) return Error::runtime("pin " + std::to_string(offset) + " does not exist", EINVAL);

    gpio_v2_line_request req;
    std::memset(&req, 0, sizeof req);
    req.offsets[0] = offset;
    req.num_lines = 1;
    // On the zeroed struct, copying at most size-1 bytes keeps a terminating NUL.
    std::strncpy(req.consumer, kConsumer, sizeof req.consumer - 1);
    fill_line_config(settings, req.config);
    // Room for bursts while a slow handler runs (the kernel caps it at 1024).
    if (!settings.output) req.event_buffer_size = 256;

    if (::ioctl(fd_.get(), GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
        // errno is saved at once, because the line_info ioctl below can overwrite it.
        int err = errno;
        if (err == EBUSY) {
            std::string text = "pin " + std::to_string(offset) + " is already in use";
            // If this lookup fails, the message simply names no holder.
            auto info = line_info(offset);
            // The kernel shows "?" for a holder that gave no name.
            if (info && !info->consumer.empty() && info->consumer != "?")
                text += " by \"" + info->consumer + "\"";
            return Error::runtime(text, EBUSY);
        }
        if (err == EACCES || err == EPERM) return permission_error(path_);
        return os_error("cannot claim pin " + std::to_string(offset) + " on " + path_, err);
    }
    UniqueFd fd(req.fd);
    // O_NONBLOCK is added to the request fd's existing flags, so reading an empty event queue
    // returns at once rather than blocking; the dispatch thread polls first and then reads.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return os_error("cannot make the request of pin " + std::to_string(offset) + " non-blocking");
    return std::make_shared<LineRequest>(std::move(fd), offset, path_, settings);
}

Result<std::unique_ptr<InputLine>> GpioChip::request_input(uint32_t offset, Bias bias) const {
    LineSettings s;
    s.bias = bias;
    // The input is claimed with bias only; edge detection is configured later on the InputLine.
    auto req = request_line(offset, s);
    if (!req) return std::move(req).error();
    return InputLine::create(std::move(req).value());
}

Result<std::unique_ptr<OutputLine>> GpioChip::request_output(uint32_t offset, bool high) const {
    LineSettings s;
    s.output = true;
    s.output_high = high;
    auto req = request_line(offset, s);
    if (!req) return std::move(req).error();
    return std::make_unique<OutputLine>(std::move(req).value());
}

}  // namespace korvane::periph
