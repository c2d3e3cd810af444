/*
 * Keeps a process-wide list of raw pointers to every live SpiSlot, so that the pthread_atfork
 * handlers can reach each bus lock. make_spi_slot adds a slot under the list mutex, and the slot's
 * destructor removes it. Before a fork, the handlers take the list mutex, then every slot's lock,
 * then the private descriptors. After the fork they undo these steps in reverse order. The child
 * resets each bus instead of just unlocking it.
 */
#include "korvane_spi/spi_slots.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "periph/private_fd.hpp"
#include "periph/spi_bus.hpp"

namespace korvane {

namespace {

struct SlotList {
    std::mutex mutex;
    std::vector<SpiSlot*> slots;
};

// Never destroyed: a daemon thread may still be inside a transfer at exit.
SlotList& slot_list() {
    static SlotList* list = new SlotList;
    return *list;
}

void before_fork() {
    SlotList& l = slot_list();
    l.mutex.lock();
    // The list mutex is already held here, so no slot can be created or destroyed while its lock
    // is being taken.
    for (SpiSlot* s : l.slots) s->bus.lock_for_fork();
    periph::private_fds_before_fork();
}

void after_fork_in_parent() {
    SlotList& l = slot_list();
    periph::private_fds_after_fork_in_parent();
    for (SpiSlot* s : l.slots) s->bus.unlock_after_fork();
    l.mutex.unlock();
}

void after_fork_in_child() {
    SlotList& l = slot_list();
    periph::private_fds_after_fork_in_child();
    // The child gets its buses reset rather than unlocked, which leaves each slot empty (closed)
    // and its lock free.
    for (SpiSlot* s : l.slots) s->bus.reset_in_child();
    l.mutex.unlock();
}

}  // namespace

SpiSlot::~SpiSlot() {
    SlotList& l = slot_list();
    std::lock_guard lock(l.mutex);
    auto it = std::find(l.slots.begin(), l.slots.end(), this);
    if (it != l.slots.end()) l.slots.erase(it);
}

std::shared_ptr<SpiSlot> make_spi_slot(std::string path) {
    auto slot = std::make_shared<SpiSlot>(std::move(path));
    SlotList& l = slot_list();
    std::lock_guard lock(l.mutex);
    l.slots.push_back(slot.get());
    return slot;
}

Error closed_error(const SpiSlot& slot) { return Error::value("SPI bus " + slot.path + " is closed"); }

int register_spi_fork_handlers() {
    static int registered = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return registered;
}

}  // namespace korvane
