// The device slot of each SPIBus object, and what a fork does to them.
#pragma once

#include <memory>
#include <string>

#include "common/lock.hpp"
#include "common/result.hpp"

namespace korvane {

namespace periph {
class SpiBus;
}

// Empty once the bus is closed. The lock is held across each call's system
// calls and taken with the interpreter lock released only.
struct SpiSlot {
    explicit SpiSlot(std::string p) : path(std::move(p)) {}
    ~SpiSlot();
    SpiSlot(const SpiSlot&) = delete;
    SpiSlot& operator=(const SpiSlot&) = delete;

    const std::string path;  // "/dev/spidev0.0", for the closed bus's message
    Lockable<std::unique_ptr<periph::SpiBus>> bus;
};

// A slot that takes part in forks for as long as it lives.
std::shared_ptr<SpiSlot> make_spi_slot(std::string path);

// "SPI bus /dev/spidev0.0 is closed" (ValueError, as for a closed file).
Error closed_error(const SpiSlot& slot);

// Around fork(): every slot's lock is held across it (the slot list's lock
// first); a forked child's buses are all closed, their slots free and
// unbroken, and it never touches its parent's descriptors (closed at the fork
// with the other private ones, see private_fd.hpp). Waiting for a slot's lock
// here is bounded by one message: its holders took it without the interpreter
// lock (which the forking thread holds) and let it go before they ask for that
// lock again; no call starts meanwhile.
int register_spi_fork_handlers();

}  // namespace korvane
