// A hardware PWM channel of the SoC's PWM block, through the kernel's sysfs PWM
// class (/sys/class/pwm/pwmchipN/pwmM: period, duty_cycle, polarity, enable).
//
// The chip is found by the device behind it, never by its number alone: numbers
// change between kernel releases and with the blocks the device tree enables.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "periph/board.hpp"
#include "periph/private_fd.hpp"

namespace korvane::periph {

// Where a channel lives: the chip's sysfs folder and the kernel's channel index.
struct PwmLocation {
    std::string chip_path;  // e.g. "/sys/class/pwm/pwmchip0"
    unsigned channel = 0;   // kernel channel (2 and 3 on the RP1, 0 and 1 elsewhere)
};

// The device name of the PWM block that drives GPIO 18 and 19 on this SoC
// ("1f00098000.pwm" on a Pi 5, "fe20c000.pwm" on a Pi 4, ...).
const char* pwm_device_for(Soc soc);

// Finds the chip of `channel` (0: GPIO 18, 1: GPIO 19) under `class_dir`
// (normally /sys/class/pwm): the chip whose device has the SoC's name. Never a
// chip by its number alone: without the overlay a Pi 4 still has the audio
// block and a Pi 5 its fan controller, neither wired to GPIO 18 and 19. The
// error when no chip has that device says which overlay enables the block.
Result<PwmLocation> find_pwm_channel(const BoardInfo& board, uint8_t channel,
                                     const std::string& class_dir = "/sys/class/pwm");

// Refuses a channel that is exported and enabled already: some other program
// runs it, and taking it over would rewrite its signal under it.
Status check_channel_free(const PwmLocation& where);

class PwmChannel {
public:
    // Exports the channel if needed, waits until its files can be written, and
    // programs it disabled with period 1/frequency s, pulse width duty x period,
    // the polarity given; enables it when `enable`. A failure after the export
    // disables and unexports it again. A channel that is exported and enabled
    // already is refused as check_channel_free() does, and left as it is.
    static Result<std::unique_ptr<PwmChannel>> open(const PwmLocation& where, double frequency_hz,
                                                    double duty_fraction, bool inversed, bool enable);
    // Disables the channel and unexports it if open() exported it (errors
    // ignored), unless forget() was called.
    ~PwmChannel();
    PwmChannel(const PwmChannel&) = delete;
    PwmChannel& operator=(const PwmChannel&) = delete;

    Status enable();
    Status disable();

    // Whether `e` says the channel's files have gone (someone unexported it, or
    // the chip went away): every later access fails the same way.
    static bool is_gone(const Error& e) { return e.os_error == ENODEV; }
    // For a channel whose files have gone: closes them and writes nothing, now
    // or at destruction (the number may be exported again by someone else).
    void forget();

    Result<uint64_t> period_ns();
    Result<uint64_t> pulse_width_ns();
    // 1 / period (0.0 for a period of 0).
    Result<double> frequency();
    // pulse width / period, at most 1 (0.0 for a period of 0).
    Result<double> duty_ratio();

    // Pulse width = ratio (clamped to 0..1) x the current period.
    Status set_duty_ratio(double ratio);
    // Period 1/frequency and pulse width ratio x that period, in the order
    // that keeps every state in between valid and never at 0 %: the period
    // first when it grows, the pulse width first when it shrinks.
    Status set_frequency(double frequency_hz, double ratio);
    Status set_period_ns(uint64_t ns);
    Status set_pulse_width_ns(uint64_t ns);

    const std::string& path() const { return dir_; }

private:
    PwmChannel(PwmLocation where, std::string dir) : where_(std::move(where)), dir_(std::move(dir)) {}
    Status open_files();
    Status write_file(PrivateFd& fd, const char* name, std::string_view text);
    Result<uint64_t> read_ns(PrivateFd& fd, const char* name);

    PwmLocation where_;
    std::string dir_;  // chip_path + "/pwm" + channel
    // This process's own: a forked child closes them and never writes the
    // parent's channel (see private_fd.hpp).
    PrivateFd period_, duty_cycle_, enable_, polarity_;
    bool forgotten_ = false;
    bool exported_ = false;  // by open(): given back at destruction
};

// Nanoseconds of `seconds`, rounded to the nearest (ties to even), computed from
// the exact binary value; nothing for a negative, NaN or infinite value or one of
// 2^64 ns and more.
std::optional<uint64_t> seconds_to_ns(double seconds);

// Parses the text of a sysfs count ("20000000\n"); text that is not a number is 0.
uint64_t parse_ns(std::string_view text);

}  // namespace korvane::periph
