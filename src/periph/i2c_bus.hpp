// An I2C bus through the kernel's i2c-dev interface (/dev/i2c-N).
//
// The bus object owns the device file and the slave address last set on it.
// It is not thread-safe: its owner serialises every call (the bus lock). The
// device file is this process's alone: a forked child's copy of it is closed
// at the fork (see private_fd.hpp), since the slave address belongs to the
// open file and a shared one would let parent and child redirect each other's
// transfers.
// Every call blocks for as long as the transfer takes; none touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "periph/private_fd.hpp"
#include "periph/unique_fd.hpp"

namespace korvane::periph {

class I2cBus {
public:
    // i2c-dev moves at most this many bytes in one message: a plain read() or
    // write() of more is cut to this length without an error, and I2C_RDWR
    // refuses a longer message.
    static constexpr size_t kMaxMessage = 8192;
    // The most bytes of an SMBus I2C-block transfer after the command byte.
    static constexpr size_t kMaxBlock = 32;
    // The highest address that 7-bit addressing can set.
    static constexpr uint16_t kMaxAddress7 = 0x77;

    // Opens /dev/i2c-<bus> read-write (close-on-exec), asks the adapter's
    // functions, and turns ten-bit addressing and PEC off where the adapter has
    // them. Starts with 7-bit addressing and no slave address set.
    static Result<std::unique_ptr<I2cBus>> open(unsigned bus);

    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    const std::string& path() const { return path_; }
    unsigned long functions() const { return funcs_; }
    uint16_t address() const { return addr_; }

    // Above 0x77: refused without a system call. Otherwise set with
    // I2C_SLAVE_FORCE, so a device a kernel driver has claimed still answers,
    // unless this descriptor holds that address already: the address belongs to
    // the open file, only this object sets it on its descriptor (which no
    // other process shares, see above), and transfers leave it as it is.
    Status set_address(uint16_t addr) {
        if (addr == addr_ && addr_held_) [[likely]]
            return {};
        return set_address_now(addr);
    }

    // One plain write message of `n` bytes (n <= kMaxMessage).
    Status write(const uint8_t* data, size_t n);
    // One plain read message of `n` bytes into buf (n <= kMaxMessage); bytes
    // that the read does not deliver keep their earlier content.
    Status read(uint8_t* buf, size_t n);
    // One I2C_RDWR of two messages, write then read, with a repeated START
    // between them. Sends nothing when either side is empty. Both lengths are
    // at most kMaxMessage.
    Status write_read(const uint8_t* w, size_t wn, uint8_t* r, size_t rn);
    // SMBus I2C-block write: the command, then the n bytes (n <= kMaxBlock;
    // more is refused as a broken invariant, never cut short). An empty block
    // goes out as SMBus send-byte of the command, which puts the same bytes on
    // the wire (the kernel refuses an I2C-block write of 0 bytes).
    Status block_write(uint8_t command, const uint8_t* data, size_t n);
    // SMBus I2C-block read of min(n, 32) bytes after the command, copied to the
    // start of buf; the rest of buf is left as it is. Sends nothing when n is 0.
    Status block_read(uint8_t command, uint8_t* buf, size_t n);

private:
    I2cBus(PrivateFd fd, std::string path, unsigned long funcs)
        : fd_(std::move(fd)), path_(std::move(path)), funcs_(funcs) {}

    Error transfer_error(const char* doing, int err) const;
    Status set_address_now(uint16_t addr);

    PrivateFd fd_;
    std::string path_;
    unsigned long funcs_ = 0;
    uint16_t addr_ = 0;
    bool addr_held_ = false;  // the descriptor holds addr_ (set by us, and not failed since)
};

}  // namespace korvane::periph
