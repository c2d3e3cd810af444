// Korvane.assign_callback, unassign_callbacks, unassign_callback and the
// dispatch of edge events.
#include "korvane/callbacks.hpp"

#include <cxxabi.h>
#include <time.h>

#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "korvane/exit_gate.hpp"
#include "korvane/korvane_methods.hpp"
#include "korvane/manager_objects.hpp"
#include "korvane/messages.hpp"
#include "korvane/value_types.hpp"
#include "periph/edge_watcher.hpp"
#include "periph/gpio_chip.hpp"
#include "periph/input_line.hpp"
#include "periph/thread_start.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace korvane {

namespace {

constexpr uint64_t kMaxDebounceMs = std::numeric_limits<uint32_t>::max() / 1000;

// Edge values of a dispatch besides RISING (0) and FALLING (1).
constexpr uint8_t kUnknownEdge = 255;  // the event is skipped
constexpr uint8_t kClockFailed = 254;  // the thread calls nothing more

// The wall-clock time (seconds since the Unix epoch) at which the kernel
// stamped an edge. The stamp is on the monotonic clock; the wall clock at boot
// is the realtime clock less the monotonic one, read here as a pair (the
// monotonic clock read on both sides of the realtime one, the pair taken from
// the tightest of a few tries, so a preemption between the reads does not
// shift the result). The stamp added to it gives the edge's own time, not the
// moment this thread got round to it.
Result<double> edge_wall_time(uint64_t stamp_ns) {
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    int64_t best_gap = std::numeric_limits<int64_t>::max(), boot_ns = 0;
    for (int i = 0; i < 3 && best_gap > 2'000; ++i) {
        timespec m1, r, m2;
        clock_gettime(CLOCK_MONOTONIC, &m1);
        clock_gettime(CLOCK_REALTIME, &r);
        clock_gettime(CLOCK_MONOTONIC, &m2);
        if (r.tv_sec < 0) return Error::fatal("System time should be after Unix epoch");
        int64_t gap = ns(m2) - ns(m1);
        if (gap < best_gap) {
            best_gap = gap;
            boot_ns = ns(r) - (ns(m1) + gap / 2);
        }
    }
    if (boot_ns < 0) return Error::fatal("Failed to calculate boot time");
    int64_t t = boot_ns + static_cast<int64_t>(stamp_ns);
    return double(t / 1'000'000'000) + double(t % 1'000'000'000) / 1e9;
}

// Ends the dispatch of the current event and writes why to standard error.
void report_on_dispatch_thread(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Drops Python references without the interpreter lock: only when the
// interpreter is going away, where leaking them is the safe choice.
void abandon(CallbackList&& list) { new CallbackList(std::move(list)); }

// Each dispatch thread has one interpreter thread state for its whole life:
// made when the thread starts and deleted when it ends, so that an event costs
// taking and dropping the interpreter lock, not making a state and deleting it
// again. It is the thread's state for PyGILState_* too (PyGILState_Check, and
// PyGILState_Ensure in code the callbacks run, find it). Plain values with no
// destructor: a thread the interpreter ends at exit leaves them as they are.
thread_local PyThreadState* t_thread_state = nullptr;  // saved, between events
thread_local PyGILState_STATE t_gil_state = PyGILState_UNLOCKED;
// The kernel's time stamp of the event whose callbacks run on this thread
// (0 between events): see current_edge_stamp_ns.
thread_local uint64_t t_event_stamp_ns = 0;

// On the dispatch thread, before it waits for its first event. Once the
// interpreter is exiting the thread makes no state and calls nothing.
void make_thread_state() {
    if (!exit_gate_enter()) return;
    t_gil_state = PyGILState_Ensure();
    exit_gate_leave();
    t_thread_state = PyEval_SaveThread();
}

#if PY_VERSION_HEX < 0x030D0000
// threading.current_thread() on a thread that threading did not start (a
// callback that calls it, or logging) enters a dummy Thread object for it in
// threading._active. Before 3.13 nothing takes it out when the thread ends:
// threading.enumerate() would list the ended thread as alive for ever, and a
// later thread given the same ident would be taken for it. So the dispatch
// thread takes its own out as it ends (3.13 does it itself when the thread
// state is cleared). With the interpreter lock held and no exception set.
void forget_dummy_thread() {
    py::Ref name = py::Ref::steal(PyUnicode_FromString("threading"));
    py::Ref threading = py::Ref::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    if (!threading) {  // not imported: no dummy either
        PyErr_Clear();
        return;
    }
    py::Ref active = py::Ref::steal(PyObject_GetAttrString(threading.get(), "_active"));
    py::Ref dummy_class = py::Ref::steal(PyObject_GetAttrString(threading.get(), "_DummyThread"));
    py::Ref lock = py::Ref::steal(PyObject_GetAttrString(threading.get(), "_active_limbo_lock"));
    py::Ref ident = py::Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    py::Ref entry;  // dropped after the lock is given back
    if (active && PyDict_Check(active.get()) && dummy_class && PyType_Check(dummy_class.get()) && lock && ident) {
        // Under threading's own lock of _active, as the dummy entered itself.
        py::Ref held = py::Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
        if (held) {
            entry = py::Ref::borrow(PyDict_GetItemWithError(active.get(), ident.get()));
            if (entry && PyObject_TypeCheck(entry.get(), reinterpret_cast<PyTypeObject*>(dummy_class.get())) &&
                PyDict_DelItem(active.get(), ident.get()) < 0)
                PyErr_Clear();
            py::Ref released = py::Ref::steal(PyObject_CallMethod(lock.get(), "release", nullptr));
        }
    }
    // Nothing here is worth a report on a thread that is ending.
    PyErr_Clear();
}
#endif

// On the dispatch thread, when it ends normally. The waits for its end
// (join_dispatch_thread, wait_for_edge) release the interpreter lock, which
// this takes to delete the state. Once the interpreter is exiting, the state
// is left to it: it deletes the states of the threads it leaves running.
void delete_thread_state() {
    PyThreadState* state = t_thread_state;
    t_thread_state = nullptr;
    if (!state || !exit_gate_enter()) return;
    PyEval_RestoreThread(state);
    exit_gate_leave();
#if PY_VERSION_HEX < 0x030D0000
    forget_dummy_thread();
#endif
    PyGILState_Release(t_gil_state);
}

// One edge event of `pin`, on the pin's dispatch thread. Returns false when
// the thread must end (a fatal error).
bool dispatch(uint8_t pin, const periph::EdgeEvent& event, const std::atomic<bool>& stopping) {
    auto registry = new_shared_reference();
    if (!registry.ok()) {
        report_on_dispatch_thread(registry.error().text);
        return false;
    }
    CallbackList snapshot;
    // The copy's references are dropped with the interpreter lock held, at
    // the end. When the interpreter ends this thread at exit (it does that to
    // a thread that asks for its lock while it finalizes, or that runs a
    // callback then), the unwinding passes here without that lock: the
    // references are then left alone, as abandon() does.
    struct LeaveOnUnwind {
        CallbackList& list;
        ~LeaveOnUnwind() {
            if (!list.empty()) abandon(std::move(list));
        }
    } leave_on_unwind{snapshot};
    {
        auto reg = (*registry)->lock("registry lock");
        if (!reg.ok()) {
            report_on_dispatch_thread(reg.error().text);
            return false;
        }
        if (auto* list = reg->callbacks.find(pin)) snapshot = *list;
    }
    // The copy holds the only references once the records are removed; its
    // release must happen under the interpreter lock.
    if (snapshot.empty()) return true;

    uint8_t edge;
    if (event.rising()) {
        edge = 0;
    } else if (event.falling()) {
        edge = 1;
    } else {
        report_on_dispatch_thread("Unknown trigger event");
        edge = kUnknownEdge;
    }

    double trigger_time = 0;
    if (edge != kUnknownEdge) {
        auto wall = edge_wall_time(event.timestamp_ns);
        if (!wall.ok()) {
            report_on_dispatch_thread(wall.error().text);
            edge = kClockFailed;
        } else {
            trigger_time = *wall;
        }
    }

    PyThreadState* state = t_thread_state;
    if (!state || !exit_gate_enter()) {
        abandon(std::move(snapshot));
        return false;
    }
    PyEval_RestoreThread(state);
    exit_gate_leave(true);
    t_event_stamp_ns = event.timestamp_ns;
    if (edge <= 1) {
        for (const auto& record : snapshot) {
            if (stopping.load(std::memory_order_acquire)) break;
            if (record->removed.load(std::memory_order_acquire)) continue;
            if (record->trigger_edge != 2 && record->trigger_edge != edge) continue;
            Py_ssize_t extra = PyTuple_GET_SIZE(record->args.get());
            Py_ssize_t n = extra + record->include_trigger_time + record->include_trigger_edge;
            // Plain pointers, released by hand after the call: no destructor
            // may drop them during the unwinding described above.
            PyObject* call_args = PyTuple_New(n);
            bool ok = call_args != nullptr;
            Py_ssize_t i = 0;
            if (ok && record->include_trigger_time) {
                PyObject* t = PyFloat_FromDouble(trigger_time);
                ok = t != nullptr;
                if (ok) PyTuple_SET_ITEM(call_args, i++, t);
            }
            if (ok && record->include_trigger_edge) {
                PyObject* e = make_value(ValueClass::TriggerEdge, edge);
                ok = e != nullptr;
                if (ok) PyTuple_SET_ITEM(call_args, i++, e);
            }
            for (Py_ssize_t k = 0; ok && k < extra; ++k) {
                PyObject* item = PyTuple_GET_ITEM(record->args.get(), k);
                Py_INCREF(item);
                PyTuple_SET_ITEM(call_args, i++, item);
            }
            PyObject* result = ok ? PyObject_Call(record->callback.get(), call_args, nullptr) : nullptr;
            Py_XDECREF(call_args);
            if (result) {
                Py_DECREF(result);
            } else {
                if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
                    // The program's exit, taken by its main thread; this
                    // event calls nothing more.
                    hand_exit_to_main_thread();
                    break;
                }
                PyErr_PrintEx(0);
            }
        }
    }
    t_event_stamp_ns = 0;
    snapshot.clear();
    exit_gate_calls_done();
    PyEval_SaveThread();
    return edge != kClockFailed;
}

// dispatch(), with a C++ exception (no memory to spare, say) reported like the
// thread's other fatal errors. None is thrown while the interpreter lock is held.
// Not noexcept, and the forced unwinding of a thread the interpreter ends at exit
// (as it ends daemon threads) passes through.
KV_LETS_FORCED_UNWIND_THROUGH bool dispatch_event(uint8_t pin, const periph::EdgeEvent& event,
                                                  const std::atomic<bool>& stopping) {
    const char* text = "edge dispatch: unexpected C++ exception";
    try {
        return dispatch(pin, event, stopping);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        text = "edge dispatch: out of memory";
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", text, e.what());
        std::fflush(stderr);
        return false;
    } catch (...) {
    }
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    return false;
}

// How long a wait for a dispatch thread goes without a look at the signals:
// the bound on how late Ctrl-C ends it when the signal's handler ran on
// another thread, or just before the wait began.
constexpr int kJoinSliceMs = 100;

}  // namespace

Status join_dispatch_thread(const std::shared_ptr<periph::EdgeWatcher>& watcher, const char* failure) {
    if (!watcher) return {};
    for (;;) {
        // The lock is given up for one slice at a time, through without_gil,
        // so that a thread the interpreter ends at exit inside the join leaves
        // as every blocking call does.
        Result<periph::EdgeWatcher::JoinSlice> slice =
            py::without_gil("callback join", [&]() -> Result<periph::EdgeWatcher::JoinSlice> {
                return watcher->join_for(kJoinSliceMs);
            });
        if (!slice.ok()) return Error::fatal(failure, slice.error());
        if (slice->ended) {
            if (!slice->status.ok()) return Error::fatal(failure, slice->status.error());
            return {};
        }
        // As in Thread.join: a handler that raises (KeyboardInterrupt) ends
        // the wait. The thread is told to stop and its pin is out of the
        // registry; it ends by itself when its callback returns, and what it
        // still uses is kept alive by its own references until then.
        if (PyErr_CheckSignals() < 0) return py::pending();
    }
}

namespace {

struct Taken {
    std::shared_ptr<periph::EdgeWatcher> watcher;
    // Released after the join, with the interpreter lock held again; left
    // alone when the interpreter ends the thread in that join.
    py::KeptUnderGil<CallbackList> removed;
    Status disarmed;  // the line made a plain input again
};

// With the registry lock held: stop the pin's dispatch thread (without
// waiting for it) and take the pin's callbacks out of the registry.
Result<Taken> take_callbacks(PinManager& pm, uint8_t pin) {
    auto* record = pm.input_pins.find(pin);
    auto input = record ? (*record)->pin_type.input() : nullptr;
    if (!input) return Error::value(msg::kNotInputPin);
    Taken taken;
    {
        auto line = input->lock("handle lock");
        if (!line.ok()) return std::move(line).error();
        taken.watcher = (*line)->detach_async();
        // The pin's edge detection ends with its callbacks, also when a wait
        // has taken it over.
        if (pm.callbacks.contains(pin)) taken.disarmed = (*line)->disarm();
    }
    if (auto list = pm.callbacks.remove(pin)) {
        *taken.removed = std::move(*list);
        for (auto& cb : *taken.removed) cb->removed.store(true, std::memory_order_release);
    }
    return taken;
}

// After our locks are released: wait for the dispatch thread, then let the
// records go (with the interpreter lock, which we hold again by then).
// A line whose chip has gone (see GpioChip::is_gone) has nothing left to
// disarm, and its dispatch thread ended on that: the pin is simply dropped.
Status finish_unassign(Taken& taken) {
    auto joined = join_dispatch_thread(taken.watcher, "failed to clear interrupt");
    taken.removed->clear();
    if (!joined.ok() && !periph::GpioChip::is_gone(joined.error())) return joined;
    if (!taken.disarmed.ok() && !periph::GpioChip::is_gone(taken.disarmed.error()))
        return Error::fatal("failed to clear interrupt", taken.disarmed.error());
    return {};
}

}  // namespace

Status unassign_callbacks(Registry& registry, uint8_t pin) {
    Result<Taken> taken = Taken{};
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        taken = take_callbacks(*reg, pin);
    }
    if (!taken.ok()) return std::move(taken).error();
    return finish_unassign(*taken);
}

Status detach_callbacks(Registry& registry, uint8_t pin) {
    Result<Taken> taken = Taken{};
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        taken = take_callbacks(*reg, pin);
    }
    if (!taken.ok()) return std::move(taken).error();
    // The watcher is told to stop and dropped: a callback it runs finishes on
    // its own thread, which then ends. Its snapshot holds references of its
    // own, so the records can go now, with the interpreter lock held.
    taken->watcher.reset();
    taken->removed->clear();
    if (!taken->disarmed.ok()) return Error::fatal("failed to clear interrupt", taken->disarmed.error());
    return {};
}

std::optional<uint64_t> current_edge_stamp_ns() {
    if (t_event_stamp_ns == 0) return std::nullopt;
    return t_event_stamp_ns;
}

Status remove_input_pin(Registry& registry, uint8_t pin) {
    Result<Taken> taken = Taken{};
    // The line goes with the record, after the thread has ended, with the
    // interpreter lock held (or never, when the interpreter ends this thread).
    py::KeptUnderGil<std::optional<std::shared_ptr<Pin>>> removed;
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        if (!reg->input_pins.contains(pin)) return {};  // removed meanwhile
        taken = take_callbacks(*reg, pin);
        if (!taken.ok()) return std::move(taken).error();
        *removed = reg->input_pins.remove(pin);
        sync_slot(registry, *reg, pin);
    }
    return finish_unassign(*taken);
}

namespace {

struct AssignRequest {
    uint8_t pin;
    PyObject* callable;
    PyObject* args;  // a tuple
    uint8_t trigger_edge;
    uint64_t debounce_ms;
    bool include_trigger_time;
    bool include_trigger_edge;
};

Status assign_callback(Registry& registry, const AssignRequest& rq) {
    std::optional<CallbackList> undone;  // released after our locks, with the interpreter lock
    auto reg = registry.lock("registry lock");
    if (!reg.ok()) return std::move(reg).error();
    auto& pm = *reg;
    auto* record = pm.input_pins.find(rq.pin);
    if (!record) return Error::value(msg::kNotInputPin);
    if (!PyCallable_Check(rq.callable)) return Error::type("Object is not callable");
    const Pin& rec = **record;
    uint8_t edge = physical_edge(rq.trigger_edge, rec.logic_level);
    auto input = rec.pin_type.input();
    if (!input) return Error::value(msg::kNotInputPin);

    auto cb = std::make_shared<Callback>();
    cb->callback = py::Ref::borrow(rq.callable);
    cb->args = py::Ref::borrow(rq.args);
    cb->trigger_edge = edge;
    cb->include_trigger_time = rq.include_trigger_time;
    cb->include_trigger_edge = rq.include_trigger_edge;

    if (auto* list = pm.callbacks.find(rq.pin)) {
        // Detection is already set up by the pin's first callback.
        list->push_back(std::move(cb));
        return {};
    }
    if (rq.debounce_ms > kMaxDebounceMs)
        return Error::value("debounce_time_ms must be at most " + std::to_string(kMaxDebounceMs) +
                            " (the kernel takes debounce periods below 2**32 microseconds)");
    pm.callbacks.insert(rq.pin, CallbackList{std::move(cb)});
    auto line = input->lock("handle lock");
    if (!line.ok()) return std::move(line).error();
    // After a fatal error on the dispatch thread the pin's callbacks are no
    // longer called.
    auto dead = std::make_shared<std::atomic<bool>>(false);
    auto armed = (*line)->arm_async(
        static_cast<uint32_t>(rq.debounce_ms * 1000),
        [pin = rq.pin, dead](const periph::EdgeEvent& ev, const std::atomic<bool>& stopping) {
            if (dead->load(std::memory_order_relaxed)) return;
            if (!dispatch_event(pin, ev, stopping)) dead->store(true, std::memory_order_relaxed);
        },
        {make_thread_state, delete_thread_state});
    if (!armed.ok()) {
        // Often transient (no descriptor or thread to spare): undo what this
        // call began and leave everything usable. Should the line keep edge
        // flags, the next arming sets its configuration anew.
        (void)(*line)->disarm();
        undone = pm.callbacks.remove(rq.pin);
        const Error& cause = armed.error();
        return Error::runtime("Error setting up async interrupt: " + cause.text, cause.os_error);
    }
    return {};
}

Status unassign_callback(Registry& registry, uint8_t pin, PyObject* callable) {
    py::KeptUnderGil<CallbackList> removed;  // released after our locks, with the interpreter lock
    Result<Taken> taken = Taken{};
    {
        auto reg = registry.lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        auto& pm = *reg;
        if (!PyCallable_Check(callable)) return Error::type("Object is not callable");
        if (!pm.input_pins.contains(pin)) return Error::value(msg::kNotInputPin);
        auto* list = pm.callbacks.find(pin);
        if (!list) return {};
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if ((*it)->callback.get() == callable) {
                (*it)->removed.store(true, std::memory_order_release);
                removed->push_back(std::move(*it));
                list->erase(std::next(it).base());
                break;
            }
        }
        // A callable that is not registered changes nothing.
        if (removed->empty() || !list->empty()) return {};
        // The last one went: the pin's detection ends, under the same lock, so
        // that no callback assigned meanwhile lands in a list about to go.
        taken = take_callbacks(pm, pin);
    }
    if (!taken.ok()) return std::move(taken).error();
    return finish_unassign(*taken);
}

const py::Signature kAssign("Korvane.assign_callback",
                            {"pin_num", "callback", "trigger_edge", "debounce_time_ms", "args", "include_trigger_time",
                             "include_trigger_edge"},
                            2);
const py::Signature kUnassignAll("Korvane.unassign_callbacks", {"pin_num"}, 1);
const py::Signature kUnassignOne("Korvane.unassign_callback", {"pin_num", "callback"}, 2);

}  // namespace

KV_FASTCALL(korvane_assign_callback) {
    PyObject* a[7];
    if (!kAssign.parse(args, nargs, kwnames, a)) return nullptr;
    AssignRequest rq{0, a[1], nullptr, trigger_edge::BOTH, 2, false, false};
    if (!py::to_u8(a[0], "pin_num", rq.pin)) return nullptr;
    if (a[2] && !to_value(a[2], ValueClass::TriggerEdge, "trigger_edge", rq.trigger_edge)) return nullptr;
    if (a[3] && !py::to_u64(a[3], "debounce_time_ms", rq.debounce_ms)) return nullptr;
    if (!py::to_opt_tuple(a[4], "args", rq.args)) return nullptr;
    if (a[5] && !py::to_bool(a[5], "include_trigger_time", rq.include_trigger_time)) return nullptr;
    if (a[6] && !py::to_bool(a[6], "include_trigger_edge", rq.include_trigger_edge)) return nullptr;
    py::Ref empty;
    if (!rq.args) {
        empty = py::Ref::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        rq.args = empty.get();
    }
    return py::none_or_raise(assign_callback(registry_of(self), rq));
}

KV_FASTCALL(korvane_unassign_callbacks) {
    PyObject* a[1];
    if (!kUnassignAll.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    return py::none_or_raise(unassign_callbacks(registry_of(self), pin));
}

KV_FASTCALL(korvane_unassign_callback) {
    PyObject* a[2];
    if (!kUnassignOne.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    return py::none_or_raise(unassign_callback(registry_of(self), pin, a[1]));
}

}  // namespace korvane
