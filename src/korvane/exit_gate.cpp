#include "korvane/exit_gate.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "periph/thread_start.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace korvane {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    int inside = 0;   // past the gate, not yet holding the interpreter lock
    int calling = 0;  // past the gate, calling callbacks
};

// How long exit lets callbacks that are running finish: one that is writing
// to stderr when the interpreter flushes it at exit can abort the process (the
// interpreter's own hazard with daemon threads). Never longer, so a blocked
// callback does not hold up the exit.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// Never destroyed: threads may outlive static destruction.
Gate* g_gate = new Gate;

Gate& gate() { return *g_gate; }

// Set when the hook runs: the program is ending. Read by the thread that wakes
// the main thread (exit_waker), which runs without the interpreter lock; so are
// the counts of exits handed over and taken (a waker stops once the main thread
// has taken the exit it was started for).
std::atomic<bool> g_hook_ran{false};
std::atomic<unsigned long> g_exits_handed{0};
std::atomic<unsigned long> g_exits_taken{0};

PyObject* close_gate(PyObject*, PyObject*) {
    g_hook_ran = true;
    Gate& g = gate();
    // Dispatches inside are waiting for the interpreter lock, which they get
    // while this waits without it.
    Status closed = py::without_gil("exit hook", [&]() -> Status {
        std::unique_lock lock(g.mutex);
        g.open = false;
        g.idle.wait(lock, [&] { return g.inside == 0; });
        g.idle.wait_for(lock, kExitGrace, [&] { return g.calling == 0; });
        return {};
    });
    return py::none_or_raise(closed);
}

PyMethodDef g_hook_def = {"_korvane_exit", close_gate, METH_NOARGS, nullptr};

// The exit a callback asked for, on its way to the main thread: one at a time.
// The claim is cleared when the main thread takes it, so that a program that
// catches SystemExit and goes on gets each later callback's exit too. Touched
// with the interpreter lock held only.
bool g_exit_claimed = false;
PyObject* g_exit_exception = nullptr;  // the SystemExit, until the main thread takes it

// The status the process ends with instead of 0 (the program was already
// ending when a callback asked for it); 0: none.
std::atomic<int> g_late_status{0};

void end_with_late_status(int status, void*) {
    int late = g_late_status.load();
    if (status != 0 || late == 0) return;
    std::fflush(nullptr);
    ::_exit(late);
}

// Has the program's own exit begun? Its main thread has left its last line:
// the threading module is waiting for non-daemon threads, or the atexit
// handlers (ours among them) run, or the interpreter finalizes.
bool program_ending() {
    if (g_hook_ran) return true;
    PyObject* modules = PySys_GetObject("modules");
    PyObject* threading = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, "threading") : nullptr;
    if (!threading) return false;
    py::Ref flag = py::Ref::steal(PyObject_GetAttrString(threading, "_SHUTTING_DOWN"));
    int ending = flag ? PyObject_IsTrue(flag.get()) : 0;
    PyErr_Clear();
    return ending == 1;
}

// The status sys.exit() gives for this SystemExit: its code, 0 for None, 1
// for anything else, which is written to stderr first (as the interpreter does).
int status_of(PyObject* exc) {
    py::Ref code = py::Ref::steal(PyObject_GetAttrString(exc, "code"));
    if (!code) {
        PyErr_Clear();
        return 1;
    }
    if (code.get() == Py_None) return 0;
    if (PyLong_Check(code.get())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(code.get(), &overflow);
        if (PyErr_Occurred() || overflow) {
            PyErr_Clear();
            return 1;
        }
        return static_cast<int>(v);
    }
    PyObject* err = PySys_GetObject("stderr");
    if (err && err != Py_None && PyFile_WriteObject(code.get(), err, Py_PRINT_RAW) == 0) PyFile_WriteString("\n", err);
    PyErr_Clear();
    return 1;
}

// The program is already ending: the callback's status replaces a 0 at
// process exit (the libc exit handler gets the status the program ends with).
void exit_late(PyObject* exc) {
    int status = status_of(exc);
    if (status == 0) return;
    static bool registered = false;
    if (!registered) registered = ::on_exit(end_with_late_status, nullptr) == 0;
    g_late_status.store(status);
}

// On the main thread, as a pending call of the interpreter.
int exit_on_main_thread(void*) {
    g_exits_taken.store(g_exits_handed.load());
    g_exit_claimed = false;
    PyObject* exc = std::exchange(g_exit_exception, nullptr);
    if (!exc) return 0;
    // With no Python frame on the main thread, the program's code is over
    // (the interpreter runs the calls left over on its way out).
    if (PyEval_GetFrame() == nullptr || program_ending()) {
        exit_late(exc);
        Py_DECREF(exc);
        return 0;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    return -1;
}

void do_nothing(int) {}

int wake_signal() { return SIGRTMAX - 2; }

// The wake signal can come too soon: the main thread lets go of the interpreter
// lock just before it blocks in a wait, and a dispatch thread that gets the
// lock in that moment sends the signal before the wait has begun, where it
// interrupts nothing. So the signal is sent again, less and less often, by a
// thread of its own, until the main thread has taken the exit or the program is
// ending, for a few seconds at most (a main thread that is still in some other
// wait by then, a read or a sleep, takes the exit when that wait ends); never
// once the program has given the signal a handler of its own.
void exit_waker(pthread_t main, unsigned long exit_number) {
    using std::chrono::milliseconds;
    auto pause = milliseconds(10);
    for (auto waited = milliseconds(0); waited < milliseconds(5000); waited += pause) {
        std::this_thread::sleep_for(pause);
        if (g_exits_taken.load() >= exit_number || g_hook_ran.load()) return;
        struct sigaction current;
        if (::sigaction(wake_signal(), nullptr, &current) != 0 || current.sa_handler != do_nothing) return;
        ::pthread_kill(main, wake_signal());
        pause = std::min(pause * 2, milliseconds(500));
    }
}

// A main thread blocked in a wait for a lock (Event.wait, Thread.join) or in
// signal.pause() looks for pending calls when a signal interrupts it. The
// signal is one of the real-time range that nobody handles; when the program
// uses it, the main thread takes the exit at its next instruction instead.
void wake_main_thread() {
    py::Ref threading = py::Ref::steal(PyImport_ImportModule("threading"));
    py::Ref main = py::Ref::steal(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    py::Ref ident = py::Ref::steal(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred() || id == 0) {
        PyErr_Clear();
        return;
    }
    const int sig = wake_signal();
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) return;
    if (old.sa_handler != do_nothing) {
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
        struct sigaction act{};
        act.sa_handler = do_nothing;  // no SA_RESTART: the wait ends with EINTR
        sigemptyset(&act.sa_mask);
        if (::sigaction(sig, &act, nullptr) != 0) return;
    }
    auto main_thread = static_cast<pthread_t>(id);
    ::pthread_kill(main_thread, sig);
    // (Without a thread to send it again, the one signal is all there is.)
    try {
        unsigned long number = g_exits_handed.load();
        auto waker = periph::start_thread("kv-exit-wake",
                                          [main_thread, number]() noexcept { exit_waker(main_thread, number); });
        if (waker.ok()) waker->detach();
    } catch (...) {
    }
}

}  // namespace

void hand_exit_to_main_thread() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!value || g_exit_claimed) {
        Py_XDECREF(value);
        return;
    }
    g_exit_claimed = true;
    if (program_ending()) {
        exit_late(value);
        Py_DECREF(value);
        return;
    }
    g_exit_exception = value;
    g_exits_handed.fetch_add(1);
    if (Py_AddPendingCall(exit_on_main_thread, nullptr) != 0) {
        // The interpreter's queue is full: the program ends with the status
        // when it ends by itself.
        g_exit_exception = nullptr;
        g_exits_taken.store(g_exits_handed.load());
        exit_late(value);
        Py_DECREF(value);
        return;
    }
    wake_main_thread();
}

bool exit_gate_enter() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!g.open) return false;
    ++g.inside;
    return true;
}

void exit_gate_leave(bool calling) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (calling) ++g.calling;
    if (--g.inside == 0) g.idle.notify_all();
}

void exit_gate_calls_done() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.calling == 0) g.idle.notify_all();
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
    // An exit on its way to the parent's main thread is the parent's: the
    // child starts with none claimed (its reference is left to leak).
    g_exit_claimed = false;
    g_exit_exception = nullptr;
    g_exits_taken.store(g_exits_handed.load());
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
