// Korvane.wait_for_edge: block until an edge or a timeout, holding none of our
// locks and with the interpreter lock released, so other threads (and other
// pins' callbacks) run and Ctrl-C ends the wait.
#include <limits>

#include "korvane/callbacks.hpp"
#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/messages.hpp"
#include "korvane/value_types.hpp"
#include "periph/edge_wait.hpp"
#include "periph/edge_watcher.hpp"
#include "periph/input_line.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace korvane {

namespace {

periph::EdgeSel edge_selection(uint8_t physical) {
    switch (physical) {
        case 0: return periph::EdgeSel::Rising;
        case 1: return periph::EdgeSel::Falling;
        default: return periph::EdgeSel::Both;
    }
}

struct Armed {
    periph::EdgeWait wait;                             // runs outside every lock
    std::shared_ptr<periph::EdgeWatcher> old_watcher;  // a dispatch thread to end first
};

// Under our locks: check the pin, then either hand back the pin's dispatch
// thread (to be ended before we can arm) or arm synchronous detection.
Result<Armed> arm(Registry& registry, uint8_t pin, uint8_t trigger_edge) {
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto* record = reg->input_pins.find(pin);
    if (!record) return Error::value(msg::kNotInputPin);
    const Pin& rec = **record;
    uint8_t physical = physical_edge(trigger_edge, rec.logic_level);
    auto input = rec.pin_type.input();
    if (!input) return Error::value(msg::kNotInputPin);
    auto line = input->lock("handle lock");
    if (!line.ok()) return std::move(line).error();
    Armed armed;
    armed.old_watcher = (*line)->detach_async();
    if (armed.old_watcher) return armed;
    auto ok = (*line)->arm_sync(edge_selection(physical));
    if (!ok.ok()) {
        // The line keeps a consistent state (a failed arming is done anew by
        // the next one), so nothing is marked broken for what is often
        // transient (no descriptor to spare).
        const Error& cause = ok.error();
        return Error::runtime("failed to setup interrupt: " + cause.text, cause.os_error);
    }
    armed.wait = (*line)->edge_wait();
    return armed;
}

Status wait_for_edge(Registry& registry, uint8_t pin, uint8_t trigger_edge, std::optional<int64_t> timeout_ms) {
    // Deadline first, so the time spent ending a dispatch thread counts.
    std::optional<int64_t> deadline;
    if (timeout_ms && *timeout_ms >= 0) {
        int64_t ms = *timeout_ms;
        deadline = periph::deadline_after_ns(ms > std::numeric_limits<int64_t>::max() / 1'000'000
                                                 ? std::numeric_limits<int64_t>::max()
                                                 : ms * 1'000'000);
    }
    // The wait holds the line's request: when a reset has let the pin go
    // meanwhile, the line closes with it, which needs the interpreter lock.
    py::KeptUnderGil<Armed> armed;
    for (;;) {
        auto r = arm(registry, pin, trigger_edge);
        if (!r.ok()) return std::move(r).error();
        *armed = std::move(*r);
        if (!armed->old_watcher) break;
        // The pin's callbacks stop here; their dispatch thread must end before
        // the line is re-armed, and it may need the interpreter lock to do so.
        // On a dispatch thread this does not wait: the old thread is already
        // out of the line (detach_async) and reads it no more.
        KV_TRY(join_dispatch_thread(armed->old_watcher, "failed to setup interrupt"));
    }
    for (;;) {
        auto& wait = armed->wait;
        Result<periph::WaitOutcome> outcome = py::without_gil("wait_for_edge", [&] { return wait.wait(deadline); });
        if (!outcome.ok()) return Error::fatal("failed to poll interrupt", outcome.error());
        // An edge, the deadline, the pin's release or another arming all end
        // the wait alike; only a signal makes us look for Ctrl-C and go on.
        if (outcome->kind != periph::WaitOutcome::Kind::Interrupted) return {};
        if (PyErr_CheckSignals() < 0) return py::pending();
    }
}

const py::Signature kWait("Korvane.wait_for_edge", {"pin_num", "trigger_edge", "timeout_ms"}, 1);

}  // namespace

KV_FASTCALL(korvane_wait_for_edge) {
    PyObject* a[3];
    if (!kWait.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin, edge = trigger_edge::BOTH;
    std::optional<int64_t> timeout;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    if (a[1] && !to_value(a[1], ValueClass::TriggerEdge, "trigger_edge", edge)) return nullptr;
    if (!py::to_opt_i64(a[2], "timeout_ms", timeout)) return nullptr;
    return py::none_or_raise(wait_for_edge(registry_of(self), pin, edge, timeout));
}

}  // namespace korvane
