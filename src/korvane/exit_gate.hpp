// Keeps dispatch threads out of the interpreter once it starts to shut down.
//
// Nothing is stopped when the process ends, so an edge may arrive while the
// interpreter finalizes. A thread that then asked for the interpreter lock
// would be ended from inside CPython (or crash). Instead, a hook that runs
// with the interpreter's own atexit callbacks closes this gate and waits for
// the dispatches already inside to finish; later dispatches see the gate shut
// and skip their Python calls.
#pragma once

namespace korvane {

// Returns false once the interpreter is shutting down; on true, leave() must follow.
bool exit_gate_enter();
void exit_gate_leave();

// Registers the hook with the interpreter's atexit module (at import).
bool register_exit_hook();

}  // namespace korvane
