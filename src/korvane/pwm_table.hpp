// The process-wide table of hardware PWM channels that are set up.
//
// Lock order: PWM manager lock -> channel table lock -> channel lock. No thread
// holds one of these while it waits for a GPIO lock, or the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "common/lock.hpp"
#include "common/result.hpp"

namespace korvane {

namespace periph {
class PwmChannel;
}

using ChannelHandle = Lockable<std::unique_ptr<periph::PwmChannel>>;  // the channel lock

struct ChannelTable {
    std::map<uint8_t, std::shared_ptr<ChannelHandle>> channels;
    // Channels whose set-up runs (the pin tool, the kernel channel) without
    // this table's lock: nobody else may set them up meanwhile, and their pins
    // are taken already.
    std::set<uint8_t> setting_up;

    // Whether `pin` serves a channel that is set up (or being set up): GPIO 18
    // is channel 0, GPIO 19 channel 1.
    bool is_pin_pwm(uint8_t pin) const;
};
using ChannelTableCell = Lockable<ChannelTable>;  // the channel table lock

// The GPIO pin of a channel, or -1 for a number that names no channel.
int channel_gpio(uint8_t channel);

struct PwmManagerState {
    Lockable<std::shared_ptr<ChannelTableCell>> channels;  // the PWM manager lock
};
PwmManagerState& shared_pwm_manager();

// A new shared reference to the one channel table (what a PWMManager holds).
Result<std::shared_ptr<ChannelTableCell>> shared_channel_table();

// Around fork(), from the GPIO side's handlers (register_fork_handlers), which
// order them with the other locks: every forked child starts with an empty
// channel table (pwm_table.cpp).
void pwm_table_before_fork();
void pwm_table_after_fork_in_parent();
void pwm_table_after_fork_in_child();

// The GPIO side's question: does a set-up hardware PWM channel use this pin?
// Called while no GPIO lock is held.
Result<bool> is_pin_pwm(uint8_t pin);

}  // namespace korvane
