"""Edge callbacks and waiting for an edge on the simulated board."""
import contextlib
import os
import re
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from korvane import InternPullResistorState as Pull
from korvane import LogicLevel, PinState, TriggerEdge
from helpers import NOT_INPUT, best_of, eventually

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

PIN = 17


def settle(seconds=0.3):
    """Time for the dispatch thread to run after the last edge (the VM is slow)."""
    time.sleep(seconds)


class Recorder:
    def __init__(self, name="cb"):
        self.calls = []
        self.name = name

    def __call__(self, *args):
        self.calls.append(args)


def toggle(board, pin, levels):
    for level in levels:
        board.pull(pin, level)
        time.sleep(0.05)


# include_trigger_time, include_trigger_edge, args -> expected shape of one call
CONVENTIONS = [
    (False, False, None, lambda t, e: ()),
    (False, False, (1, 2), lambda t, e: (1, 2)),
    (True, False, (1, 2), lambda t, e: (t, 1, 2)),
    (False, True, (1, 2), lambda t, e: (e, 1, 2)),
    (True, True, (1, 2), lambda t, e: (t, e, 1, 2)),
]


@pytest.mark.parametrize("with_time,with_edge,args,shape", CONVENTIONS)
def test_calling_convention(board, k, with_time, with_edge, args, shape):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(PIN, rec, TriggerEdge.RISING, 0, args, with_time, with_edge)
    before = time.time()
    toggle(board, PIN, [1])
    assert eventually(lambda: len(rec.calls) == 1)
    call = rec.calls[0]
    t = call[0] if with_time else None
    e = call[1 if with_time else 0] if with_edge else None
    assert call == shape(t, e)
    if with_time:
        assert type(t) is float and before - 1 <= t <= time.time() + 1
    if with_edge:
        assert type(e) is TriggerEdge and e == TriggerEdge.RISING


def test_trigger_time_is_the_kernels_stamp_of_the_edge(board, k):
    """The trigger time is when the kernel saw the edge, on the wall clock: a callback
    that runs late (here the first one holds the thread) still gets its edge's time."""
    import korvane

    k.add_input_pin(PIN, Pull.PULLDOWN)
    seen = []

    def on_edge(when, edge):
        seen.append((when, korvane._edge_stamp_ns(), time.time() - time.monotonic()))
        if len(seen) == 1:
            time.sleep(0.4)  # the second edge waits in the kernel's queue meanwhile

    k.assign_callback(PIN, on_edge, TriggerEdge.BOTH, 0, include_trigger_time=True,
                      include_trigger_edge=True)
    board.pull(PIN, 1)
    time.sleep(0.02)
    board.pull(PIN, 0)
    assert eventually(lambda: len(seen) == 2)
    for when, stamp, offset in seen:
        # the stamp carried to the wall clock (the offset read in the callback)
        assert abs(when - (stamp / 1e9 + offset)) < 0.002, (when, stamp, offset)
    apart = seen[1][0] - seen[0][0]
    assert 0.015 <= apart < 0.3, apart  # the edges' distance, not the callbacks'


def test_edges_on_an_active_low_pin(board, k):
    k.add_input_pin(PIN, Pull.PULLUP, LogicLevel.LOW)
    rising, both = Recorder(), Recorder()
    k.assign_callback(PIN, rising, TriggerEdge.RISING, 0, include_trigger_edge=True)
    k.assign_callback(PIN, both, TriggerEdge.BOTH, 0, include_trigger_edge=True)
    board.pull(PIN, 1)
    settle(0.1)
    toggle(board, PIN, [0, 1])  # physically falling, then rising
    assert eventually(lambda: len(both.calls) == 2)
    # Logical RISING of an active-low pin is the physical falling edge; the
    # edge passed is the physical one.
    assert rising.calls == [(TriggerEdge.FALLING,)]
    assert both.calls == [(TriggerEdge.FALLING,), (TriggerEdge.RISING,)]


def test_order_duplicates_and_a_raising_callback(board, k, capfd):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    order = []

    def first():
        order.append("first")

    def boom():
        order.append("boom")
        raise RuntimeError("callback failed on purpose")

    k.assign_callback(PIN, first, debounce_time_ms=0)
    k.assign_callback(PIN, boom)
    k.assign_callback(PIN, first)
    toggle(board, PIN, [1, 0])
    assert eventually(lambda: len(order) == 6)
    assert order == ["first", "boom", "first"] * 2
    err = capfd.readouterr().err
    assert err.count("RuntimeError: callback failed on purpose") == 2 and "Traceback" in err

    # The later duplicate goes first: what is left is first, boom.
    k.unassign_callback(PIN, first)
    order.clear()
    toggle(board, PIN, [1])
    assert eventually(lambda: len(order) == 2)
    settle()
    assert order == ["first", "boom"]
    capfd.readouterr()


def test_first_debounce_period_stays(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(PIN, rec, debounce_time_ms=0)
    k.assign_callback(PIN, Recorder(), debounce_time_ms=500)  # has no effect
    # A 20 ms pulse passes an undebounced line.
    board.pull(PIN, 1)
    time.sleep(0.02)
    board.pull(PIN, 0)
    assert eventually(lambda: len(rec.calls) == 2)


def test_debounce_filters_a_glitch(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(PIN, rec, debounce_time_ms=300)
    board.pull(PIN, 1)
    board.pull(PIN, 0)  # back before the line was stable for 300 ms
    settle(0.8)
    assert rec.calls == []
    board.pull(PIN, 1)
    assert eventually(lambda: len(rec.calls) == 1)


def test_removing_the_last_callback_ends_dispatch(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(PIN, rec, debounce_time_ms=0)
    assert k.unassign_callback(PIN, Recorder()) is None  # not registered: nothing changes
    toggle(board, PIN, [1])
    assert eventually(lambda: len(rec.calls) == 1)
    assert k.unassign_callback(PIN, rec) is None
    toggle(board, PIN, [0, 1])
    settle()
    assert len(rec.calls) == 1
    # A new first callback arms again, with its own debounce period. (Arming
    # re-applies the pull-down, which the simulator takes as the outside level.)
    k.assign_callback(PIN, rec, debounce_time_ms=0)
    toggle(board, PIN, [0, 1])
    assert eventually(lambda: len(rec.calls) == 2)
    assert k.unassign_callbacks(PIN) is None
    assert k.unassign_callbacks(PIN) is None  # no callbacks: nothing to do


def test_callback_messages(board, k):
    k.add_output_pin(25)
    for pin in (25, 5):  # an output, a pin never set up
        with pytest.raises(ValueError, match=f"^{re.escape(NOT_INPUT)}$"):
            k.assign_callback(pin, "not callable")  # the pin is checked first
        with pytest.raises(ValueError, match=f"^{re.escape(NOT_INPUT)}$"):
            k.unassign_callbacks(pin)
        with pytest.raises(TypeError, match="^Object is not callable$"):
            k.unassign_callback(pin, 42)  # here the callable is checked first
    k.add_input_pin(PIN)
    with pytest.raises(TypeError, match="^Object is not callable$"):
        k.assign_callback(PIN, 42)
    with pytest.raises(ValueError, match="debounce_time_ms must be at most 4294967"):
        k.assign_callback(PIN, print, debounce_time_ms=4294968)
    k.assign_callback(PIN, print, debounce_time_ms=4294967)


def test_callbacks_run_with_the_signal_mask_of_their_creator(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    seen = {}

    def cb():
        seen["mask"] = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        seen["child"] = subprocess.Popen(["sleep", "30"])

    creator = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])
    try:
        k.assign_callback(PIN, cb, TriggerEdge.RISING, 0)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, creator)
    board.pull(PIN, 1)
    assert eventually(lambda: "child" in seen)
    child = seen["child"]
    try:
        assert seen["mask"] == creator | {signal.SIGUSR2}
        child.terminate()  # what a callback starts can be ended like anything else
        assert child.wait(5) == -signal.SIGTERM
    finally:
        child.kill()
        child.wait()


@contextlib.contextmanager
def no_descriptor_to_spare():
    """Every descriptor number below the lowered limit is taken: the next open fails (EMFILE)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    source = os.open(os.devnull, os.O_RDONLY)
    top = max(int(fd) for fd in os.listdir("/proc/self/fd")) + 1
    fillers = []
    for fd in range(top):
        try:
            os.fstat(fd)
        except OSError:
            fillers.append(os.dup2(source, fd))
    resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        for fd in fillers + [source]:
            os.close(fd)


ARMING = {
    "assign_callback": (lambda k: k.assign_callback(PIN, print, debounce_time_ms=0), "Error setting up async interrupt: "),
    "wait_for_edge": (lambda k: k.wait_for_edge(PIN, timeout_ms=0), "failed to setup interrupt: "),
}


@pytest.mark.parametrize("call,message", ARMING.values(), ids=ARMING.keys())
def test_a_failed_arming_leaves_everything_usable(board, k, call, message):
    other = 18
    k.add_input_pin(PIN, Pull.PULLDOWN)
    k.add_input_pin(other, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(other, rec, TriggerEdge.RISING, 0)
    with no_descriptor_to_spare():
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + ".*Too many open files"):
            call(k)
    board.pull(other, 1)  # other pins' callbacks go on
    assert eventually(lambda: len(rec.calls) == 1)
    call(k)  # and with a descriptor to spare, the same call works
    assert k.get_pin(PIN) == PinState.LOW
    k.reset_pin(PIN)
    k.add_output_pin(PIN)  # the line was given back


def test_callbacks_may_call_the_module(board, k):
    """A callback drives an output, waits, and finally removes itself."""
    k.add_input_pin(PIN, Pull.PULLDOWN)
    k.add_output_pin(25)
    k.add_input_pin(18)
    seen = []

    def cb(edge):
        seen.append(edge)
        k.set_output_pin(25, PinState.HIGH if edge == TriggerEdge.RISING else PinState.LOW)
        k.wait_for_edge(18, timeout_ms=0)
        if len(seen) == 2:
            k.unassign_callback(PIN, cb)  # removes itself from its own thread

    k.assign_callback(PIN, cb, debounce_time_ms=0, include_trigger_edge=True)
    board.pull(PIN, 1)
    assert eventually(lambda: board.value(25) == 1)
    board.pull(PIN, 0)
    assert eventually(lambda: len(seen) == 2)
    toggle(board, PIN, [1, 0])
    settle()
    assert seen == [TriggerEdge.RISING, TriggerEdge.FALLING]
    assert board.value(25) == 0


def test_reset_and_cleanup_from_inside_a_callback(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    k.add_input_pin(18, Pull.PULLDOWN)
    done = threading.Event()

    def cb():
        k.reset_pin(PIN)
        k.cleanup()
        done.set()

    k.assign_callback(PIN, cb, debounce_time_ms=0)
    k.assign_callback(18, print, debounce_time_ms=0)
    board.pull(PIN, 1)
    assert done.wait(10)
    k.add_output_pin(PIN)  # both pins are free again
    k.add_output_pin(18)


# ---- the dispatch thread's interpreter thread state --------------------------

def test_a_dispatch_thread_keeps_its_thread_state_between_events(board, k):
    """What a callback keeps in a threading.local() is there at the next edge."""
    k.add_input_pin(PIN, Pull.PULLDOWN)
    local = threading.local()
    seen = []

    def cb():
        n = getattr(local, "n", 0)
        seen.append((threading.get_ident(), n))
        local.n = n + 1

    k.assign_callback(PIN, cb, debounce_time_ms=0)
    toggle(board, PIN, [1, 0, 1])
    assert eventually(lambda: len(seen) == 3)
    idents = {ident for ident, _ in seen}
    assert len(idents) == 1 and threading.get_ident() not in idents
    assert [n for _, n in seen] == [0, 1, 2]


class Token:
    pass


# Ways to end a pin's dispatch thread from the test's thread.
END_DISPATCH = {
    "unassign_callback": lambda k, cb: k.unassign_callback(PIN, cb),
    "unassign_callbacks": lambda k, cb: k.unassign_callbacks(PIN),
    "reset_pin": lambda k, cb: k.reset_pin(PIN),
    "wait_for_edge": lambda k, cb: k.wait_for_edge(PIN, timeout_ms=0),
}


@pytest.mark.parametrize("way", [*END_DISPATCH, "the callback unassigns itself"])
def test_the_thread_state_ends_with_the_dispatch_thread(board, k, way):
    """The state lives as long as the thread: its threading.local() values are
    kept between events and let go when the thread ends, before the call that
    ended it returns; so does the thread's entry in threading.enumerate()."""
    k.add_input_pin(PIN, Pull.PULLDOWN)
    local = threading.local()
    let_go = []  # one event per token made
    seen = []  # the thread as threading.current_thread() names it

    def cb():
        if not hasattr(local, "token"):
            local.token = Token()
            let_go.append(threading.Event())
            weakref.finalize(local.token, let_go[-1].set)
            seen.append(threading.current_thread())
        elif way not in END_DISPATCH:
            k.unassign_callback(PIN, cb)

    k.assign_callback(PIN, cb, debounce_time_ms=0)
    board.pull(PIN, 1)
    assert eventually(lambda: len(let_go) == 1)
    settle()
    assert not let_go[0].is_set()
    assert seen[0] in threading.enumerate()
    if way in END_DISPATCH:
        END_DISPATCH[way](k, cb)
        assert let_go[0].is_set()
    else:
        board.pull(PIN, 0)
        assert let_go[0].wait(5)
    assert seen[0] not in threading.enumerate()
    assert len(let_go) == 1


# ---- wait_for_edge -----------------------------------------------------------

def test_wait_messages(board, k):
    k.add_output_pin(25)
    for pin in (25, 5):
        with pytest.raises(ValueError, match=f"^{re.escape(NOT_INPUT)}$"):
            k.wait_for_edge(pin)


def _timed_wait(k, *args, **kwargs):
    t = time.monotonic()
    assert k.wait_for_edge(PIN, *args, **kwargs) is None
    return time.monotonic() - t


# A wait ended by an edge instead of its timeout is given a long timeout and judged
# against it: a wait that missed the edge takes all of it every time, and no busy host
# makes a call that ends at an edge take half of 20 s.
LONG_MS = 20_000


def test_wait_timeouts(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)

    def measure():
        # Never shorter than asked; on the board a 300 ms wait returns within a few
        # ms of its deadline, a busy host delays one try now and then.
        zero, timed = _timed_wait(k, timeout_ms=0), _timed_wait(k, TriggerEdge.BOTH, 300)
        print(f"0 ms: {zero:.3f} s, 300 ms: {timed:.3f} s")
        assert zero < 0.15 and 0.3 <= timed < 0.45, (zero, timed)

    best_of(3, measure)


@pytest.mark.parametrize("timeout", ["omitted", None, -1])
def test_wait_without_limit_returns_on_an_edge(board, k, timeout):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    kwargs = {} if timeout == "omitted" else {"timeout_ms": timeout}
    timer = threading.Timer(0.5, board.pull, (PIN, 1))
    t = time.monotonic()  # before the timer starts: the pull comes 0.5 s after it or later
    timer.start()
    k.wait_for_edge(PIN, **kwargs)  # other threads run while it waits
    assert time.monotonic() - t >= 0.5
    timer.join()


def test_wait_edge_selection_on_active_low_pin(board, k):
    k.add_input_pin(PIN, Pull.PULLUP, LogicLevel.LOW)
    board.pull(PIN, 1)
    # Logical RISING on an active-low pin: the line going physically low.
    threading.Timer(0.2, board.pull, (PIN, 1)).start()  # no edge: already high
    t = time.monotonic()
    k.wait_for_edge(PIN, TriggerEdge.RISING, 600)
    assert time.monotonic() - t >= 0.55  # nothing ended the wait
    threading.Timer(0.2, board.pull, (PIN, 0)).start()
    assert _timed_wait(k, TriggerEdge.RISING, LONG_MS) < LONG_MS / 2000  # the edge ended it


def test_edges_queue_between_waits(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    k.wait_for_edge(PIN, TriggerEdge.RISING, 0)  # arms rising-edge detection
    board.pull(PIN, 1)  # happens while nobody waits
    assert _timed_wait(k, TriggerEdge.RISING, LONG_MS) < LONG_MS / 2000  # the queued edge ended it
    # Another selection is a new arming: nothing queued any more.
    board.pull(PIN, 0)
    t = time.monotonic()
    k.wait_for_edge(PIN, TriggerEdge.RISING, 0)
    k.wait_for_edge(PIN, TriggerEdge.FALLING, 300)
    assert time.monotonic() - t >= 0.28


def test_wait_stops_the_callbacks(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    rec = Recorder()
    k.assign_callback(PIN, rec, debounce_time_ms=0)
    k.wait_for_edge(PIN, timeout_ms=0)
    k.assign_callback(PIN, rec)  # only appends: detection is not armed again
    toggle(board, PIN, [1, 0])
    settle()
    assert rec.calls == []
    k.unassign_callbacks(PIN)
    k.assign_callback(PIN, rec, debounce_time_ms=0)
    toggle(board, PIN, [1])
    assert eventually(lambda: len(rec.calls) == 1)


class Remover:
    """A callback that removes itself on its first call once `armed`."""

    def __init__(self, k):
        self.k, self.armed = k, False

    def __call__(self):
        if self.armed:
            self.k.unassign_callback(PIN, self)


def _after_a_wait(board, k, cb):
    k.wait_for_edge(PIN, timeout_ms=0)
    board.pull(PIN, 0)
    assert k.get_pin(PIN) == PinState.LOW  # the wait's detection is not debounced
    board.pull(PIN, 1)
    k.unassign_callbacks(PIN)


def _by_the_callback_itself(board, k, cb):
    cb.armed = True
    board.pull(PIN, 0)
    assert eventually(lambda: board.line_info(PIN).debounce_us == 0)


DISARMING = {
    "unassign_callbacks": lambda board, k, cb: k.unassign_callbacks(PIN),
    "last unassign_callback": lambda board, k, cb: k.unassign_callback(PIN, cb),
    "callback removing itself": _by_the_callback_itself,
    "wait, then unassign_callbacks": _after_a_wait,
}


@pytest.mark.parametrize("way", DISARMING.values(), ids=DISARMING.keys())
def test_disarming_leaves_a_plain_input(board, k, way):
    k.add_input_pin(PIN, Pull.PULLUP)
    plain = board.line_info(PIN).flag_names()  # input, pull-up
    cb = Remover(k)
    k.assign_callback(PIN, cb, debounce_time_ms=500)
    assert board.line_info(PIN).debounce_us == 500_000
    way(board, k, cb)
    info = board.line_info(PIN)
    assert (info.flag_names(), info.debounce_us) == (plain, 0)
    # The kernel no longer holds the level it had 500 ms ago: reads follow at once.
    for level, state in ((0, PinState.LOW), (1, PinState.HIGH), (0, PinState.LOW)):
        board.pull(PIN, level)
        assert k.get_pin(PIN) == state


def test_reset_ends_a_wait(board, k):
    k.add_input_pin(PIN, Pull.PULLDOWN)
    threading.Timer(0.5, k.reset_pin, (PIN,)).start()
    assert _timed_wait(k, timeout_ms=LONG_MS) < LONG_MS / 2000
    k.add_output_pin(PIN)


def _child(board, body):
    code = textwrap.dedent("""
        import signal, sys, time, korvane
        from korvane import InternPullResistorState as Pull
        k = korvane.Korvane()
        k.add_input_pin(%d, Pull.PULLDOWN)
        print("waiting", flush=True)
    """ % PIN) + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_ctrl_c_ends_an_unlimited_wait(board):
    child = _child(board, """
        for _ in range(3):
            try:
                k.wait_for_edge(%d)
            except KeyboardInterrupt:
                print("interrupted", time.monotonic(), flush=True)
            else:
                print("returned 0", flush=True)
            print("waiting", flush=True)
    """ % PIN)
    try:
        lines = Lines(child)
        latencies = []
        for _ in range(3):
            assert lines.next(30) == "waiting"
            time.sleep(0.5)  # well inside the wait
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word, when = lines.next(10).split()
            assert word == "interrupted"
            latencies.append(float(when) - sent)
        assert lines.next(10) == "waiting"
        assert child.wait(30) == 0
        print("Ctrl-C latencies", latencies)
        # Within a few ms on a board; the emulated CPU of the VM is ~10x slower and a
        # busy host delays a try now and then, not all three.
        assert min(latencies) < 0.5, latencies
    finally:
        child.kill()


def test_a_signal_that_raises_nothing_does_not_end_the_wait(board):
    child = _child(board, """
        signal.signal(signal.SIGUSR1, lambda *a: print("signal", flush=True))
        t = time.monotonic()
        k.wait_for_edge(%d, timeout_ms=1500)
        print("returned", time.monotonic() - t, flush=True)
    """ % PIN)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        child.send_signal(signal.SIGUSR1)
        assert child.stdout.readline().strip() == "signal"
        word, took = child.stdout.readline().split()
        assert word == "returned" and float(took) >= 1.45  # the full timeout, not cut short
        assert child.wait(30) == 0
    finally:
        child.kill()


class Lines:
    """The lines a child writes to its stdout, each read with a time limit (a child
    stuck where it should not be fails the test instead of hanging it)."""

    def __init__(self, child):
        import queue

        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(child.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.strip())
        self.queue.put(None)

    def next(self, timeout):
        import queue

        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no line from the child within {timeout} s")


# Calls that wait for the pin's dispatch thread, and so for its running callback.
WAIT_FOR_A_CALLBACK = {
    "cleanup": "k.cleanup()",
    "reset_pin": "k.reset_pin(%d)" % PIN,
    "unassign_callbacks": "k.unassign_callbacks(%d)" % PIN,
    "wait_for_edge": "k.wait_for_edge(%d, timeout_ms=0)" % PIN,
}


def _interrupt_a_wait_for_a_callback(board, call, then):
    """Runs the child of the test below; how long after Ctrl-C its wait ended."""
    child = _child(board, """
        import os, threading
        entered, release = threading.Event(), threading.Event()
        def cb():
            entered.set()
            release.wait()
        def dispatch_threads():
            names = []
            for t in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{t}/comm") as f:
                        names.append(f.read().strip())
                except OSError:  # ended meanwhile
                    pass
            return [n for n in names if n.startswith("kv-edge")]
        k.assign_callback(%d, cb, debounce_time_ms=0)
        print("armed", flush=True)
        entered.wait()
        print("calling", flush=True)
        try:
            %s
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        if %r == "exit":
            sys.exit(3)
        assert dispatch_threads(), "the thread ended while its callback ran"
        release.set()
        t = time.monotonic()
        while dispatch_threads() and time.monotonic() - t < 10:
            time.sleep(0.01)
        assert not dispatch_threads(), "the thread did not end after its callback"
        k.cleanup()
        k.add_input_pin(%d)  # its line was let go
        print("ended", flush=True)
    """ % (PIN, WAIT_FOR_A_CALLBACK[call], then, PIN))
    try:
        lines = Lines(child)
        assert lines.next(30) == "waiting"
        assert lines.next(30) == "armed"
        board.pull(PIN, 1)
        assert lines.next(30) == "calling"
        time.sleep(0.5)  # well inside the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, when = lines.next(10).split()
        assert word == "interrupted"
        if then == "exit":
            assert child.wait(10) == 3
        else:
            assert lines.next(30) == "ended", child.stderr.read()
            assert child.wait(30) == 0
        assert child.stderr.read() == ""
    finally:
        child.kill()
    return float(when) - sent


@pytest.mark.parametrize("then", ["release the callback", "exit"])
@pytest.mark.parametrize("call", WAIT_FOR_A_CALLBACK)
def test_ctrl_c_ends_a_wait_for_a_running_callback(board, call, then):
    """Ctrl-C ends the wait as it ends Thread.join. The callback goes on; once it
    returns, its thread ends and lets the line go; a program that exits instead
    leaves it behind and ends at once."""
    # A slice of the wait is 100 ms, the emulated CPU of the VM ~10x slower; a busy host
    # delays one try now and then, a wait that misses Ctrl-C delays every one.
    best_of(3, lambda: _assert_below(_interrupt_a_wait_for_a_callback(board, call, then), 1.0))


def _assert_below(latency, bound):
    print(f"Ctrl-C latency {latency:.3f} s")
    assert latency < bound, f"Ctrl-C ended the wait {latency:.2f} s after it was sent"
