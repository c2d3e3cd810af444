#include "python/heap_type.hpp"

#include <cstring>
#include <string>

namespace korvane::py {

PyTypeObject* make_heap_type(PyType_Spec& spec) {
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the type's tp_name is spec.name itself, not a copy: give it a name
    // that lives as long as the type, i.e. the process (each type is made once).
    spec.name = (new std::string(spec.name))->c_str();
#endif
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    // The dotted name lives on (in the type's own copy from 3.11, in the
    // spec's static string before); only the pointer the interpreter prints
    // moves past the module prefix.
    if (const char* dot = std::strrchr(type->tp_name, '.')) type->tp_name = dot + 1;
    return type;
}

}  // namespace korvane::py
