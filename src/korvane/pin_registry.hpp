// The registry of claimed GPIO pins shared by every Korvane object.
//
// Lock order: manager lock -> registry lock -> handle lock. A thread
// holding any of them never waits for the interpreter lock and never waits for
// another thread (see callbacks.cpp for how dispatch threads are ended).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/lock.hpp"
#include "common/result.hpp"

namespace korvane {

namespace periph {
class InputLine;
class OutputLine;
class LineRequest;
}  // namespace periph

// A claimed line, guarded by its handle lock.
using InputHandle = Lockable<std::unique_ptr<periph::InputLine>>;
using OutputHandle = Lockable<std::unique_ptr<periph::OutputLine>>;

struct PinType {
    std::variant<std::shared_ptr<InputHandle>, std::shared_ptr<OutputHandle>> handle;

    std::shared_ptr<InputHandle> input() const {
        auto* p = std::get_if<0>(&handle);
        return p ? *p : nullptr;
    }
    std::shared_ptr<OutputHandle> output() const {
        auto* p = std::get_if<1>(&handle);
        return p ? *p : nullptr;
    }
    bool is_input() const { return handle.index() == 0; }
    bool is_output() const { return handle.index() == 1; }
};

// The record of one claimed pin. It never changes after it is made (a pin set
// up anew gets a new record), so it needs no lock of its own: whoever holds a
// reference may read it.
struct Pin {
    PinType pin_type;
    uint8_t logic_level;  // LogicLevel number
    // The line's kernel request, shared with its handle. Reading or driving the
    // level is one ioctl on it, safe beside anything else done to the line.
    std::shared_ptr<periph::LineRequest> request;
};

struct Callback;  // callbacks.hpp

struct PwmConfig {
    double frequency_hz = 1000.0;
    double duty_cycle = 0.0;
    uint8_t logic_level = 0;
    bool running = false;
};

// A map keyed by pin number. Pin numbers are 8-bit, so a flat table of 256
// slots beats hashing; walking it visits pins in number order.
template <class T>
class PinMap {
public:
    bool contains(uint8_t pin) const { return slots_[pin].has_value(); }
    T* find(uint8_t pin) { return slots_[pin] ? &*slots_[pin] : nullptr; }
    const T* find(uint8_t pin) const { return slots_[pin] ? &*slots_[pin] : nullptr; }
    // Inserts or replaces.
    T& insert(uint8_t pin, T value) {
        if (!slots_[pin]) ++size_;
        slots_[pin] = std::move(value);
        return *slots_[pin];
    }
    // Removes the key and hands its value to the caller.
    std::optional<T> remove(uint8_t pin) {
        std::optional<T> out;
        if (slots_[pin]) {
            out = std::move(slots_[pin]);
            slots_[pin].reset();
            --size_;
        }
        return out;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    template <class F>
    void for_each(F&& f) const {
        if (size_ == 0) return;
        for (unsigned p = 0; p < 256; ++p)
            if (slots_[p]) f(static_cast<uint8_t>(p), *slots_[p]);
    }

private:
    std::array<std::optional<T>, 256> slots_{};
    size_t size_ = 0;
};

struct PinManager {
    PinMap<std::shared_ptr<Pin>> input_pins;
    PinMap<std::shared_ptr<Pin>> output_pins;
    PinMap<std::vector<std::shared_ptr<Callback>>> callbacks;
    PinMap<PwmConfig> pwm_configs;
};
// What set_output_pin and get_pin need of each pin, one word per pin number,
// read without the registry lock: the kind of line (none, input, output), its
// logic level and its request's descriptor. An output driven by software PWM
// shows as none, so that the locked path reports it.
//
// Why a descriptor read here is never stale (closed, or reused by another
// file): readers hold the interpreter lock from the load to the end of their
// ioctl, and every change of a word (sync_slot) is made holding the
// interpreter lock and the registry lock, before the record it describes can
// go. A word taken away is therefore never in use by a reader, and a line is
// closed only after its record has left the registry. The module keeps the
// interpreter lock (it does not declare itself free-threading safe).
class PinSlots {
public:
    enum Kind : uint64_t { kNone = 0, kInput = 1, kOutput = 2 };

    struct Line {
        int fd;
        uint8_t logic_level;
    };

    // The pin's line when it is of `kind`, otherwise nothing.
    std::optional<Line> find(uint8_t pin, Kind kind) const {
        uint64_t w = words_[pin].load(std::memory_order_acquire);
        if ((w >> 40) != kind) return std::nullopt;
        return Line{static_cast<int>(static_cast<uint32_t>(w)), static_cast<uint8_t>(w >> 32)};
    }
    void set(uint8_t pin, Kind kind, int fd, uint8_t logic_level) {
        uint64_t w = fd < 0 ? 0 : (uint64_t(kind) << 40) | (uint64_t(logic_level) << 32) | uint32_t(fd);
        words_[pin].store(w, std::memory_order_release);
    }
    void clear() {
        for (auto& w : words_) w.store(0, std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<uint64_t>, 256> words_{};
};

// The registry lock guards the four maps; `slots` mirrors them for the two
// hot paths (sync_slot after every change of a pin's entries).
struct Registry : Lockable<PinManager> {
    PinSlots slots;

    // In a forked child (see register_fork_handlers).
    void reset_in_child() {
        slots.clear();
        Lockable<PinManager>::reset_in_child();
    }
};

// Makes the pin's word say what the maps say. With the registry lock (`pm` is
// what it guards) and the interpreter lock held.
void sync_slot(Registry& registry, const PinManager& pm, uint8_t pin);

// The shared GPIO manager: created on first use, never destroyed.
struct GpioManager {
    Lockable<std::shared_ptr<Registry>> pin_manager;  // the manager lock
};
GpioManager& shared_gpio_manager();

// A new shared reference to the one PinManager (what a Korvane object holds).
Result<std::shared_ptr<Registry>> new_shared_reference();

// Makes every forked child start with an empty registry and a closed I2C bus
// (pin_registry.cpp).
// Once per process, at import; returns pthread_atfork's error number.
int register_fork_handlers();

inline bool is_input_pin(uint8_t pin, const PinManager& pm) { return pm.input_pins.contains(pin); }
inline bool is_output_pin(uint8_t pin, const PinManager& pm) { return pm.output_pins.contains(pin); }

}  // namespace korvane
