#include "korvane/i2c_bus_slot.hpp"

#include "periph/i2c_bus.hpp"

namespace korvane {

I2cManagerState& shared_i2c_manager() {
    static I2cManagerState* state = new I2cManagerState{Lockable<std::shared_ptr<BusSlot>>(std::make_shared<BusSlot>())};
    return *state;
}

Result<std::shared_ptr<BusSlot>> shared_bus_slot() {
    auto guard = shared_i2c_manager().bus_slot.lock("I2C manager lock");
    if (!guard.ok()) return std::move(guard).error();
    return std::shared_ptr<BusSlot>(*guard);
}

}  // namespace korvane
