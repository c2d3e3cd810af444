// A hardware PWM channel of the SoC's PWM block, through the kernel's sysfs PWM
// class (/sys/class/pwm/pwmchipN/pwmM: period, duty_cycle, polarity, enable).
//
// The chip is found by the device behind it, never by its number alone: numbers
// change between kernel releases and with the blocks the device tree enables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "periph/board.hpp"
#include "periph/unique_fd.hpp"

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
// (normally /sys/class/pwm). The chip whose device has the SoC's name wins; with
// none, the usual number (2 on a Pi 5, 0 elsewhere) if that chip exists. An error
// when there is no chip at all says which overlay enables the block.
Result<PwmLocation> find_pwm_channel(const BoardInfo& board, uint8_t channel,
                                     const std::string& class_dir = "/sys/class/pwm");

class PwmChannel {
public:
    // Exports the channel if needed, waits until its files can be written, and
    // programs it disabled with period 1/frequency s, pulse width duty x period,
    // the polarity given; enables it when `enable`. A failure after the export
    // disables and unexports it again.
    static Result<std::unique_ptr<PwmChannel>> open(const PwmLocation& where, double frequency_hz,
                                                    double duty_fraction, bool inversed, bool enable);
    // Disables and unexports the channel (errors ignored).
    ~PwmChannel();
    PwmChannel(const PwmChannel&) = delete;
    PwmChannel& operator=(const PwmChannel&) = delete;

    Status enable();
    Status disable();

    Result<uint64_t> period_ns();
    Result<uint64_t> pulse_width_ns();
    // 1 / period (0.0 for a period of 0).
    Result<double> frequency();
    // pulse width / period, at most 1 (0.0 for a period of 0).
    Result<double> duty_ratio();

    // Pulse width = ratio (clamped to 0..1) x the current period.
    Status set_duty_ratio(double ratio);
    // Pulse width 0, then period 1/frequency, then pulse width ratio x period.
    Status set_frequency(double frequency_hz, double ratio);
    Status set_period_ns(uint64_t ns);
    Status set_pulse_width_ns(uint64_t ns);

    const std::string& path() const { return dir_; }

private:
    PwmChannel(PwmLocation where, std::string dir) : where_(std::move(where)), dir_(std::move(dir)) {}
    Status open_files();
    Status write_file(UniqueFd& fd, const char* name, std::string_view text);
    Result<uint64_t> read_ns(UniqueFd& fd, const char* name);

    PwmLocation where_;
    std::string dir_;  // chip_path + "/pwm" + channel
    UniqueFd period_, duty_cycle_, enable_, polarity_;
};

// Nanoseconds of `seconds`, rounded to the nearest (ties to even), computed from
// the exact binary value; nothing for a negative, NaN or infinite value or one of
// 2^64 ns and more.
std::optional<uint64_t> seconds_to_ns(double seconds);

// Parses the text of a sysfs count ("20000000\n"); text that is not a number is 0.
uint64_t parse_ns(std::string_view text);

}  // namespace korvane::periph
