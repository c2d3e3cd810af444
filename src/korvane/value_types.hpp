// The four enumerated value classes: PinState, LogicLevel, TriggerEdge and
// InternPullResistorState. Each instance carries one small number.
#pragma once

#include <cstdint>

#include "python/ref.hpp"

namespace korvane {

enum class ValueClass : uint8_t { PinState, LogicLevel, TriggerEdge, InternPullResistorState };

// Numbers of the members. HIGH is 0 and LOW is 1 in both PinState and LogicLevel.
namespace pin_state { constexpr uint8_t HIGH = 0, LOW = 1; }
namespace logic_level { constexpr uint8_t HIGH = 0, LOW = 1; }
namespace trigger_edge { constexpr uint8_t RISING = 0, FALLING = 1, BOTH = 2; }
namespace pull { constexpr uint8_t PULLUP = 0, PULLDOWN = 1, EXTERNAL = 2, AUTO = 3; }

// Creates the class object (once per process); borrowed reference.
PyTypeObject* value_class_type(ValueClass c);
bool init_value_classes();

// An instance: one small number.
struct ValueObject {
    PyObject_HEAD
    uint8_t number;
};

namespace value_detail {
extern PyTypeObject* g_types[4];
// The values that methods return: one immutable instance per member, made once
// and distinct from the class attributes.
extern PyObject* g_results[4][4];
[[gnu::cold]] void wrong_value_class(PyObject* o, ValueClass c, const char* name);  // sets the TypeError
}  // namespace value_detail

// A value of class `c` holding `number`, as methods return it: equal to the
// class attribute but not the same object. Instances are immutable, so one per
// member is made at import and handed out again (a new reference each time).
inline PyObject* make_value(ValueClass c, uint8_t number) {
    PyObject* v = value_detail::g_results[static_cast<int>(c)][number];
    Py_INCREF(v);
    return v;
}

// Argument conversion: the object must be an instance of class `c`. Sets
// TypeError "argument '<name>': '<type>' object cannot be converted to '<class>'".
inline bool to_value(PyObject* o, ValueClass c, const char* name, uint8_t& out) {
    PyTypeObject* t = value_detail::g_types[static_cast<int>(c)];
    if (Py_IS_TYPE(o, t) || PyObject_TypeCheck(o, t)) [[likely]] {
        out = reinterpret_cast<ValueObject*>(o)->number;
        return true;
    }
    value_detail::wrong_value_class(o, c, name);
    return false;
}

}  // namespace korvane
