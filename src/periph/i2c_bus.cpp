/*
 * Opens /dev/i2c-N and runs transfers through the i2c-dev interface: plain read() and write(), a
 * combined write-then-read via I2C_RDWR, and SMBus I2C-block commands via I2C_SMBUS. Every failure
 * becomes an Error whose text starts with os_text() and adds a hint chosen by errno. open_error()
 * tells a missing i2c-dev module apart from a bus that is not enabled or a permission problem, and
 * transfer_error() explains acknowledge failures using the current address. set_address_now() has
 * to succeed before transfers reach the intended device: read() and write() use the address stored
 * in the kernel, while write_read() uses addr_.
 */
#include "periph/i2c_bus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::periph {

namespace {

// "OS error 121 (Remote I/O error) <doing> /dev/i2c-1"
std::string os_text(int err, const char* doing, const std::string& path) {
    return "OS error " + std::to_string(err) + " (" + std::strerror(err) + ") " + doing + " " + path;
}

// Pads to at least two hex digits, so 5 gives "0x05" and 72 gives "0x48".
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
}

// The /dev/i2c-N files that exist, in N order, e.g. "/dev/i2c-1, /dev/i2c-20".
std::string present_buses() {
    std::vector<std::pair<unsigned long, std::string>> found;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // The size check rejects the bare "i2c-", which has no number.
            if (n.size() <= 4 || n.substr(0, 4) != "i2c-") continue;
            if (!std::all_of(n.begin() + 4, n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            found.emplace_back(std::strtoul(e->d_name + 4, nullptr, 10), "/dev/" + std::string(n));
        }
        ::closedir(d);
    }
    // The pairs sort by number, so /dev/i2c-2 comes before /dev/i2c-10.
    std::sort(found.begin(), found.end());
    std::string out;
    for (auto& f : found) out += (out.empty() ? "" : ", ") + f.second;
    return out;
}

// The config.txt line that enables `bus` on a Raspberry Pi: bus 1 (GPIO 2/3) has its
// own parameter, the others an overlay named after them; empty for a number no
// overlay makes (the HDMI and camera buses, or one a driver numbers itself).
std::string enable_line(unsigned bus) {
    if (bus == 1) return "dtparam=i2c_arm=on";
    // For example, bus 3 gives "dtoverlay=i2c3", while bus 2 falls through and gets the empty
    // string.
    if (bus == 0 || (bus >= 3 && bus <= 6)) return "dtoverlay=i2c" + std::to_string(bus);
    return {};
}

// The kernel is taken to have the adapter if either sysfs path exists.
bool adapter_exists(unsigned bus) {
    std::string n = "i2c-" + std::to_string(bus);
    return ::access(("/sys/class/i2c-adapter/" + n).c_str(), F_OK) == 0 ||
           ::access(("/sys/bus/i2c/devices/" + n).c_str(), F_OK) == 0;
}

Error open_error(int err, unsigned bus, const std::string& path) {
    std::string text = os_text(err, "opening", path);
    // Checked first because ENOENT also matches the next branch: a missing device file with an
    // existing adapter points at the module, not at the bus setting.
    if (err == ENOENT && adapter_exists(bus)) {
        text += ": the kernel has I2C bus " + std::to_string(bus) +
                " but no device file for it: the i2c-dev module is not loaded (sudo modprobe i2c-dev; "
                "add i2c-dev to /etc/modules to load it at every boot)";
    } else if (err == ENOENT || err == ENODEV || err == ENXIO) {
        // Traced for bus 1 with ENOENT and no adapter: the hint reads "add dtparam=i2c_arm=on to
        // /boot/firmware/config.txt (or raspi-config, Interface Options, I2C) and reboot",
        // followed by the buses that are present.
        std::string line = enable_line(bus);
        std::string buses = present_buses();
        text += ": the bus is not enabled (on a Raspberry Pi: " +
                (line.empty() ? "no config.txt line of the Pi's enables bus " + std::to_string(bus)
                              : "add " + line + " to /boot/firmware/config.txt" +
                                    (bus == 1 ? " (or raspi-config, Interface Options, I2C)" : "") +
                                    " and reboot") +
                "); " + (buses.empty() ? std::string("no I2C bus is present") : "buses present: " + buses);
    } else if (err == EACCES || err == EPERM) {
        text += ": the user may not use " + path +
                " (add it to the 'i2c' group: sudo usermod -aG i2c $USER, then log in again)";
    }
    return Error::runtime(std::move(text), err);
}

}  // namespace

Result<std::unique_ptr<I2cBus>> I2cBus::open(unsigned bus) {
    std::string path = "/dev/i2c-" + std::to_string(bus);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return open_error(errno, bus, path);
    unsigned long funcs = 0;
    // The function mask is kept in the object; the two switches below run only for the features it
    // lists, so an adapter without them is never asked.
    if (::ioctl(fd.get(), I2C_FUNCS, &funcs) < 0)
        return Error::runtime(os_text(errno, "asking the functions of", path), errno);
    if ((funcs & I2C_FUNC_10BIT_ADDR) && ::ioctl(fd.get(), I2C_TENBIT, 0UL) < 0)
        return Error::runtime(os_text(errno, "turning ten-bit addressing off on", path), errno);
    if ((funcs & I2C_FUNC_SMBUS_PEC) && ::ioctl(fd.get(), I2C_PEC, 0UL) < 0)
        return Error::runtime(os_text(errno, "turning PEC off on", path), errno);
    return std::unique_ptr<I2cBus>(new I2cBus(PrivateFd(std::move(fd)), std::move(path), funcs));
}

Error I2cBus::transfer_error(const char* doing, int err) const {
    std::string text = os_text(err, doing, path_);
    // The Pi's adapters (i2c-bcm2835, i2c-designware) report every missing
    // acknowledge as EREMOTEIO, whether the address or a later data byte went
    // unanswered. ENXIO is what the i2c core's fault codes reserve for the
    // address phase alone.
    if (err == EREMOTEIO)
        text += ": no acknowledge from " + hex2(addr_) + " (the address or a data byte)";
    else if (err == ENXIO)
        text += ": no device acknowledged address " + hex2(addr_) + " (" + std::to_string(addr_) + ")";
    else if (err == EOPNOTSUPP)
        text += ": the adapter cannot do this kind of transfer";
    return Error::runtime(std::move(text), err);
}

Status I2cBus::set_address_now(uint16_t addr) {
    // Anything above kMaxAddress7 is refused before the kernel is asked.
    if (addr > kMaxAddress7)
        return Error::runtime("invalid address " + std::to_string(addr) + " (" + hex2(addr) +
                              "): a 7-bit address is at most 119 (0x77)");
    // Cleared first, so a failed ioctl leaves addr_held_ false while addr_ keeps its old value.
    addr_held_ = false;
    // I2C_SLAVE_FORCE sets the address even when a kernel driver is already bound to it.
    if (::ioctl(fd_.get(), I2C_SLAVE_FORCE, static_cast<unsigned long>(addr)) < 0)
        return Error::runtime(os_text(errno, "setting the slave address on", path_), errno);
    addr_ = addr;
    addr_held_ = true;
    return {};
}

Status I2cBus::write(const uint8_t* data, size_t n) {
    if (::write(fd_.get(), data, n) < 0) return transfer_error("writing to", errno);
    return {};
}

Status I2cBus::read(uint8_t* buf, size_t n) {
    if (::read(fd_.get(), buf, n) < 0) return transfer_error("reading from", errno);
    return {};
}

Status I2cBus::write_read(const uint8_t* w, size_t wn, uint8_t* r, size_t rn) {
    // If either side is empty, nothing goes on the bus and success is returned.
    if (wn == 0 || rn == 0) return {};
    // Both messages go in one I2C_RDWR call, so the read follows the write without a stop between
    // them; each message carries addr_ directly.
    i2c_msg msgs[2];
    msgs[0].addr = addr_;
    msgs[0].flags = 0;
    msgs[0].len = static_cast<uint16_t>(wn);
    msgs[0].buf = const_cast<uint8_t*>(w);
    msgs[1].addr = addr_;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = static_cast<uint16_t>(rn);
    msgs[1].buf = r;
    i2c_rdwr_ioctl_data rdwr{msgs, 2};
    if (::ioctl(fd_.get(), I2C_RDWR, &rdwr) < 0) return transfer_error("in a combined write-read on", errno);
    return {};
}

Status I2cBus::block_write(uint8_t command, const uint8_t* data, size_t n) {
    // Exceeding the block limit is reported as fatal, not as a runtime error.
    if (n > kMaxBlock)
        return Error::fatal("an I2C-block write of " + std::to_string(n) + " bytes reached " + path_ +
                            " (at most " + std::to_string(kMaxBlock) + ")");
    // A zero-length write is sent as an SMBus byte write, with `command` as the only byte.
    if (n == 0) {
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE, nullptr};
        if (::ioctl(fd_.get(), I2C_SMBUS, &args) < 0) return transfer_error("in a byte write on", errno);
        return {};
    }
    i2c_smbus_data block;
    // block[0] holds the length and the data starts at block[1]; for n = 3, block[0] is 3 and the
    // bytes fill block[1..3].
    block.block[0] = static_cast<uint8_t>(n);
    std::memcpy(block.block + 1, data, n);
    i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &block};
    if (::ioctl(fd_.get(), I2C_SMBUS, &args) < 0) return transfer_error("in an I2C-block write on", errno);
    return {};
}

Status I2cBus::block_read(uint8_t command, uint8_t* buf, size_t n) {
    // A larger request is cut to kMaxBlock without an error, so at most kMaxBlock bytes of buf are
    // filled.
    n = std::min(n, kMaxBlock);
    if (n == 0) return {};  // the kernel refuses an I2C-block read of 0 bytes
    i2c_smbus_data block;
    // The requested count goes in block[0] for the kernel to read.
    block.block[0] = static_cast<uint8_t>(n);
    i2c_smbus_ioctl_data args{I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &block};
    if (::ioctl(fd_.get(), I2C_SMBUS, &args) < 0) return transfer_error("in an I2C-block read on", errno);
    // The kernel sets block[0] to the count it read; never trust it past n.
    size_t got = std::min<size_t>(block.block[0], n);
    // Only `got` bytes are copied; the rest of buf is left as it was.
    std::memcpy(buf, block.block + 1, got);
    return {};
}

}  // namespace korvane::periph
