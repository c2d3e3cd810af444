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
// With `calling`, the thread goes on to call callbacks and says when it is
// done (calls_done(), with the lock still held): exit gives such callbacks a
// short grace to return (exit_gate.cpp), never waiting for a blocked one.
bool exit_gate_enter();
void exit_gate_leave(bool calling = false);
void exit_gate_calls_done();

// Around fork() (see register_fork_handlers in pin_registry.cpp): the gate's lock is
// held across it; the child gets a gate of its own, nobody inside.
void exit_gate_before_fork();
void exit_gate_after_fork_in_parent();
void exit_gate_after_fork_in_child();

// Registers the hook with the interpreter's atexit module (at import).
bool register_exit_hook();

// A callback raised SystemExit (the error indicator holds it; cleared here).
// With the interpreter lock held, on a dispatch thread. The exit is the main
// thread's, as if it had called sys.exit() itself: it raises the same
// SystemExit at its next instruction, or at once from a wait for a lock, a
// join or signal.pause() (a real-time signal that nobody handles wakes it, see
// exit_gate.cpp), so that its `finally` blocks run, non-daemon threads and the
// atexit handlers are waited for once, and the status is that exception's.
// One exit is on its way at a time: while the main thread has not taken it,
// later ones change nothing; once it has (and perhaps caught it and gone on),
// the next callback's exit is handed over in turn. When the program is
// already ending (its main thread past its last line), nothing ends twice: the
// status, if the program's own is 0, becomes the callback's at process exit.
void hand_exit_to_main_thread();

}  // namespace korvane
