// Edge callbacks: the Callback record, assigning and removing callbacks, and
// the dispatch of one edge event to the pin's callables.
//
// How the locks and the interpreter lock are arranged:
//  - Python-called methods hold the interpreter lock and take our locks; while
//    they hold ours they do bounded work only and never run Python code.
//  - The dispatch thread copies the pin's list under the registry lock, lets
//    go of it, and only then takes the interpreter lock to call.
//  - Disarming takes the dispatch thread out of the line and tells it to stop
//    under our locks, releases them, and waits for the thread to end with the
//    interpreter lock released. On a dispatch thread (a callback that removes
//    itself, or acts on another pin) it does not wait: two callbacks acting on
//    each other's pins would wait for each other for ever. The stopped thread
//    calls nothing more (the removed flags) and ends when its callback returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "korvane/pin_registry.hpp"
#include "python/ref.hpp"

namespace korvane::periph {
class EdgeWatcher;
}

namespace korvane {

// Python references inside are only touched, and only released, with the
// interpreter lock held.
struct Callback {
    py::Ref callback;
    py::Ref args;                 // a tuple
    uint8_t trigger_edge = 2;     // physical edges that call it (TriggerEdge number)
    bool include_trigger_time = false;
    bool include_trigger_edge = false;
    std::atomic<bool> removed{false};  // set when taken out of the registry
};

using CallbackList = std::vector<std::shared_ptr<Callback>>;

// The physical edge selection for `trigger_edge` on a pin of `logic_level`.
inline uint8_t physical_edge(uint8_t trigger_edge, uint8_t logic_level) {
    if (trigger_edge == 2 || logic_level == 0) return trigger_edge;
    return trigger_edge == 0 ? 1 : 0;
}

// Waits for a pin's dispatch thread to end, once it is out of the registry
// and told to stop. Called with the interpreter lock held and none of ours;
// releases the interpreter lock while it waits (the thread takes it to end).
// A signal handler that raises (Ctrl-C) ends the wait with its exception;
// the thread then ends by itself when its callback returns. The thread's own
// error comes back as a fatal one, `failure` followed by its text. On a
// dispatch thread it does not wait.
Status join_dispatch_thread(const std::shared_ptr<periph::EdgeWatcher>& watcher, const char* failure);

// Removes every callback of an input pin and ends its dispatch thread. Called
// with the interpreter lock held and none of ours; releases the interpreter
// lock while it waits for the thread.
Status unassign_callbacks(Registry& registry, uint8_t pin);

// unassign_callbacks without the wait: the pin's dispatch thread is told to
// stop and left to end on its own once a callback it runs returns; no
// callback begins after this returns. For a caller that must never wait for a
// callback (the gpiozero factory's close, also at exit).
Status detach_callbacks(Registry& registry, uint8_t pin);

// On a dispatch thread while it runs the callbacks of an edge event: the
// kernel's CLOCK_MONOTONIC time stamp of that event, in ns. Empty elsewhere.
std::optional<uint64_t> current_edge_stamp_ns();

// unassign_callbacks, and the pin leaves input_pins under the same hold of the
// registry lock, so no callback assigned meanwhile (by a callback of the pin,
// or another thread) stays behind in `callbacks`. Called like unassign_callbacks.
Status remove_input_pin(Registry& registry, uint8_t pin);

}  // namespace korvane
