// The one I2C bus slot shared by every I2CManager object.
#pragma once

#include <memory>

#include "common/lock.hpp"
#include "common/result.hpp"

namespace korvane {

namespace periph {
class I2cBus;
}

// Empty while the bus is closed. Guarded by the bus lock, held across the slave
// address and the transfer of each call.
using BusSlot = Lockable<std::unique_ptr<periph::I2cBus>>;

struct I2cManagerState {
    Lockable<std::shared_ptr<BusSlot>> bus_slot;  // the I2C manager lock
};
I2cManagerState& shared_i2c_manager();

Result<std::shared_ptr<BusSlot>> shared_bus_slot();

}  // namespace korvane
