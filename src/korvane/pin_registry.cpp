#include "korvane/pin_registry.hpp"

namespace korvane {

GpioManager& shared_gpio_manager() {
    // Created once, even when several threads ask at the same moment; never
    // destroyed, so dispatch threads may use it until the process is gone.
    static GpioManager* manager = new GpioManager{Lockable<std::shared_ptr<Registry>>(std::make_shared<Registry>())};
    return *manager;
}

Result<std::shared_ptr<Registry>> new_shared_reference() {
    auto guard = shared_gpio_manager().pin_manager.lock("GPIO manager lock");
    if (!guard.ok()) return std::move(guard).error();
    return std::shared_ptr<Registry>(*guard);
}

}  // namespace korvane
