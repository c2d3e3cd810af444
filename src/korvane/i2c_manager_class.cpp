// The I2CManager class: a handle on the shared I2C bus slot.
#include <new>

#include "korvane/manager_objects.hpp"
#include "python/errors.hpp"
#include "python/heap_type.hpp"

namespace korvane {

namespace {

PyTypeObject* g_type = nullptr;

constexpr const char* kClassDoc =
    "I2CManager()\n--\n\n"
    "I2CManager provides methods to manage I2C communication.\n\nExample usage in Python:\n\n```python\n"
    "i2c_manager = i2c_manager.I2CManager()\n"
    "i2c_manager.open(bus=1)\n"
    "i2c_manager.write_byte(0x20, 0xFF)\n"
    "data = i2c_manager.read_byte(0x20)\n"
    "i2c_manager.close()\n```";

PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyObject* i2c_manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    auto slot = shared_bus_slot();
    if (!slot.ok()) {
        py::raise(slot.error());
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<I2cManagerObject*>(self)->bus_slot) std::shared_ptr<BusSlot>(std::move(*slot));
    return self;
}

void i2c_manager_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<I2cManagerObject*>(self)->bus_slot.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace

bool init_i2c_manager_type() {
    if (g_type) return true;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_new, reinterpret_cast<void*>(i2c_manager_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(i2c_manager_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"korvane.I2CManager", sizeof(I2cManagerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    g_type = py::make_heap_type(spec);
    return g_type != nullptr;
}

PyTypeObject* i2c_manager_type() { return g_type; }

}  // namespace korvane
