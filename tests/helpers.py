"""What several test files share: the messages of unset pins, small waits, the board's
push button pressed while something runs, the I2C descriptors of this process, a line's
waveform recorded by the kernel's trace."""
import bisect
import contextlib
import faulthandler
import hashlib
import os
import re
import signal
import statistics
import subprocess
import tempfile
import threading
import time

import pytest

NOT_OUTPUT = "Pin not found in output pins (pin is either input or not setup)"
NOT_INPUT = "Pin not found in input pins (pin is either output or not setup)"


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_program(name, compiler, sources, flags):
    """Builds `sources` once per source state into build/ (shared with the VM, whose
    compiler takes minutes: build on the host, while the tests are collected)."""
    h = hashlib.sha256(" ".join([compiler, *flags]).encode())
    for path in sources:
        with open(path, "rb") as f:
            h.update(path.encode() + b"\0" + f.read())
    out_dir = os.path.join(ROOT, "build", "pinfunc-check", h.hexdigest()[:16])
    exe = os.path.join(out_dir, name)
    if not os.path.exists(exe):
        os.makedirs(out_dir, exist_ok=True)
        tmp = exe + f".tmp{os.getpid()}"
        r = subprocess.run([compiler, *flags, *[s for s in sources if not s.endswith((".h", ".hpp"))], "-o", tmp],
                           capture_output=True, text=True)
        assert r.returncode == 0, f"building {name} failed:\n{r.stderr[-6000:]}"
        os.replace(tmp, exe)
    return exe


def raises_value(message):
    """pytest.raises for a ValueError with exactly this message."""
    return pytest.raises(ValueError, match=f"^{re.escape(message)}$")


def eventually(predicate, timeout=5.0):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def best_of(tries, attempt):
    """Runs `attempt()` until it passes, at most `tries` times; the last try's failure
    otherwise. For measurements of timing on the board: a busy host disturbs a try now
    and then, a fault disturbs every one."""
    for left in range(tries - 1, -1, -1):
        try:
            return attempt()
        except AssertionError:
            if not left:
                raise


def assert_prompt_exit(leaving, ended, limit=3.0):
    """A child process ended within `limit` seconds of its last line (`leaving`). On the
    board such an exit takes 1 s at most (half a second's grace for a callback still
    running, then the interpreter's finalization), also under load: a busy host slows a
    child's start (imports through the shared folder) far more than its end. Judged the
    best of a few tries (`best_of`) by the callers."""
    took = ended - leaving
    print(f"exit {took:.2f} s")
    assert took < limit, f"the exit took {took:.2f} s"


@contextlib.contextmanager
def button_pressed(board, pin):
    """Someone presses the push button on `pin` (to ground) for 0.1 s twice a second while
    the block runs (a press under way when it ends is let go of)."""
    stop = threading.Event()

    def press():
        while not stop.wait(0.4):
            board.pull(pin, 0)
            time.sleep(0.1)
            board.pull(pin, 1)

    presser = threading.Thread(target=press, daemon=True)
    presser.start()
    try:
        yield
    finally:
        stop.set()
        presser.join()


def thread_states(pid):
    """What each thread of process `pid` is doing: "tid:state:wait channel:syscall nr"."""
    threads = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task")):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()[0]
        except OSError:
            continue
        threads.append(f"{tid}:{state}:{wchan or '-'}:syscall {call}")
    return threads


def own_threads():
    """What this process's threads are doing: their kernel states (thread_states), then
    every thread's Python stack, for the message of a check that found a thread stuck."""
    with tempfile.TemporaryFile("w+") as f:
        faulthandler.dump_traceback(file=f, all_threads=True)
        f.seek(0)
        stacks = f.read()
    return "\n".join(thread_states(os.getpid())) + "\n" + stacks


def run_or_report(args, timeout=45):
    """subprocess.run(args) for a Python program, its output captured; when it has not
    ended after `timeout` seconds, an AssertionError that says what it was doing: each
    thread's state, kernel wait channel and system call, then its Python stacks
    (faulthandler, on SIGABRT)."""
    p = subprocess.Popen([args[0], "-X", "faulthandler", *args[1:]], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        threads = thread_states(p.pid)
        p.send_signal(signal.SIGABRT)
        try:
            out, err = p.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        raise AssertionError(f"hung after {timeout} s ({', '.join(threads)});\nstdout: {out}\nstderr: {err}")
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def device_fds(prefix):
    """{descriptor: path} of this process's descriptors open on a device file whose path
    starts with `prefix`."""
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix):
            out[int(fd)] = target
    return out


def i2c_fds():
    """{descriptor: path} of this process's descriptors open on an I2C device file."""
    return device_fds("/dev/i2c-")


def spidev_fds():
    """The SPI device files this process has open, sorted (one entry a descriptor)."""
    return sorted(device_fds("/dev/spidev").values())


class Wave:
    """The changes of one line's level in a trace recording."""

    def __init__(self, events, line, initial):
        self.initial = initial
        self.changes = []  # (t, new level)
        level = initial
        for e in events:
            if e.line == line and e.value != level:
                self.changes.append((e.t, e.value))
                level = e.value
        self.last = level

    def __len__(self):
        return len(self.changes)

    def times(self, level):
        return [t for t, v in self.changes if v == level]

    @property
    def period(self):
        rises = self.times(1)
        return statistics.median(b - a for a, b in zip(rises, rises[1:]))

    @property
    def high(self):
        """Median time high."""
        highs, rise = [], None
        for t, v in self.changes:
            if v == 1:
                rise = t
            elif rise is not None:
                highs.append(t - rise)
        return statistics.median(highs)

    @property
    def scheduled_high(self):
        """The time high the generator aimed at. It sets each edge at an absolute time
        (k periods after its start, and the time high after that), and a busy host can
        only make an edge late, never early; on an overloaded host most falls of a
        recording can come a scheduler tick late, which moves even the median. So the
        periods' starts are the lowest line under the rises (the least late ones lie on
        it), and each fall is measured from its period's start on that line: the least
        of these is the aim plus the least lateness of any fall.

        The line is drawn through the longest stretch of rises that follow each other
        by half a period to one and a half: a rise later than that cannot be told from
        the next period's, and a generator a whole period behind starts its periods
        afresh (a new line)."""
        rises, period = self.times(1), self.period
        stretches = [[rises[0]]]
        for a, b in zip(rises, rises[1:]):
            if 0.5 * period <= b - a < 1.5 * period:
                stretches[-1].append(b)
            else:
                stretches.append([b])
        rises = max(stretches, key=len)
        if len(rises) < 4:
            raise ValueError("no four regular periods in a row to draw a floor through")
        best = None  # (sum of the rises' lateness, start, period): the tightest floor
        for a in range(len(rises)):
            for b in range(a + 1, len(rises)):
                p = (rises[b] - rises[a]) / (b - a)
                t0 = rises[a] - a * p
                late = [t - (t0 + i * p) for i, t in enumerate(rises)]
                if min(late) > -1e-7 and (best is None or sum(late) < best[0]):
                    best = (sum(late), t0, p)
        _, t0, p = best
        falls = self.times(0)
        highs = []
        for i, r in enumerate(rises):  # levels alternate: a rise's fall is the first one after it
            j = bisect.bisect_right(falls, r)
            if j < len(falls):
                highs.append(falls[j] - (t0 + i * p))
        return min(highs)

    def check(self, period, duty):
        """Asserts a regular waveform of `period` s, high for `duty` of it. On a busy host
        the VM wakes late by up to a few ms at any edge: the median of a dozen periods
        stays within 15 % of the period, and the time high the edges were scheduled at
        (scheduled_high) within 6 % of it (1 ms at least)."""
        assert len(self.times(1)) >= 8, f"too few periods recorded: {self}"
        assert self.period == pytest.approx(period, rel=0.15), self
        try:
            high = self.scheduled_high
        except ValueError as e:  # a recording a busy host broke up: another try
            raise AssertionError(f"{e}: {self}") from None
        assert high == pytest.approx(period * duty, abs=max(0.001, 0.06 * period)), self

    def share_high(self, start, end):
        """The share of the time from `start` to `end` (CLOCK_MONOTONIC seconds, as
        time.monotonic() gives them in the guest) that the line was high."""
        high, level, t = 0.0, self.initial, start
        for when, v in self.changes:
            if when > t:
                if when >= end:
                    break
                high += (when - t) * level
                t = when
            level = v
        return (high + (end - t) * level) / (end - start)

    def __repr__(self):
        pairs = list(zip(self.changes, self.changes[1:]))[:60]
        steps = " ".join(f"{v}:{(b - a) * 1e3:.1f}" for (a, v), (b, _) in pairs)
        try:
            summary = (f"period {self.period * 1e3:.2f} ms, high {self.high * 1e3:.2f} ms"
                       f" (scheduled {self.scheduled_high * 1e3:.2f} ms)")
        except (statistics.StatisticsError, ValueError):
            summary = "no full period"
        return f"<Wave {len(self)} changes, {summary}; level:ms {steps}>"


def record(board, line, seconds, action=None):
    """The line's waveform over `seconds` (after `action()`, when given, has run inside the recording)."""
    initial = board.value(line)
    with board.trace() as events:
        if action is not None:
            action()
        time.sleep(seconds)
    return Wave(events, line, initial)
