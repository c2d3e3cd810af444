// Keeps dispatch threads out of the interpreter once it has finalized.
//
// Nothing is stopped when the process ends, so an edge may arrive while the
// interpreter finalizes. Dispatch threads are like the interpreter's daemon
// threads: exit never waits for a callback that runs. A thread that asks for
// the interpreter lock during finalization is ended from inside CPython (its
// frames are unwound, see callbacks.cpp); one that asked after the runtime is
// gone would crash. So a hook that runs with the interpreter's own atexit
// callbacks closes this gate: later dispatches see it shut and skip their
// Python calls; the hook waits only for the dispatches already past the gate
// to take the interpreter lock (which it releases meanwhile), never for a
// callback to return.
#pragma once

namespace korvane {

// Before asking for the interpreter lock: false once the interpreter is
// shutting down; on true, leave() must follow as soon as the lock is held.
bool exit_gate_enter();
void exit_gate_leave();

// Around fork() (see register_fork_handlers in pin_registry.cpp): the gate's lock is
// held across it; the child gets a gate of its own, nobody inside.
void exit_gate_before_fork();
void exit_gate_after_fork_in_parent();
void exit_gate_after_fork_in_child();

// Registers the hook with the interpreter's atexit module (at import).
bool register_exit_hook();

}  // namespace korvane
