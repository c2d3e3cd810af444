#include "korvane/exit_gate.hpp"

#include <condition_variable>
#include <mutex>

#include "python/ref.hpp"

namespace korvane {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    int inside = 0;  // past the gate, not yet holding the interpreter lock
};

// Never destroyed: threads may outlive static destruction.
Gate* g_gate = new Gate;

Gate& gate() { return *g_gate; }

PyObject* close_gate(PyObject*, PyObject*) {
    Gate& g = gate();
    // Dispatches inside are waiting for the interpreter lock, which they get
    // while this waits without it.
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock lock(g.mutex);
        g.open = false;
        g.idle.wait(lock, [&] { return g.inside == 0; });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_hook_def = {"_korvane_exit", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool exit_gate_enter() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!g.open) return false;
    ++g.inside;
    return true;
}

void exit_gate_leave() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.inside == 0) g.idle.notify_all();
}

void exit_gate_before_fork() { gate().mutex.lock(); }

void exit_gate_after_fork_in_parent() { gate().mutex.unlock(); }

void exit_gate_after_fork_in_child() {
    // The dispatches counted inside are the parent's; a hook waiting on the
    // condition variable too. The old gate is left as it is, but for its
    // mutex: this thread took it before the fork and gives it back, so that
    // no lock the child takes later counts as taken inside it.
    g_gate->mutex.unlock();
    Gate* fresh = new Gate;
    fresh->open = g_gate->open;
    g_gate = fresh;
}

bool register_exit_hook() {
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    py::Ref hook = py::Ref::steal(PyCFunction_New(&g_hook_def, nullptr));
    if (!hook) return false;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(r);
}

}  // namespace korvane
