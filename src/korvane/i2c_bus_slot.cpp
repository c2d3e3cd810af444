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

// The thread that forks holds the interpreter lock (os.fork runs the prepare
// handlers from inside the call). Waiting for the bus lock here is still
// bounded by one transfer: every holder of the bus lock got it with the
// interpreter lock released and lets it go before it asks for the interpreter
// lock again (the frame in i2c_transfers.cpp, open_bus and close_bus in
// i2c_manager_class.cpp), and only system calls and C++ code run between. A
// thread queued for the bus lock can only have entered its call before the
// fork began; no new call starts while the forking thread keeps the
// interpreter lock, so the queue ahead of it is finite. The I2C manager lock
// is only taken with the interpreter lock held, so nobody else has it now.
namespace {

BusSlot* g_forking = nullptr;  // the slot held across the fork in progress

}  // namespace

void i2c_before_fork() {
    g_forking = shared_i2c_manager().bus_slot.lock_for_fork().get();
    g_forking->lock_for_fork();
}

void i2c_after_fork_in_parent() {
    g_forking->unlock_after_fork();
    shared_i2c_manager().bus_slot.unlock_after_fork();
}

void i2c_after_fork_in_child() {
    g_forking->reset_in_child();
    shared_i2c_manager().bus_slot.unlock_after_fork();
}

}  // namespace korvane
