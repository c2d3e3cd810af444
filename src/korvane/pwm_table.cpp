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
    if (pin == 19) return channels.count(1) != 0;
    if (pin == 18) return channels.count(0) != 0;
    return false;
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

Result<bool> is_pin_pwm(uint8_t pin) {
    auto manager = shared_pwm_manager().channels.lock("PWM manager lock");
    if (!manager.ok()) return std::move(manager).error();
    auto table = (*manager)->lock("PWM channel table lock");
    if (!table.ok()) return std::move(table).error();
    return table->is_pin_pwm(pin);
}

}  // namespace korvane
