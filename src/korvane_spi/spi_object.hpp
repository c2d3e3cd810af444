// The SPIBus Python object and the frame every call on its device runs in.
#pragma once

#include <memory>
#include <type_traits>

#include "korvane_spi/spi_slots.hpp"
#include "periph/spi_bus.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace korvane {

struct SpiBusObject {
    PyObject_HEAD
    std::shared_ptr<SpiSlot> slot;
    unsigned bus;
    unsigned device;
};

inline SpiSlot& slot_of(PyObject* self) { return *reinterpret_cast<SpiBusObject*>(self)->slot; }

// Runs `work(bus)` (returning a Status or a Result) with the interpreter lock
// released and the slot's lock held; a closed bus fails first. The slot's lock
// is free again before the interpreter lock is asked for.
template <class F>
auto on_bus(PyObject* self, const char* what, F&& work) {
    using R = std::invoke_result_t<F&, periph::SpiBus&>;
    SpiSlot& slot = slot_of(self);
    return py::without_gil(what, [&]() -> R {
        auto held = slot.bus.lock("SPI bus lock");
        if (!held.ok()) return std::move(held).error();
        if (!*held) return closed_error(slot);
        return work(**held);
    });
}

// Class object (borrowed reference), created at import.
PyTypeObject* spi_bus_type();
bool init_spi_bus_type(PyObject* module);

// The methods that move data (spi_transfers.cpp).
PyObject* spi_transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* spi_transfer_segments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The Segment tuple class, made at import (spi_transfers.cpp).
bool init_segment_type(PyObject* module);

}  // namespace korvane
