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

// Around fork(), called from the module's pthread_atfork handlers (see
// register_fork_handlers): the I2C manager lock and the bus lock are held
// across the fork; the forked child's bus is closed, its slot free and
// unbroken, and it opens a bus of its own before its first transfer. The
// parent's bus object is left to the parent: the child never destroys it, and
// its descriptor is closed in the child with the other private descriptors.
void i2c_before_fork();
void i2c_after_fork_in_parent();
void i2c_after_fork_in_child();

}  // namespace korvane
