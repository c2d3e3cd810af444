// An SPI device through the kernel's spidev interface (/dev/spidevB.D).
//
// The object owns the device file. It is not thread-safe: its owner serialises
// every call. The device file is this process's alone (a forked child's copy
// is closed at the fork, see private_fd.hpp): the mode and clock belong to the
// device, and a transfer the parent has in flight must not be the child's.
// Every call blocks for as long as the transfer takes; none touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "periph/private_fd.hpp"

namespace korvane::periph {

// One segment of a message: its own buffers, and settings where nonzero.
struct SpiSegment {
    const uint8_t* tx = nullptr;  // null: zeros go out
    uint8_t* rx = nullptr;        // null: what comes in is dropped
    uint32_t len = 0;
    uint32_t speed_hz = 0;      // 0: the device's max_speed_hz
    uint16_t delay_usecs = 0;   // after the segment, before CS changes or the next segment
    uint8_t bits_per_word = 0;  // 0: the device's bits_per_word
    bool cs_change = false;     // between segments: release CS; after the last: keep it active
};

class SpiBus {
public:
    // The mode bits a program may set (linux/spi/spi.h): the clock's phase and
    // polarity, and the flags below.
    static constexpr uint32_t kCpha = 0x01, kCpol = 0x02, kCsHigh = 0x04, kLsbFirst = 0x08, kThreeWire = 0x10,
                              kLoop = 0x20, kNoCs = 0x40;
    // spidev's per-message limit when its parameter cannot be read (its default).
    static constexpr size_t kDefaultBufsiz = 4096;
    // The most segments one SPI_IOC_MESSAGE can carry (the ioctl's size field
    // has 14 bits, a segment takes 32 bytes).
    static constexpr size_t kMaxSegments = 511;

    // Opens /dev/spidev<bus>.<device> read-write (close-on-exec) and reads its
    // settings and spidev's bufsiz.
    static Result<std::unique_ptr<SpiBus>> open(unsigned bus, unsigned device);

    SpiBus(const SpiBus&) = delete;
    SpiBus& operator=(const SpiBus&) = delete;

    const std::string& path() const { return path_; }
    // The most bytes one message may carry in total (spidev's bufsiz).
    size_t bufsiz() const { return bufsiz_; }

    // The settings as the kernel holds them.
    Result<uint32_t> mode();
    Result<uint32_t> max_speed_hz();
    Result<uint8_t> bits_per_word();

    // Each writes the setting and reads it back. A setting the controller
    // refuses (or changes) leaves the old one and fails with a ValueError that
    // names it and, where it can be found out, what the controller offers.
    Status set_mode(uint32_t mode);
    Status set_max_speed_hz(uint32_t hz);
    Status set_bits_per_word(uint8_t bits);

    // One SPI_IOC_MESSAGE of the segments (1 to kMaxSegments, their lengths
    // together at most bufsiz()). Full duplex: every segment's rx, where set,
    // gets as many bytes as its tx sends.
    Status message(const SpiSegment* segs, size_t n);

private:
    SpiBus(PrivateFd fd, std::string path, unsigned bus, unsigned device, size_t bufsiz)
        : fd_(std::move(fd)), path_(std::move(path)), bus_(bus), device_(device), bufsiz_(bufsiz) {}

    Error os_fail(const char* doing, int err) const;
    std::string offered_flags(uint32_t old_mode);
    std::string offered_bits(uint8_t old_bits);

    PrivateFd fd_;
    std::string path_;
    unsigned bus_ = 0, device_ = 0;
    size_t bufsiz_ = kDefaultBufsiz;
};

// spidev's bufsiz from /sys/module/spidev/parameters/bufsiz; kDefaultBufsiz
// when it cannot be read.
size_t read_spidev_bufsiz();

// What config.txt needs for /dev/spidev<bus>.<device> on a Raspberry Pi.
std::string spi_enable_hint(unsigned bus, unsigned device);

}  // namespace korvane::periph
