/*
 * Drives one sysfs PWM channel. find_pwm_channel picks the pwmchip whose device link names the
 * SoC's PWM block. PwmChannel::open exports the channel unless its directory already exists, and
 * refuses one whose enable reads 1. It then waits for the four attribute files to open and writes
 * the settings with the pulse never longer than the period. The files are held as PrivateFd, so a
 * forked child drops them. The destructor disables the channel and unexports only a channel this
 * object exported, unless forget ran first.
 */
#include "periph/pwm_channel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "periph/clock.hpp"

namespace korvane::periph {

namespace {

// udev gives the group its rights on a freshly exported channel a moment after
// the files appear; this is how long we wait for that.
constexpr int64_t kExportWaitNs = 2'000'000'000;
// Sleep between open attempts; with one 2 s deadline shared by all four files, this means at most
// about 400 sleeps in all.
constexpr int64_t kExportPollNs = 5'000'000;

constexpr const char* kOverlayHint =
    "enable it with 'dtoverlay=pwm-2chan' in /boot/firmware/config.txt (channels 0 (GPIO 18) and 1 (GPIO 19)) and reboot";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Keeps the last component of the chip's device symlink, e.g. a link ending in "/fe20c000.pwm"
// gives "fe20c000.pwm"; a missing or empty link gives "".
std::string device_of(const std::string& chip_path) {
    char buf[512];
    ssize_t n = ::readlink((chip_path + "/device").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string_view link(buf, size_t(n));
    size_t slash = link.rfind('/');
    return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

// One write of `text` to a sysfs file opened just for it.
Status write_once(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Saved at once so that a failed open reports its own errno.
    int err = errno;
    if (fd.valid()) {
        for (;;) {
            ssize_t n = ::write(fd.get(), text.data(), text.size());
            // Only EINTR is retried; any other write error falls through with its errno.
            if (n >= 0) return {};
            if (errno != EINTR) break;
        }
        err = errno;
    }
    return Error::runtime("write " + std::string(text) + " to " + path + ": " + std::strerror(err), err);
}

void sleep_ns(int64_t ns) {
    // nanosleep writes the time left back into ts, so an interrupted sleep resumes with the
    // remainder instead of starting over.
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Whole nanoseconds of a count computed in floating point, cut toward zero.
Result<uint64_t> cut_ns(double ns, const char* what) {
    // The negated test also rejects NaN; 18446744073709551616.0 is 2^64, so e.g. 1e-20 Hz, whose
    // period is 1e29 ns, is refused.
    if (!(ns >= 0) || ns >= 18446744073709551616.0)
        return Error::runtime(std::string(what) + " of " + std::to_string(ns) +
                              " ns does not fit in the kernel's 64-bit nanoseconds");
    // The conversion truncates, e.g. 3 Hz gives a period of 333333333.33 ns, which is written as
    // 333333333.
    return uint64_t(ns);
}

// Limits a ratio to [0, 1]; NaN fails both comparisons and becomes 0.
double clamp_ratio(double r) { return r > 1 ? 1 : r > 0 ? r : 0; }

}  // namespace

// The sysfs device name that device_of must match for each SoC; a value outside these cases gives
// "".
const char* pwm_device_for(Soc soc) {
    switch (soc) {
        case Soc::Bcm2712: return "1f00098000.pwm";
        case Soc::Bcm2711: return "fe20c000.pwm";
        case Soc::Bcm2836:
        case Soc::Bcm2837: return "3f20c000.pwm";
        case Soc::Bcm2835: return "2020c000.pwm";
    }
    return "";
}

Result<PwmLocation> find_pwm_channel(const BoardInfo& board, uint8_t channel, const std::string& class_dir) {
    const std::string device = pwm_device_for(board.soc);
    PwmLocation loc;
    // On a Pi 5 the numbers are offset by 2, so channel 0 is pwm2 and channel 1 is pwm3.
    loc.channel = board.is_pi5 ? 2u + channel : channel;

    std::vector<std::string> chips;
    // A class directory that cannot be opened leaves chips empty and is reported as the block not
    // being enabled; the first matching chip in readdir order wins.
    if (DIR* d = ::opendir(class_dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "pwmchip", 7) == 0) chips.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::string seen;
    for (const std::string& name : chips) {
        std::string path = class_dir + "/" + name;
        std::string dev = device_of(path);
        if (dev == device) {
            loc.chip_path = path;
            return loc;
        }
        // Builds the error text, e.g. "pwmchip0 on 1f00098000.pwm, pwmchip2 on ?" when one chip's
        // link is unreadable.
        seen += (seen.empty() ? "" : ", ") + name + " on " + (dev.empty() ? "?" : dev);
    }
    if (chips.empty())
        return Error::runtime("no PWM chip in " + class_dir + ": the PWM block " + device + " is not enabled; " +
                              kOverlayHint);
    return Error::runtime("no PWM chip on " + device + " in " + class_dir + " (there are " + seen + "); " +
                          kOverlayHint);
}

Status check_channel_free(const PwmLocation& where) {
    std::string dir = where.chip_path + "/pwm" + std::to_string(where.channel);
    UniqueFd fd(::open((dir + "/enable").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};  // not exported (or not readable: the export will say)
    char c = 0;
    ssize_t n;
    do {
        n = ::pread(fd.get(), &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    // Only a readable enable holding '1' blocks; an exported but disabled channel is taken over.
    if (n == 1 && c == '1')
        return Error::runtime("PWM channel " + dir + " is already exported and running: another program uses it "
                              "(write 0 to its enable, or unexport it, to let this one take it over)",
                              EBUSY);
    return {};
}

Result<std::unique_ptr<PwmChannel>> PwmChannel::open(const PwmLocation& where, double frequency_hz,
                                                     double duty_fraction, bool inversed, bool enable) {
    std::string dir = where.chip_path + "/pwm" + std::to_string(where.channel);
    bool exported = exists(dir);
    if (exported)
        KV_TRY(check_channel_free(where));
    else
        KV_TRY(write_once(where.chip_path + "/export", std::to_string(where.channel)));
    // From here the destructor disables the channel (and unexports it when we
    // exported it) on every way out.
    std::unique_ptr<PwmChannel> ch(new PwmChannel(where, std::move(dir)));
    // True only when this call wrote the export, so a channel found already exported is left
    // exported.
    ch->exported_ = !exported;
    KV_TRY(ch->open_files());

    (void)ch->write_file(ch->enable_, "enable", "0");
    (void)ch->write_file(ch->duty_cycle_, "duty_cycle", "0");
    // A frequency of 0 gives a period of 0, and e.g. 1000 Hz gives 1e6 ns; a negative frequency
    // gives a negative period, which cut_ns refuses.
    double period = frequency_hz == 0 ? 0 : 1 / frequency_hz * 1e9;
    auto period_ns = cut_ns(period, "a period");
    if (!period_ns.ok()) return std::move(period_ns).error();
    KV_TRY(ch->write_file(ch->period_, "period", std::to_string(*period_ns)));
    // The width comes from the uncut period, e.g. 1000 Hz at a ratio of 0.25 gives 250000 ns.
    auto width_ns = cut_ns(clamp_ratio(duty_fraction) * period, "a pulse width");
    if (!width_ns.ok()) return std::move(width_ns).error();
    KV_TRY(ch->write_file(ch->duty_cycle_, "duty_cycle", std::to_string(*width_ns)));
    KV_TRY(ch->write_file(ch->polarity_, "polarity", inversed ? "inversed" : "normal"));
    if (enable) KV_TRY(ch->enable());
    return ch;
}

Status PwmChannel::open_files() {
    struct File {
        PrivateFd* fd;
        const char* name;
    };
    const File files[] = {{&period_, "period"}, {&duty_cycle_, "duty_cycle"}, {&enable_, "enable"},
                          {&polarity_, "polarity"}};
    // One deadline covers all four files, so time spent waiting for the first shortens the wait
    // for the rest.
    const int64_t deadline = monotonic_now_ns() + kExportWaitNs;
    for (const File& f : files) {
        std::string path = dir_ + "/" + f.name;
        for (;;) {
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            int err = errno;
            if (fd >= 0) {
                f.fd->reset(fd);
                break;
            }
            if (err == EINTR) continue;
            // The files appear with the export and become ours when udev has
            // given the group its rights: wait for both, a bounded time.
            if ((err == ENOENT || err == EACCES || err == EPERM) && monotonic_now_ns() < deadline) {
                sleep_ns(kExportPollNs);
                continue;
            }
            std::string text = "cannot open " + path + ": " + std::strerror(err);
            // ENOENT means the files never appeared; EACCES or EPERM add the advice about group
            // rights.
            if (err == ENOENT || err == EACCES || err == EPERM)
                text += " (still, " + std::to_string(kExportWaitNs / 1'000'000) + " ms after the export" +
                        (err == ENOENT ? ")" : "; udev gives group 'gpio' write access to exported channels: "
                                               "run as root or as a member of that group)");
            return Error::runtime(text, err);
        }
    }
    return {};
}

// After forget the descriptors are already closed, and the channel is left exactly as it is.
PwmChannel::~PwmChannel() {
    if (forgotten_) return;
    // The disable is written while enable_ is still open; all four descriptors are closed before
    // the unexport write.
    if (enable_.valid()) (void)write_file(enable_, "enable", "0");
    period_.reset();
    duty_cycle_.reset();
    enable_.reset();
    polarity_.reset();
    // A channel that another program exported stays exported, as we found it.
    if (exported_) (void)write_once(where_.chip_path + "/unexport", std::to_string(where_.channel));
}

// Closes the descriptors without writing anything to the channel, and marks the object so that its
// destructor does nothing.
void PwmChannel::forget() {
    forgotten_ = true;
    period_.reset();
    duty_cycle_.reset();
    enable_.reset();
    polarity_.reset();
}

Status PwmChannel::write_file(PrivateFd& fd, const char* name, std::string_view text) {
    for (;;) {
        // Writing at offset 0 lets the same descriptor be rewritten on every call without seeking.
        ssize_t n = ::pwrite(fd.get(), text.data(), text.size(), 0);
        if (n >= 0) return {};
        if (errno != EINTR) break;
    }
    int err = errno;
    return Error::runtime("write " + std::string(text) + " to " + dir_ + "/" + name + ": " + std::strerror(err), err);
}

Result<uint64_t> PwmChannel::read_ns(PrivateFd& fd, const char* name) {
    char buf[64];
    for (;;) {
        ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        // parse_ns maps anything it cannot parse to 0, so a malformed value reads as 0 ns, not as
        // an error.
        if (n >= 0) return parse_ns(std::string_view(buf, size_t(n)));
        if (errno != EINTR) break;
    }
    int err = errno;
    return Error::runtime("read " + dir_ + "/" + name + ": " + std::strerror(err), err);
}

Status PwmChannel::enable() { return write_file(enable_, "enable", "1"); }
Status PwmChannel::disable() { return write_file(enable_, "enable", "0"); }

Result<uint64_t> PwmChannel::period_ns() { return read_ns(period_, "period"); }
Result<uint64_t> PwmChannel::pulse_width_ns() { return read_ns(duty_cycle_, "duty_cycle"); }

Result<double> PwmChannel::frequency() {
    auto p = period_ns();
    if (!p.ok()) return std::move(p).error();
    if (*p == 0) return 0.0;
    // e.g. a period of 20000000 ns gives 50 Hz.
    return 1 / (double(*p) / 1e9);
}

Result<double> PwmChannel::duty_ratio() {
    auto p = period_ns();
    if (!p.ok()) return std::move(p).error();
    auto w = pulse_width_ns();
    if (!w.ok()) return std::move(w).error();
    if (*p == 0) return 0.0;
    double r = double(*w) / double(*p);
    // A pulse longer than the period is reported as a ratio of 1.
    return r > 1 ? 1.0 : r;
}

Status PwmChannel::set_duty_ratio(double ratio) {
    auto p = period_ns();
    if (!p.ok()) return std::move(p).error();
    // Scales the period read back from the kernel, e.g. 20000000 ns at 0.075 gives 1500000 ns.
    auto w = cut_ns(clamp_ratio(ratio) * double(*p), "a pulse width");
    if (!w.ok()) return std::move(w).error();
    return write_file(duty_cycle_, "duty_cycle", std::to_string(*w));
}

Status PwmChannel::set_frequency(double frequency_hz, double ratio) {
    double period = frequency_hz == 0 ? 0 : 1 / frequency_hz * 1e9;
    auto t = cut_ns(period, "a period");
    if (!t.ok()) return std::move(t).error();
    auto w = cut_ns(clamp_ratio(ratio) * period, "a pulse width");
    if (!w.ok()) return std::move(w).error();
    auto old = period_ns();
    if (!old.ok()) return std::move(old).error();
    // The kernel refuses a pulse longer than the period. A longer period takes
    // the old pulse, and the new pulse fits the old period when it shrinks;
    // either way the channel never passes through a period at 0 %.
    if (*t >= *old) {
        KV_TRY(write_file(period_, "period", std::to_string(*t)));
        return write_file(duty_cycle_, "duty_cycle", std::to_string(*w));
    }
    // e.g. going from 1000000 ns to 500000 ns at 0.5 writes the 250000 ns pulse first, which fits
    // the old period.
    KV_TRY(write_file(duty_cycle_, "duty_cycle", std::to_string(*w)));
    return write_file(period_, "period", std::to_string(*t));
}

// The raw setters write straight through with no ordering, so a pulse longer than the period is
// left for the kernel to refuse.
Status PwmChannel::set_period_ns(uint64_t ns) { return write_file(period_, "period", std::to_string(ns)); }
Status PwmChannel::set_pulse_width_ns(uint64_t ns) {
    return write_file(duty_cycle_, "duty_cycle", std::to_string(ns));
}

// Converts seconds to nanoseconds with one round-half-to-even; returns nullopt for negative, NaN
// or infinite input and for results of 2^64 ns or more.
std::optional<uint64_t> seconds_to_ns(double seconds) {
    if (!(seconds >= 0) || std::isinf(seconds)) return std::nullopt;
    if (seconds == 0) return 0;
    // seconds = m x 2^e exactly, with m an integer of at most 53 bits; m x 10^9
    // fits in 128 bits, so the product is exact and rounds once.
    int e;
    double frac = std::frexp(seconds, &e);  // seconds = frac x 2^e, 0.5 <= frac < 1
    // frac has a 53-bit significand, so frac x 2^53 is an exact integer below 2^53; e.g. 1.5 s
    // gives frac 0.75 and e = 1, and then e = -52.
    auto m = static_cast<unsigned __int128>(std::ldexp(frac, 53));
    e -= 53;
    unsigned __int128 v = m * 1'000'000'000u;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 64;
    if (e >= 0) {
        // The result is v x 2^e, which must stay below 2^64.
        if (e >= 64 || v >= (limit >> e)) return std::nullopt;
        return uint64_t(v << e);
    }
    int shift = -e;
    // v is below 2^83, so any shift this large leaves a remainder below half and rounds to 0.
    if (shift >= 127) return 0;
    unsigned __int128 q = v >> shift;
    unsigned __int128 rem = v - (q << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Ties go to the even quotient; for 1.5 s, v >> 52 is exactly 1500000000 and rem is 0.
    if (rem > half || (rem == half && (q & 1))) ++q;
    if (q >= limit) return std::nullopt;
    return uint64_t(q);
}

// Strips trailing newlines, spaces and NULs and leading spaces, e.g. "20000000\n" gives 20000000;
// a non-digit or an overflow gives 0.
uint64_t parse_ns(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // 20 digits is the length of 18446744073709551615, the largest uint64_t; longer text cannot
    // fit.
    if (text.empty() || text.size() > 20) return 0;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
            return 0;  // does not fit
    }
    return v;
}

}  // namespace korvane::periph
