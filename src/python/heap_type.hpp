// Heap types created from specs.
#pragma once

#include "python/ref.hpp"

namespace korvane::py {

// Creates a heap type from `spec`, whose name must be "module.Class" in static
// storage: Python 3.10 and older keep pointing at it. The class keeps
// `__module__` from the dotted name, while its type name (what the
// interpreter's own messages show) is the bare class name.
PyTypeObject* make_heap_type(PyType_Spec& spec);

}  // namespace korvane::py
