#include "korvane/pin_registry.hpp"

#include <pthread.h>

#include <cassert>
#include <cerrno>

#include "korvane/exit_gate.hpp"
#include "korvane/i2c_bus_slot.hpp"
#include "korvane/pwm_table.hpp"
#include "periph/line_request.hpp"
#include "periph/private_fd.hpp"
#include "python/ref.hpp"

namespace korvane {

GpioManager& shared_gpio_manager() {
    // Created once, even when several threads ask at the same moment; never
    // destroyed, so dispatch threads may use it until the process is gone.
    static GpioManager* manager = new GpioManager{Lockable<std::shared_ptr<Registry>>(std::make_shared<Registry>())};
    return *manager;
}

Result<std::shared_ptr<Registry>> new_shared_reference() {
    auto guard = shared_gpio_manager().pin_manager.lock("GPIO manager lock");
    if (!guard.ok()) return std::move(guard).error();
    return std::shared_ptr<Registry>(*guard);
}

void sync_slot(Registry& registry, const PinManager& pm, uint8_t pin) {
    assert(PyGILState_Check());  // see PinSlots
    const std::shared_ptr<Pin>* record = pm.input_pins.find(pin);
    PinSlots::Kind kind = PinSlots::kInput;
    if (!record && !pm.pwm_configs.contains(pin)) {
        record = pm.output_pins.find(pin);
        kind = PinSlots::kOutput;
    }
    if (!record || !(*record)->request) {
        registry.slots.set(pin, PinSlots::kNone, -1, 0);
        return;
    }
    const Pin& rec = **record;
    if (kind == PinSlots::kInput ? !rec.pin_type.is_input() : !rec.pin_type.is_output()) kind = PinSlots::kNone;
    registry.slots.set(pin, kind, rec.request->fd(), rec.logic_level);
}

// A forked child (os.fork, multiprocessing) starts with an empty registry of
// its own and never touches its parent's lines, eventfds or threads: the
// records it inherited are forgotten without being destroyed (destroying
// them would stop the parent's dispatch threads through the shared eventfds,
// join generator threads that do not exist here, and release Python
// references of objects the child may still use), their descriptors are
// closed (so that the parent's release of a line really releases it), and
// every lock of ours is taken across the fork, so the child's copies are
// consistent and free. The I2C bus slot takes part the same way: the child's
// bus starts closed (i2c_bus_slot.hpp); so does the hardware PWM channel
// table (pwm_table.cpp). Lock order as everywhere: manager, registry, the exit
// gate, the I2C manager and bus locks, the PWM manager and channel table, then
// the descriptor list (the bus lock is held while an open bus's descriptor is
// listed). No PWM lock is waited for with a GPIO or I2C lock held, nor the
// reverse; the exit gate's holders and the list's take no other lock. The
// child never unlocks the old exit gate (it gets a fresh one), so to a
// lock-order checker every lock it takes later is taken under that gate: the
// I2C and PWM locks come after the gate here, which matches.
namespace {

Registry* g_forking = nullptr;  // the registry held across the fork in progress

void before_fork() {
    auto& manager = shared_gpio_manager().pin_manager;
    g_forking = manager.lock_for_fork().get();
    g_forking->lock_for_fork();
    exit_gate_before_fork();
    i2c_before_fork();
    pwm_table_before_fork();
    periph::private_fds_before_fork();
}

void after_fork_in_parent() {
    periph::private_fds_after_fork_in_parent();
    pwm_table_after_fork_in_parent();
    i2c_after_fork_in_parent();
    exit_gate_after_fork_in_parent();
    g_forking->unlock_after_fork();
    shared_gpio_manager().pin_manager.unlock_after_fork();
}

void after_fork_in_child() {
    periph::private_fds_after_fork_in_child();
    pwm_table_after_fork_in_child();
    i2c_after_fork_in_child();
    exit_gate_after_fork_in_child();
    g_forking->reset_in_child();
    shared_gpio_manager().pin_manager.unlock_after_fork();
}

}  // namespace

int register_fork_handlers() { return ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

}  // namespace korvane
