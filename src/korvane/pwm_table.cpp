#include "korvane/pwm_table.hpp"

namespace korvane {

int channel_gpio(uint8_t channel) {
    switch (channel) {
        case 0: return 18;
        case 1: return 19;
        default: return -1;
    }
}

bool ChannelTable::is_pin_pwm(uint8_t pin) const {
    int channel = pin == 18 ? 0 : pin == 19 ? 1 : -1;
    if (channel < 0) return false;
    return channels.contains(uint8_t(channel)) || setting_up.contains(uint8_t(channel));
}

PwmManagerState& shared_pwm_manager() {
    static PwmManagerState* state =
        new PwmManagerState{Lockable<std::shared_ptr<ChannelTableCell>>(std::make_shared<ChannelTableCell>())};
    return *state;
}

Result<std::shared_ptr<ChannelTableCell>> shared_channel_table() {
    auto guard = shared_pwm_manager().channels.lock("PWM manager lock");
    if (!guard.ok()) return std::move(guard).error();
    return std::shared_ptr<ChannelTableCell>(*guard);
}

// A forked child (os.fork, multiprocessing) starts with an empty channel
// table and never touches its parent's channels: the entries it inherited are
// forgotten without being destroyed (destroying one disables and unexports
// the parent's running channel), and their sysfs descriptors are closed with
// the other private descriptors (private_fd.hpp). The PWM manager lock and the
// table lock are held across the fork, in their usual order; whoever holds a
// channel lock holds the table lock, so no channel is half-written either.
// The GPIO side's fork handlers call these, in the one order of all our locks.
namespace {

ChannelTableCell* g_forking = nullptr;  // the table held across the fork in progress

}  // namespace

void pwm_table_before_fork() {
    g_forking = shared_pwm_manager().channels.lock_for_fork().get();
    g_forking->lock_for_fork();
}

void pwm_table_after_fork_in_parent() {
    g_forking->unlock_after_fork();
    shared_pwm_manager().channels.unlock_after_fork();
}

void pwm_table_after_fork_in_child() {
    g_forking->reset_in_child();
    shared_pwm_manager().channels.unlock_after_fork();
}

Result<bool> is_pin_pwm(uint8_t pin) {
    auto manager = shared_pwm_manager().channels.lock("PWM manager lock");
    if (!manager.ok()) return std::move(manager).error();
    auto table = (*manager)->lock("PWM channel table lock");
    if (!table.ok()) return std::move(table).error();
    return table->is_pin_pwm(pin);
}

}  // namespace korvane
