/*
 * Builds the four enumerated Python classes from the kClasses table and hands out their instances.
 * init_value_classes must run first, because g_types, g_reprs and g_results start out null;
 * to_value, make_value and value_class_type only read what it filled in. For each class,
 * create_class makes an immutable heap type, interns one repr string per member, stores one
 * instance per member as a class attribute and makes a second, separate instance per member in
 * g_results for methods to return. Every instance holds a single member number; equality compares
 * that number within one class, hashing is disabled, and Python code cannot construct new
 * instances.
 */
#include "korvane/value_types.hpp"

#include <array>
#include <string>

#include "python/heap_type.hpp"

namespace korvane {

using value_detail::g_results;
using value_detail::g_types;

namespace {

// One row per ValueClass, in enum order. members and reprs are indexed by member number, and only
// the first count entries are used.
struct ClassInfo {
    const char* name;
    const char* dotted;  // the type keeps pointing at it (Python 3.10 does not copy it)
    std::array<const char*, 4> members;
    std::array<const char*, 4> reprs;
    uint8_t count;
};

constexpr ClassInfo kClasses[] = {
    {"PinState", "korvane.PinState", {"HIGH", "LOW"}, {"PinState.HIGH", "PinState.LOW"}, 2},
    {"LogicLevel", "korvane.LogicLevel", {"HIGH", "LOW"}, {"LogicLevel.HIGH", "LogicLevel.LOW"}, 2},
    {"TriggerEdge",
     "korvane.TriggerEdge",
     {"RISING", "FALLING", "BOTH"},
     {"TriggerEdge.RISING", "TriggerEdge.FALLING", "TriggerEdge.BOTH"},
     3},
    {"InternPullResistorState",
     "korvane.InternPullResistorState",
     {"PULLUP", "PULLDOWN", "EXTERNAL", "AUTO"},
     {"InternPullResistorState.PULLUP", "InternPullResistorState.PULLDOWN", "InternPullResistorState.EXTERNAL",
      "InternPullResistorState.AUTO"},
     4},
};

// One docstring is shared by all four classes.
constexpr const char* kDoc = "Enum representing the GPIO pin state types.";

// Interned repr strings, one per member, so repr() allocates nothing.
PyObject* g_reprs[4][4] = {};

// Returns the first class that t is or derives from, or -1 when there is none. A class that has
// not been created yet has a null g_types entry and is skipped.
int class_index(PyTypeObject* t) {
    for (int i = 0; i < 4; ++i)
        if (g_types[i] && PyType_IsSubtype(t, g_types[i])) return i;
    return -1;
}

PyObject* value_repr(PyObject* self) {
    int c = class_index(Py_TYPE(self));
    uint8_t n = reinterpret_cast<ValueObject*>(self)->number;
    PyObject* r = g_reprs[c][n];
    Py_INCREF(r);
    return r;
}

PyObject* value_int(PyObject* self) {
    return PyLong_FromLong(reinterpret_cast<ValueObject*>(self)->number);
}

// A value of another class yields NotImplemented. Python then falls back to identity for ==, so
// PinState.HIGH == LogicLevel.HIGH is False even though both hold 0. Ordering operators also end
// as TypeError.
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
    int c = class_index(Py_TYPE(self));
    if (c < 0 || !PyObject_TypeCheck(other, g_types[c])) Py_RETURN_NOTIMPLEMENTED;
    bool equal = reinterpret_cast<ValueObject*>(self)->number == reinterpret_cast<ValueObject*>(other)->number;
    switch (op) {
        case Py_EQ: return PyBool_FromLong(equal);
        case Py_NE: return PyBool_FromLong(!equal);
        default: Py_RETURN_NOTIMPLEMENTED;
    }
}

// Installed as tp_new so that calling the class from Python, for example PinState(), raises
// TypeError; instances come only from new_instance.
PyObject* value_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
    return nullptr;
}

// The memory came from PyObject_Malloc in new_instance, so it is freed with PyObject_Free. The
// type reference that PyObject_Init took for the heap type is dropped last.
void value_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(tp);
}

// Instances hold no references and are not tracked by the garbage collector,
// so the small-object allocator and a plain header are all they need.
PyObject* new_instance(PyTypeObject* type, uint8_t number) {
    void* mem = PyObject_Malloc(sizeof(ValueObject));
    if (!mem) return PyErr_NoMemory();
    PyObject* o = PyObject_Init(static_cast<PyObject*>(mem), type);  // also takes a reference to the type
    reinterpret_cast<ValueObject*>(o)->number = number;
    return o;
}

bool create_class(int c) {
    const ClassInfo& info = kClasses[c];
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_repr, reinterpret_cast<void*>(value_repr)},
        {Py_nb_int, reinterpret_cast<void*>(value_int)},
        {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_new, reinterpret_cast<void*>(value_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
        {0, nullptr},
    };
    // Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting class attributes. The members are
    // written straight into tp_dict, which is why PyType_Modified follows.
    PyType_Spec spec = {info.dotted, sizeof(ValueObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    auto* type = py::make_heap_type(spec);
    if (!type) return false;
    for (uint8_t n = 0; n < info.count; ++n) {
        g_reprs[c][n] = PyUnicode_InternFromString(info.reprs[n]);
        if (!g_reprs[c][n]) return false;
    }
    // These class attributes are distinct objects from the g_results instances made next, so a
    // returned value == the attribute but is not it.
    for (uint8_t n = 0; n < info.count; ++n) {
        py::Ref member = py::Ref::steal(new_instance(type, n));
        if (!member || PyDict_SetItemString(type->tp_dict, info.members[n], member.get()) < 0) {
            Py_DECREF(type);
            return false;
        }
    }
    for (uint8_t n = 0; n < info.count; ++n) {
        g_results[c][n] = new_instance(type, n);
        if (!g_results[c][n]) {
            Py_DECREF(type);
            return false;
        }
    }
    // tp_dict was changed directly, so the type's attribute cache must be invalidated. g_types is
    // set only after every step has succeeded, so a failed class stays null and the next
    // init_value_classes call retries it.
    PyType_Modified(type);
    g_types[c] = type;
    return true;
}

}  // namespace

// Classes that already exist are skipped, so repeated calls are cheap. The first failure stops the
// loop with the Python error still set.
bool init_value_classes() {
    for (int c = 0; c < 4; ++c)
        if (!g_types[c] && !create_class(c)) return false;
    return true;
}

PyTypeObject* value_class_type(ValueClass c) { return g_types[static_cast<int>(c)]; }

namespace value_detail {

PyTypeObject* g_types[4] = {};
PyObject* g_results[4][4] = {};

void wrong_value_class(PyObject* o, ValueClass c, const char* name) {
    // %.200s caps the offending type name at 200 characters.
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be converted to '%s'", name,
                 Py_TYPE(o)->tp_name, kClasses[static_cast<int>(c)].name);
}

}  // namespace value_detail

}  // namespace korvane
