// Private functions of the korvane module for its gpiozero pin factory
// (src/korvane_gpiozero.py). Underscore names, not in __all__ nor the stubs:
// they are no part of the module's interface and may change with the factory.
#pragma once

#include "python/ref.hpp"

namespace korvane {

// The module's function table (ends with a null entry).
PyMethodDef* factory_hook_methods();

}  // namespace korvane
