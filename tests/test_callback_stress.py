"""Callbacks under concurrency, and a program that exits with callbacks armed."""
import faulthandler
import os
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

IN_A, IN_B, OUT = 17, 18, 25
EXPECTED = ("Pin not found in input pins", "is already in use", "Pin found in")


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
    stats = {"calls": 0, "late": 0, "waits": 0, "resets": 0}
    registered = {IN_A: [], IN_B: []}
    lock = threading.Lock()
    stop = threading.Event()
    beats = {}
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
            beats[name] = time.monotonic()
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

    def outputs(rnd):
        k.set_output_pin(OUT, rnd.choice([PinState.HIGH, PinState.LOW]))
        time.sleep(0.001)

    steps = {"edges": edges, "assign": assign_and_remove, "assign2": assign_and_remove, "assign3": assign_and_remove,
             "wait": wait_and_reset, "output": outputs}
    threads = [threading.Thread(target=worker, args=(n, s), daemon=True) for n, s in steps.items()]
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
        while time.monotonic() - start < 20 and not stop.is_set():
            time.sleep(0.5)
            now = time.monotonic()
            stalled = [n for n, b in beats.items() if now - b > 30]
            assert not stalled, f"no progress in {stalled}"
        stop.set()
        for t in threads:
            t.join(60)
            assert not t.is_alive(), f"{t.name} hangs"
    finally:
        sys.setswitchinterval(interval)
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
        raise SystemExit(7)
    """)
    env = dict(os.environ)
    t = time.monotonic()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    took = time.monotonic() - t
    assert out.returncode == 7, out.stderr
    assert "edge" in out.stdout  # callbacks did run
    assert "Traceback" not in out.stderr and "Fatal" not in out.stderr, out.stderr
    assert took < 30  # the interpreter alone needs several seconds in the VM
    assert not board.line_info(IN_A).used and not board.line_info(OUT).used


def test_system_exit_in_a_callback_ends_the_process(board):
    code = textwrap.dedent(f"""
        import time, korvane
        from korvane import InternPullResistorState as Pull
        k = korvane.Korvane()
        k.add_input_pin({IN_A}, Pull.PULLDOWN)
        def leave(*args):
            raise SystemExit(5)
        k.assign_callback({IN_A}, leave, debounce_time_ms=0)
        with open({board._line_dir(IN_A) + '/pull'!r}, "w") as f:
            f.write("pull-up")
        time.sleep(60)
        print("still running")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=50)
    assert out.returncode == 5, out.stderr
    assert "still running" not in out.stdout
