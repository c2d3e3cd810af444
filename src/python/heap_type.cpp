#include "python/heap_type.hpp"

#include <cstring>

namespace korvane::py {

PyTypeObject* make_heap_type(PyType_Spec& spec) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    // The dotted name lives on (in the type's own copy from 3.11, in the
    // spec's static string before); only the pointer the interpreter prints
    // moves past the module prefix.
    if (const char* dot = std::strrchr(type->tp_name, '.')) type->tp_name = dot + 1;
    return type;
}

}  // namespace korvane::py
