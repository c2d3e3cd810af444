// The Python objects of the three manager classes. Each is only a handle on
// its class's one process-wide state.
#pragma once

#include <memory>

#include "korvane/i2c_bus_slot.hpp"
#include "korvane/pin_registry.hpp"
#include "korvane/pwm_table.hpp"
#include "python/ref.hpp"

namespace korvane {

struct KorvaneObject {
    PyObject_HEAD
    std::shared_ptr<Registry> pin_manager;
};

struct PwmManagerObject {
    PyObject_HEAD
    std::shared_ptr<ChannelTableCell> channels;
};

struct I2cManagerObject {
    PyObject_HEAD
    std::shared_ptr<BusSlot> bus_slot;
};

inline Registry& registry_of(PyObject* self) { return *reinterpret_cast<KorvaneObject*>(self)->pin_manager; }

// Class objects, created at import (borrowed references).
PyTypeObject* korvane_type();
PyTypeObject* pwm_manager_type();
PyTypeObject* i2c_manager_type();
bool init_korvane_type();
bool init_pwm_manager_type();
bool init_i2c_manager_type();

}  // namespace korvane
