"""Callbacks under concurrency, and a program that exits with callbacks armed."""
import faulthandler
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvane
from korvane import InternPullResistorState as Pull
from korvane import PinState
from helpers import assert_prompt_exit, best_of, own_threads, run_or_report

# threads, exit and fork, or the machine's own code: on every board, lean ones too
pytestmark = pytest.mark.all_boards

IN_A, IN_B, OUT, OUT2 = 17, 18, 25, 22
EXPECTED = ("Pin not found in input pins", "Pin not found in output pins", "is already in use", "Pin found in")


class Tracked:
    """A callable that knows whether it may still be called."""

    def __init__(self, stats, action=None):
        self.stats = stats
        self.dead = False
        self.action = action

    def __call__(self, *args):
        self.stats["calls"] += 1
        if self.dead:
            self.stats["late"] += 1
        if self.action:
            self.action(self)


@pytest.mark.timeout(240)
def test_concurrent_use_never_hangs_or_calls_a_removed_callback(board):
    k = korvane.Korvane()
    k.add_input_pin(IN_A, Pull.PULLDOWN)
    k.add_input_pin(IN_B, Pull.PULLDOWN)
    k.add_output_pin(OUT)
    k.add_output_pin(OUT2)
    stats = {"calls": 0, "late": 0, "waits": 0, "resets": 0}
    registered = {IN_A: [], IN_B: []}
    lock = threading.Lock()
    stop = threading.Event()
    beats = {}  # worker: steps begun
    errors = []

    # Registering and removing happen under `lock`, together with the
    # bookkeeping, so `registered` is exactly what the module holds. Callbacks
    # never take it.
    def mark_dead(pin, how=True):
        for cb in registered[pin]:
            cb.dead = how
        registered[pin].clear()

    def tolerated(e):
        return isinstance(e, (ValueError, RuntimeError)) and any(m in str(e) for m in EXPECTED)

    def worker(name, step):
        rnd = random.Random(name)
        while not stop.is_set():
            beats[name] = beats.get(name, 0) + 1
            try:
                step(rnd)
            except Exception as e:  # noqa: BLE001
                if not tolerated(e):
                    errors.append(f"{name}: {type(e).__name__}: {e}")
                    stop.set()

    def drive_output(cb):
        k.set_output_pin(OUT, random.choice([PinState.HIGH, PinState.LOW]))

    def nap(cb):
        time.sleep(0.003)  # lets other threads run mid-dispatch

    def remove_self(cb):
        k.unassign_callback(IN_A, cb)
        cb.dead = "self"

    def edges(rnd):
        pin = rnd.choice([IN_A, IN_B])
        board.pull(pin, rnd.randint(0, 1))
        time.sleep(0.002)

    def assign_and_remove(rnd):
        cb = Tracked(stats, rnd.choice([None, nap, drive_output, remove_self]))
        with lock:
            k.assign_callback(IN_A, cb, debounce_time_ms=0)
            registered[IN_A].append(cb)
        time.sleep(rnd.random() * 0.02)
        with lock:
            if rnd.random() < 0.7:
                k.unassign_callback(IN_A, cb)
                cb.dead = "one"
            else:
                k.unassign_callbacks(IN_A)
                mark_dead(IN_A, "all")

    def wait_and_reset(rnd):
        r = rnd.random()
        if r < 0.5:
            k.wait_for_edge(IN_B, timeout_ms=rnd.choice([0, 5, 20]))
            stats["waits"] += 1
        elif r < 0.8:
            cb = Tracked(stats, drive_output)
            with lock:
                k.assign_callback(IN_B, cb, debounce_time_ms=0)
                registered[IN_B].append(cb)
        else:
            with lock:
                k.reset_pin(IN_B)
                mark_dead(IN_B, "reset")
            stats["resets"] += 1
            k.add_input_pin(IN_B, Pull.PULLDOWN)

    def acting_on(pin, other):
        # Callbacks of one pin act on the other's callbacks, while those may
        # act on this pin's ("first press wins").
        def act(cb):
            if random.random() < 0.5:
                k.unassign_callbacks(other)
            else:
                k.wait_for_edge(other, timeout_ms=random.choice([0, 5]))

        def step(rnd):
            cb = Tracked(stats, act)
            with lock:
                k.assign_callback(pin, cb, debounce_time_ms=0)
                registered[pin].append(cb)
            time.sleep(rnd.random() * 0.02)
            with lock:
                k.unassign_callback(pin, cb)
                cb.dead = "one"
        return step

    def outputs(rnd):
        k.set_output_pin(OUT, rnd.choice([PinState.HIGH, PinState.LOW]))
        time.sleep(0.001)

    # Reads and writes racing with the pins being given back and claimed anew.
    # (Neither lets the interpreter lock go: the sleep does, as forced switches
    # are rare here.)
    def read_and_write(rnd):
        for _ in range(20):
            k.get_pin(IN_B)
            k.set_output_pin(OUT2, rnd.choice([PinState.HIGH, PinState.LOW]))
        time.sleep(0.001)

    def reclaim_output(rnd):
        k.reset_pin(OUT2)
        k.add_output_pin(OUT2)
        time.sleep(rnd.random() * 0.005)

    steps = {"edges": edges, "assign": assign_and_remove, "assign2": assign_and_remove, "assign3": assign_and_remove,
             "wait": wait_and_reset, "output": outputs, "read_write": read_and_write, "reclaim": reclaim_output,
             "cross_a": acting_on(IN_A, IN_B), "cross_b": acting_on(IN_B, IN_A)}
    threads = [threading.Thread(target=worker, args=(n, s), name=n, daemon=True) for n, s in steps.items()]
    faulthandler.dump_traceback_later(200, exit=True)  # last resort: a hang ends with all stacks
    # A call that the module began before an unassign returned may reach the
    # callable's first line only after a forced switch of the interpreter lock;
    # making forced switches rare keeps that from counting as late. Threads still
    # switch whenever one blocks (sleeps, file writes, the module's waits).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        start = time.monotonic()
        for t in threads:
            t.start()
        # 20 s, and on a host too busy to have called a callback, waited and reset by
        # then, on until it has (two minutes at most: a module that never calls fails)
        def exercised():
            return stats["calls"] > 0 and stats["waits"] > 0 and stats["resets"] > 0

        # A worker is stuck when it began no step in 60 of these rounds (30 s at least). A
        # board that stood still for a while (its host busy or paused) makes one long
        # round, not many, so it stops no one.
        seen, rounds = {}, 0  # worker: (steps, the round they were counted in)
        while not stop.is_set() and time.monotonic() - start < (20 if exercised() else 120):
            time.sleep(0.5)
            rounds += 1
            for n, steps_begun in list(beats.items()):
                if seen.get(n, (None,))[0] != steps_begun:
                    seen[n] = (steps_begun, rounds)
            stalled = [n for n, (_, r) in seen.items() if rounds - r >= 60]
            assert not stalled, (f"no progress in {stalled} (thread ids: "
                                 f"{ {t.name: (t.native_id, hex(t.ident)) for t in threads} }); {stats}\n{own_threads()}")
        stop.set()
        for t in threads:
            t.join(60)
            assert not t.is_alive(), f"{t.name} hangs; the threads:\n{own_threads()}"
    finally:
        # the workers stop before the pins go, on a failure too: left running, they
        # would keep claiming pins under the tests that come next
        stop.set()
        sys.setswitchinterval(interval)
        deadline = time.monotonic() + 10
        for t in threads:
            t.join(max(0, deadline - time.monotonic()))
        faulthandler.cancel_dump_traceback_later()
        k.cleanup()
    assert errors == []
    assert stats["late"] == 0, stats
    assert stats["calls"] > 0 and stats["waits"] > 0 and stats["resets"] > 0, stats


@pytest.mark.parametrize("with_pwm", [False, True], ids=["callbacks", "callbacks+pwm"])
def test_exit_with_callbacks_armed(board, with_pwm):
    """A program that ends while edges still arrive exits at once with its own status."""
    code = textwrap.dedent(f"""
        import threading, time, korvane
        from korvane import InternPullResistorState as Pull
        pull = {board._line_dir(IN_A) + '/pull'!r}
        k = korvane.Korvane()
        k.add_input_pin({IN_A}, Pull.PULLDOWN)
        def slow(*args):
            time.sleep(0.01)
        k.assign_callback({IN_A}, slow, debounce_time_ms=0, include_trigger_time=True)
        k.assign_callback({IN_A}, print, args=("edge",))
        if {with_pwm}:
            k.setup_pwm({OUT}, frequency_hz=200, duty_cycle=50)
            k.start_pwm({OUT})
        def toggle():
            level = 0
            while True:
                level ^= 1
                with open(pull, "w") as f:
                    f.write("pull-up" if level else "pull-down")
                time.sleep(0.001)
        threading.Thread(target=toggle, daemon=True).start()
        time.sleep(0.5)
        print("leaving", time.monotonic(), flush=True)
        raise SystemExit(7)
    """)

    def run():
        out = run_or_report([sys.executable, "-c", code])
        ended = time.monotonic()
        assert out.returncode == 7, out.stderr
        assert "edge" in out.stdout  # callbacks did run
        assert "Traceback" not in out.stderr and "Fatal" not in out.stderr, out.stderr
        assert not board.line_info(IN_A).used and not board.line_info(OUT).used
        (leaving,) = [float(line.split()[1]) for line in out.stdout.splitlines() if line.startswith("leaving ")]
        assert_prompt_exit(leaving, ended)

    best_of(3, run)


def exit_program(board, body, **fmt):
    """A program whose callback on pin 17 raises SystemExit; `log(line)` appends to a file."""
    return textwrap.dedent(f"""
        import atexit, signal, sys, threading, time, korvane
        from korvane import InternPullResistorState as Pull
        def log(line):
            with open(sys.argv[1], "a") as f:
                f.write(line + "\\n")
        def pull(level):
            with open({board._line_dir(IN_A) + '/pull'!r}, "w") as f:
                f.write("pull-up" if level else "pull-down")
        k = korvane.Korvane()
        k.add_input_pin({IN_A}, Pull.PULLDOWN)
        asked = threading.Event()
    """) + textwrap.dedent(body).format(**fmt)


def run_exit_program(code, tmp_path):
    logged = tmp_path / "log"
    out = run_or_report([sys.executable, "-c", code, str(logged)])
    return out, logged.read_text().splitlines() if logged.exists() else []


# How the main thread spends its time when a callback calls sys.exit().
MAIN_THREAD_WAITS = {
    "event": "threading.Event().wait()",
    "pause": "signal.pause()",
    "running": "while True: sum(range(100))",
}


@pytest.mark.parametrize("wait", MAIN_THREAD_WAITS.values(), ids=MAIN_THREAD_WAITS.keys())
def test_system_exit_in_a_callback_is_the_main_threads_exit(board, tmp_path, wait):
    """As sys.exit() on the main thread: its finally blocks, the non-daemon threads, the
    atexit handlers once, then the status."""
    code = exit_program(board, """
        atexit.register(log, "atexit")
        def worker():  # not a daemon: the exit waits for it
            asked.wait(30)
            time.sleep(0.3)
            log("worker")
        threading.Thread(target=worker).start()
        def leave():
            asked.set()
            raise SystemExit(5)
        k.assign_callback(17, leave, debounce_time_ms=0)
        try:
            pull(1)
            {wait}
        finally:
            log("finally")
        print("still running")
    """, wait=wait)
    out, logged = run_exit_program(code, tmp_path)
    assert out.returncode == 5, out.stderr
    assert "still running" not in out.stdout and out.stderr == ""
    assert sorted(logged) == ["atexit", "finally", "worker"] and logged[-1] == "atexit", logged


def test_each_exit_from_a_callback_reaches_a_main_thread_that_goes_on(board, tmp_path):
    """A main thread that catches SystemExit and goes on (a supervisor loop) gets every
    later callback's exit too, each once."""
    code = exit_program(board, """
        codes = iter([11, 12, 13])
        def leave():
            raise SystemExit(next(codes))
        k.assign_callback(17, leave, trigger_edge=korvane.TriggerEdge.RISING, debounce_time_ms=0)
        for _ in range(3):
            try:
                pull(1)
                threading.Event().wait(20)
                log("not taken")
            except SystemExit as e:
                log(f"exit {{e.code}}")
            pull(0)
            time.sleep(0.1)
        log("carried on")
    """)
    out, logged = run_exit_program(code, tmp_path)
    assert out.returncode == 0, out.stderr
    assert logged == ["exit 11", "exit 12", "exit 13", "carried on"], logged + [out.stderr]


@pytest.mark.parametrize("code, status, message", [("4", 4, ""), ("'bye'", 1, "bye\n")], ids=["status", "message"])
def test_system_exit_in_a_callback_while_the_program_ends(board, tmp_path, code, status, message):
    """The main thread is in its atexit handlers: nothing runs twice, the status holds."""
    program = exit_program(board, """
        atexit.register(log, "first handler")
        def ending():
            pull(1)  # the callback exits while this handler runs
            asked.wait(30)
            time.sleep(0.5)
            log("last handler")
        atexit.register(ending)
        def leave():
            asked.set()
            raise SystemExit({code})
        k.assign_callback(17, leave, debounce_time_ms=0)
    """, code=code)
    out, logged = run_exit_program(program, tmp_path)
    assert out.returncode == status, out.stderr
    assert out.stderr == message
    assert logged == ["last handler", "first handler"]


def child_code(board, body, **fmt):
    """A program that sets up pins 17 and 27 with a pull-down, then runs `body`."""
    return textwrap.dedent(f"""
        import atexit, os, sys, threading, time, korvane
        from korvane import InternPullResistorState as Pull
        def pull(line, level):
            with open({board._line_dir(0)[:-1]!r} + str(line) + "/pull", "w") as f:
                f.write("pull-up" if level else "pull-down")
        k = korvane.Korvane()
        k.add_input_pin(17, Pull.PULLDOWN)
        k.add_input_pin(27, Pull.PULLDOWN)
    """) + textwrap.dedent(body).format(**fmt)


# What each of two callbacks does to the other's pin ("first press wins").
CROSS_ACTIONS = {
    "unassign_callbacks": "k.unassign_callbacks(other)",
    "reset_pin": "k.reset_pin(other)",
    "cleanup": "k.cleanup()",
    "wait_for_edge": "k.wait_for_edge(other, timeout_ms=100)",
}


@pytest.mark.parametrize("action", CROSS_ACTIONS.values(), ids=CROSS_ACTIONS.keys())
def test_callbacks_acting_on_each_others_pins(board, action):
    # Both callbacks are inside their calls before either acts on the other pin.
    code = child_code(board, """
        both_in = threading.Barrier(2, timeout=20)
        done = []
        def make(other):
            def cb():
                both_in.wait()
                {action}
                done.append(other)
            return cb
        k.assign_callback(17, make(27), debounce_time_ms=0)
        k.assign_callback(27, make(17), debounce_time_ms=0)
        pull(17, 1)
        pull(27, 1)
        deadline = time.monotonic() + 30
        while len(done) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        print("done", sorted(done), flush=True)
        k.cleanup()
        k.add_output_pin(17)  # both lines are free again
        k.add_output_pin(27)
    """, action=action)
    # A hang fails at the timeout instead of stalling the suite.
    out = run_or_report([sys.executable, "-c", code])
    assert out.returncode == 0, out.stderr
    assert "done [17, 27]" in out.stdout, out.stdout + out.stderr
    assert "Traceback" not in out.stderr, out.stderr


# A callback still running when the main thread ends: sleeping, blocked for
# good, or running Python code (ended as the interpreter ends daemon threads).
BUSY_CALLBACKS = {
    "sleeping": "time.sleep(20)",
    "blocked": "threading.Event().wait()",
    "running": "while True: sum(range(100))",
}


@pytest.mark.timeout(180)  # a faulty exit waits 20 s or more in each of three tries
@pytest.mark.parametrize("busy", BUSY_CALLBACKS.values(), ids=BUSY_CALLBACKS.keys())
def test_exit_does_not_wait_for_a_running_callback(board, busy):
    code = child_code(board, """
        started = threading.Event()
        def cb():
            started.set()
            {busy}
        k.assign_callback(17, cb, debounce_time_ms=0)
        pull(17, 1)
        assert started.wait(20)
        print("leaving", flush=True)
    """, busy=busy)

    def run():
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline() == "leaving\n"
            left = time.monotonic()
            status = child.wait(30)
            ended = time.monotonic()
            err = child.stderr.read()
        finally:
            child.kill()
            child.wait()
        assert status == 0, err
        assert err == ""  # no crash, no abort, no sanitizer report
        # From the program's last line to the end of the process: well under a second
        # on a Pi (half a second's grace for a callback still running, no more).
        assert_prompt_exit(left, ended)

    best_of(3, run)


# Threads inside a call that lets the interpreter lock go, or a callback that
# makes such calls, while the main thread ends: each call returns (and asks for
# the lock back) while the interpreter finalizes, which ends the thread there.
INSIDE_A_CALL = {
    "i2c-transfer": """
        i2c = korvane.I2CManager()
        i2c.open({bus})
        def loop():
            while True:
                i2c.read({addr}, 4)
        in_thread(loop)
    """,
    "wait_for_edge": """
        def loop():
            while True:
                k.wait_for_edge(27, timeout_ms=1)
        in_thread(loop)
    """,
    "join": """
        def loop():
            while True:
                k.assign_callback(17, time.sleep, args=(0.002,), debounce_time_ms=0)
                k.unassign_callbacks(17)
        in_thread(loop)
        in_thread(toggle)
    """,
    "pwm-setup": """
        pwm = korvane.PWMManager()
        def loop():
            while True:
                pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=50)
                pwm.reset_pwm_channel(0)
        in_thread(loop)
    """,
    "callback-i2c": """
        i2c = korvane.I2CManager()
        i2c.open({bus})
        def cb():  # still in it when the program ends
            while True:
                i2c.read({addr}, 4)
        k.assign_callback(17, cb, debounce_time_ms=0)
        in_thread(toggle)
    """,
    "callback-resets-a-pin": """
        def cb():  # still in it when the program ends
            while True:
                try:
                    k.add_input_pin(22, Pull.PULLDOWN)
                    k.assign_callback(22, print)
                    k.reset_pin(22)
                except RuntimeError as e:  # 22 still held by the line of the last round
                    assert "in use" in str(e), e
        k.assign_callback(17, cb, debounce_time_ms=0)
        in_thread(toggle)
    """,
}


@pytest.mark.timeout(400)
@pytest.mark.parametrize("inside", INSIDE_A_CALL.values(), ids=INSIDE_A_CALL.keys())
def test_exit_while_threads_are_inside_calls(board, inside):
    """The program ends with its own status, however often: the fault came in 5-8 runs of 8."""
    code = child_code(board, """
        def in_thread(f):
            threading.Thread(target=f, daemon=True).start()
        def toggle():
            while True:
                pull(17, 1)
                time.sleep(0.001)
                pull(17, 0)
                time.sleep(0.001)
    """) + textwrap.dedent(inside).format(bus=board.i2c_bus, addr=board.i2c_addrs[0]) + textwrap.dedent("""
        time.sleep(0.3)
        print("leaving", flush=True)
    """)
    failed = []
    for run in range(6):
        out = run_or_report([sys.executable, "-c", code])
        if out.returncode != 0 or out.stdout != "leaving\n" or out.stderr:
            failed.append((run, out.returncode, out.stderr[-600:]))
    assert failed == []


@pytest.mark.timeout(600)
def test_exit_while_callbacks_write_to_stderr(board):
    """A callback in the middle of a write to stderr when the interpreter flushes it at
    exit aborts the process ("_enter_buffered_busy"); exit lets running callbacks finish."""
    code = child_code(board, """
        def cb():
            sys.stderr.write("edge\\n" * 2000)
        k.assign_callback(17, cb, debounce_time_ms=0)
        def toggle():
            while True:
                pull(17, 1)
                time.sleep(0.001)
                pull(17, 0)
                time.sleep(0.001)
        threading.Thread(target=toggle, daemon=True).start()
        time.sleep(0.3)
    """)
    aborted = []
    for run in range(24):
        out = run_or_report([sys.executable, "-c", code])
        if out.returncode != 0 or "Fatal Python error" in out.stderr:
            aborted.append((run, out.returncode, out.stderr[-300:]))
    print(f"{len(aborted)} of 24 runs aborted")
    assert aborted == []
