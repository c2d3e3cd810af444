/*
 * Opens a /dev/spidevB.D node, reads and changes its mode, clock and word size through spidev's
 * ioctls, and sends messages of several segments in one SPI_IOC_MESSAGE call. Each setter follows
 * the same path: read the old value, write the new one, read it back, and on a refusal or a
 * readback that differs, write the old value back and return an error naming what the controller
 * does take (probed by offered_flags or offered_bits). Open failures get hints from
 * present_devices and spi_enable_hint, or a note on group access. The spidev bufsiz is read once
 * at open and only feeds the text of an EMSGSIZE error.
 */
#include "periph/spi_bus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "periph/unique_fd.hpp"

namespace korvane::periph {

namespace {

// "Invalid argument <doing> /dev/spidev0.0" (OSError's text puts "[Errno 22]" before it)
std::string os_text(int err, const char* doing, const std::string& path) {
    return std::string(std::strerror(err)) + " " + doing + " " + path;
}

// The /dev/spidevB.D files that exist, in (B, D) order.
std::string present_devices() {
    // Keyed by the numeric (bus, device) pair, so /dev/spidev10.0 sorts after /dev/spidev2.0, not
    // before it as plain name order would put it.
    std::vector<std::pair<std::pair<unsigned long, unsigned long>, std::string>> found;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // A size of at least 7 leaves room for a digit after "spidev", so a bare "spidev"
            // entry is skipped.
            if (n.size() <= 6 || n.substr(0, 6) != "spidev") continue;
            char* end = nullptr;
            unsigned long b = std::strtoul(e->d_name + 6, &end, 10);
            // Only names of the form digits, '.', digits are kept: "spidev0.1" gives b = 0, dv =
            // 1, while "spidev0" or "spidev0.1x" fails one of the two checks and is skipped.
            if (end == e->d_name + 6 || *end != '.') continue;
            char* end2 = nullptr;
            unsigned long dv = std::strtoul(end + 1, &end2, 10);
            if (end2 == end + 1 || *end2 != '\0') continue;
            found.push_back({{b, dv}, "/dev/" + std::string(n)});
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (auto& f : found) out += (out.empty() ? "" : ", ") + f.second;
    return out;
}

Error open_error(int err, const std::string& path, unsigned bus, unsigned device) {
    std::string text = os_text(err, "opening", path);
    // These errnos mean the node or the device behind it is missing, so the hint says how to
    // enable the bus and lists the nodes that do exist.
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        std::string present = present_devices();
        text += ": " + spi_enable_hint(bus, device) + "; " +
                (present.empty() ? std::string("no SPI device is present") : "present: " + present);
    } else if (err == EACCES || err == EPERM) {
        text += ": the user may not use " + path +
                " (add it to the 'spi' group: sudo usermod -aG spi $USER, then log in again)";
    }
    return Error{ErrorKind::OS, std::move(text), err};
}

std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

}  // namespace

std::string spi_enable_hint(unsigned bus, unsigned device) {
    std::string node = "spidev" + std::to_string(bus) + "." + std::to_string(device);
    // dtparam=spi=on only provides chip selects 0 and 1 on bus 0, so a higher device on bus 0 gets
    // a different message.
    if (bus == 0) {
        if (device <= 1)
            return node + " is not enabled (on a Raspberry Pi: dtparam=spi=on in /boot/firmware/config.txt, "
                          "or raspi-config, Interface Options, SPI; then reboot)";
        return node + " does not exist: dtparam=spi=on gives SPI0 chip selects 0 and 1 only (CE0, CE1)";
    }
    // The overlay name counts chip selects: bus 1, device 0 gives "spi1-1cs", device 2 gives
    // "spi1-3cs"; device 3 or higher gives "spi1-Ncs".
    std::string cs = device < 3 ? std::to_string(device + 1) : std::string("N");
    return node + " is not enabled (on a Raspberry Pi: dtoverlay=spi" + std::to_string(bus) + "-" + cs +
           "cs in /boot/firmware/config.txt, for chip selects 0 to " + std::to_string(device) +
           ", then reboot; check the overlay's pins against the other uses of the header)";
}

size_t read_spidev_bufsiz() {
    UniqueFd fd(::open("/sys/module/spidev/parameters/bufsiz", O_RDONLY | O_CLOEXEC));
    // If the module parameter cannot be read, the bufsiz falls back to the class default, here and
    // on every failure below.
    if (!fd.valid()) return SpiBus::kDefaultBufsiz;
    char buf[32];
    // Reads at most 31 bytes, which leaves room for the terminator strtoul needs.
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return SpiBus::kDefaultBufsiz;
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long v = std::strtoul(buf, &end, 10);
    // Text that does not start with a number, or a value of 0, also falls back to the default.
    if (end == buf || v == 0) return SpiBus::kDefaultBufsiz;
    return v;
}

Result<std::unique_ptr<SpiBus>> SpiBus::open(unsigned bus, unsigned device) {
    std::string path = "/dev/spidev" + std::to_string(bus) + "." + std::to_string(device);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return open_error(errno, path, bus, device);
    uint32_t mode = 0;
    // A node that does not answer the mode ioctl is refused before any SpiBus is built.
    if (::ioctl(fd.get(), SPI_IOC_RD_MODE32, &mode) < 0)
        return Error{ErrorKind::OS, os_text(errno, "reading the mode of", path), errno};
    return std::unique_ptr<SpiBus>(new SpiBus(PrivateFd(std::move(fd)), std::move(path), bus, device,
                                              read_spidev_bufsiz()));
}

Error SpiBus::os_fail(const char* doing, int err) const {
    return Error{ErrorKind::OS, os_text(err, doing, path_), err};
}

Result<uint32_t> SpiBus::mode() {
    uint32_t v = 0;
    if (::ioctl(fd_.get(), SPI_IOC_RD_MODE32, &v) < 0) return os_fail("reading the mode of", errno);
    return v;
}

Result<uint32_t> SpiBus::max_speed_hz() {
    uint32_t v = 0;
    if (::ioctl(fd_.get(), SPI_IOC_RD_MAX_SPEED_HZ, &v) < 0) return os_fail("reading the clock of", errno);
    return v;
}

Result<uint8_t> SpiBus::bits_per_word() {
    uint8_t v = 0;
    if (::ioctl(fd_.get(), SPI_IOC_RD_BITS_PER_WORD, &v) < 0) return os_fail("reading the word size of", errno);
    return v;
}

// Which of the flags the controller takes, each tried alone on top of the old
// mode and put back (spi_setup changes nothing on the wire then). Chip select
// high is not tried: that would move the chip select's idle level.
std::string SpiBus::offered_flags(uint32_t old_mode) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } kFlags[] = {{kNoCs, "no_cs"}, {kLsbFirst, "lsbfirst"}, {kThreeWire, "threewire"}, {kLoop, "loop"}};
    std::vector<std::string> yes, no;
    for (auto& f : kFlags) {
        if (old_mode & f.bit) {
            yes.push_back(f.name);
            continue;
        }
        // The readback has to equal the trial, because a controller may accept the write but drop
        // the bit.
        uint32_t trial = old_mode | f.bit, back = 0;
        bool took = ::ioctl(fd_.get(), SPI_IOC_WR_MODE32, &trial) == 0 &&
                    ::ioctl(fd_.get(), SPI_IOC_RD_MODE32, &back) == 0 && back == trial;
        (took ? yes : no).push_back(f.name);
        ::ioctl(fd_.get(), SPI_IOC_WR_MODE32, &old_mode);
    }
    std::string out = "the controller offers modes 0-3";
    if (!yes.empty()) out += ", " + join_list(yes);
    if (!no.empty()) out += "; not " + join_list(no);
    return out;
}

std::string SpiBus::offered_bits(uint8_t old_bits) {
    std::vector<std::string> yes;
    // Every accepted write really changes the word size, so old_bits is written back once after
    // the loop.
    for (unsigned b = 1; b <= 32; ++b) {
        uint8_t trial = static_cast<uint8_t>(b);
        if (::ioctl(fd_.get(), SPI_IOC_WR_BITS_PER_WORD, &trial) == 0) yes.push_back(std::to_string(b));
    }
    ::ioctl(fd_.get(), SPI_IOC_WR_BITS_PER_WORD, &old_bits);
    return yes.empty() ? std::string("it offers none that could be found") : "it offers " + join_list(yes);
}

Status SpiBus::set_mode(uint32_t m) {
    auto old = mode();
    if (!old.ok()) return std::move(old).error();
    // An unchanged mode costs one read and no write.
    if (m == *old) return {};
    uint32_t asked = m;
    // errno is saved before mode() runs again, since that call could overwrite it.
    int err = ::ioctl(fd_.get(), SPI_IOC_WR_MODE32, &asked) < 0 ? errno : 0;
    auto now = mode();
    if (err == 0 && now.ok() && *now == m) return {};
    // Refused, or taken with bits the controller dropped: the old mode back.
    uint32_t back = *old;
    ::ioctl(fd_.get(), SPI_IOC_WR_MODE32, &back);
    // Only EINVAL counts as a refused value; any other errno is reported as an OS error.
    if (err != 0 && err != EINVAL) return os_fail("setting the mode of", err);
    // With a GPIO chip select (the Raspberry Pi's device trees give SPI0 cs-gpios)
    // spidev takes the write but keeps the line's polarity: the bit never reads back.
    if (err == 0 && now.ok() && (m & kCsHigh) && *now == (m & ~kCsHigh))
        return Error::value(path_ + ": cshigh cannot be set: the chip select is a GPIO line, whose polarity the "
                                    "device tree gives (cs-gpios; active low in the Raspberry Pi's); the old setting "
                                    "is kept");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%02x", m);
    // m & 3 is the clock mode 0 to 3, the two low bits; the other set flags are named after it,
    // then the probe of the flags the controller offers.
    return Error::value(path_ + ": the controller refuses mode bits " + hex + " (mode " + std::to_string(m & 3) +
                        (m & kCsHigh ? ", cshigh" : "") + (m & kLsbFirst ? ", lsbfirst" : "") +
                        (m & kThreeWire ? ", threewire" : "") + (m & kLoop ? ", loop" : "") +
                        (m & kNoCs ? ", no_cs" : "") + "); " + offered_flags(*old) + "; the old setting is kept");
}

// Unlike set_mode, this always writes, even when hz equals the current clock.
Status SpiBus::set_max_speed_hz(uint32_t hz) {
    auto old = max_speed_hz();
    if (!old.ok()) return std::move(old).error();
    uint32_t asked = hz;
    int err = ::ioctl(fd_.get(), SPI_IOC_WR_MAX_SPEED_HZ, &asked) < 0 ? errno : 0;
    auto now = max_speed_hz();
    if (err == 0 && now.ok() && *now == hz) return {};
    uint32_t back = *old;
    ::ioctl(fd_.get(), SPI_IOC_WR_MAX_SPEED_HZ, &back);
    if (err != 0 && err != EINVAL) return os_fail("setting the clock of", err);
    // When the write succeeded but the readback differs, the controller changed the value, and the
    // message reports the value it set.
    return Error::value(path_ + ": the controller refuses max_speed_hz " + std::to_string(hz) +
                        (err == 0 && now.ok() ? " (it set " + std::to_string(*now) + ")" : "") +
                        "; the old setting, " + std::to_string(*old) + " Hz, is kept");
}

Status SpiBus::set_bits_per_word(uint8_t bits) {
    auto old = bits_per_word();
    if (!old.ok()) return std::move(old).error();
    uint8_t asked = bits;
    int err = ::ioctl(fd_.get(), SPI_IOC_WR_BITS_PER_WORD, &asked) < 0 ? errno : 0;
    auto now = bits_per_word();
    if (err == 0 && now.ok() && *now == bits) return {};
    uint8_t back = *old;
    ::ioctl(fd_.get(), SPI_IOC_WR_BITS_PER_WORD, &back);
    if (err != 0 && err != EINVAL) return os_fail("setting the word size of", err);
    return Error::value(path_ + ": the controller refuses bits_per_word " + std::to_string(bits) + "; " +
                        offered_bits(*old) + "; the old setting, " + std::to_string(*old) + ", is kept");
}

Status SpiBus::message(const SpiSegment* segs, size_t n) {
    // An empty message or one above kMaxSegments is a fatal error rather than an OS error, and
    // nothing reaches the kernel.
    if (n == 0 || n > kMaxSegments)
        return Error::fatal("an SPI message of " + std::to_string(n) + " segments reached " + path_);
    // Up to 8 segments use this stack array; a longer message uses the vector, so x points at
    // whichever holds n entries.
    spi_ioc_transfer xfers[8];
    std::vector<spi_ioc_transfer> many;
    spi_ioc_transfer* x = xfers;
    if (n > std::size(xfers)) {
        many.resize(n);
        x = many.data();
    }
    // Zeroing first leaves every field of spi_ioc_transfer not set below at 0.
    std::memset(x, 0, n * sizeof *x);
    for (size_t i = 0; i < n; ++i) {
        x[i].tx_buf = reinterpret_cast<uintptr_t>(segs[i].tx);
        x[i].rx_buf = reinterpret_cast<uintptr_t>(segs[i].rx);
        x[i].len = segs[i].len;
        x[i].speed_hz = segs[i].speed_hz;
        x[i].delay_usecs = segs[i].delay_usecs;
        x[i].bits_per_word = segs[i].bits_per_word;
        x[i].cs_change = segs[i].cs_change ? 1 : 0;
    }
    // SPI_IOC_MESSAGE(n) encodes n times the struct size in the request number, so the kernel
    // reads exactly n entries from x.
    if (::ioctl(fd_.get(), SPI_IOC_MESSAGE(n), x) < 0) {
        int err = errno;
        Error e = os_fail("in a transfer on", err);
        // spidev gives EMSGSIZE when the message is longer than its bufsiz, the value read at
        // open.
        if (err == EMSGSIZE)
            e.text += ": the message is longer than spidev's bufsiz (" + std::to_string(bufsiz_) +
                      " bytes, each segment rounded up to the kernel's alignment)";
        else if (err == EINVAL)
            e.text += ": the controller refuses a segment's clock, word size or length (a length must be a "
                      "whole number of words)";
        return e;
    }
    return {};
}

}  // namespace korvane::periph
