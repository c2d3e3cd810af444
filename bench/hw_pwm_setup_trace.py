#!/usr/bin/env python3
"""Where a hardware PWM channel's set-up and reset spend their time, from the kernel's
trace (not a benchmark with a floor: the breakdown behind hw_pwm.py's "the rest").

Runs `setup_pwm_channel(0)` + `reset_pwm_channel(0)` a number of times with the
calling thread's system calls (raw_syscalls), its switches off and on the CPU
(sched_switch) and the starts and ends of the processes it starts traced, and
prints, per cycle (median over cycles, and the least cycle's figures):
  - the whole cycle;
  - the wait for the pin-function tool (from the helper's start to its exit);
  - the rest, split into time inside each system call (by number, with how many
    per cycle), time in user space between them, and time off the CPU inside them.
Runs inside the simulated board (the benchmark build, as hw_pwm.py):
    bench/run_gpio_bench.sh hw_pwm_setup_trace [--cycles 30]
"""
import argparse
import os
import re
import statistics
import sys

import boardlib

EVENTS = ("raw_syscalls/sys_enter", "raw_syscalls/sys_exit", "sched/sched_switch",
          "sched/sched_process_fork", "sched/sched_process_exit")

# The numbers of the calls a set-up makes, for the printout (x86_64, aarch64).
NAMES = {
    "x86_64": {0: "read", 1: "write", 3: "close", 7: "poll", 9: "mmap", 11: "munmap", 13: "rt_sigaction",
               14: "rt_sigprocmask", 16: "ioctl", 17: "pread64", 18: "pwrite64", 72: "fcntl", 77: "ftruncate",
               97: "getrlimit", 202: "futex", 247: "waitid", 257: "openat", 262: "newfstatat", 293: "pipe2",
               302: "prlimit64", 319: "memfd_create", 56: "clone", 435: "clone3", 39: "getpid", 186: "gettid",
               228: "clock_gettime", 271: "ppoll"},
    "aarch64": {63: "read", 64: "write", 57: "close", 73: "ppoll", 222: "mmap", 215: "munmap", 134: "rt_sigaction",
                135: "rt_sigprocmask", 29: "ioctl", 67: "pread64", 68: "pwrite64", 25: "fcntl", 46: "ftruncate",
                163: "getrlimit", 98: "futex", 95: "waitid", 56: "openat", 79: "newfstatat", 59: "pipe2",
                261: "prlimit64", 279: "memfd_create", 220: "clone", 435: "clone3", 172: "getpid", 178: "gettid",
                113: "clock_gettime"},
}


def set_filters(me, on):
    """Only this thread's system calls and switches (`on`), or every one again."""
    filters = {"raw_syscalls/sys_enter": f"common_pid == {me}", "raw_syscalls/sys_exit": f"common_pid == {me}",
               "sched/sched_switch": f"prev_pid == {me} || next_pid == {me}"}
    for ev, text in filters.items():
        with open(f"{boardlib.TRACING}/events/{ev}/filter", "w") as f:
            f.write(text if on else "0")


def trace_cycles(pwm, cycles):
    me = os.getpid()
    trace = boardlib.Trace(*EVENTS)
    set_filters(me, True)
    marker = os.open(f"{boardlib.TRACING}/trace_marker", os.O_WRONLY)
    trace.start()
    try:
        for _ in range(cycles):
            os.write(marker, b"cycle start")
            pwm.setup_pwm_channel(0)
            pwm.reset_pwm_channel(0)
            os.write(marker, b"cycle end")
    finally:
        events = trace.stop()
        os.close(marker)
        set_filters(me, False)
    return events, me


def analyse(events, me):
    """One dict per whole cycle: total, tool (helper start to exit), per-syscall time
    and count, user time, off-CPU time inside system calls. Only this thread's system
    calls, switches and marks are in the trace (set_filters, trace_cycles)."""
    cycles, cur = [], None
    helpers = {}
    for ns, event, rest in events:
        t = ns / 1e9
        if event == "tracing_mark_write":
            if rest.startswith("cycle start"):
                cur = {"start": t, "last": t, "in_call": None, "sys": {}, "count": {}, "user": 0.0,
                       "off": 0.0, "off_since": None, "tool": 0.0, "gaps": [], "prev": "start", "off_last": 0.0}
            elif rest.startswith("cycle end") and cur is not None:
                cur["user"] += t - cur["last"]
                cur["total"] = t - cur["start"]
                cycles.append(cur)
                cur = None
            continue
        if cur is None:
            continue
        if event == "sys_enter":
            nr = int(re.search(r"NR (-?\d+)", rest).group(1))
            cur["user"] += t - cur["last"]
            cur["gaps"].append((cur["prev"], nr, t - cur["last"], cur["off"] - cur["off_last"]))
            cur["in_call"] = (nr, t)
            cur["last"] = t
        elif event == "sys_exit" and cur["in_call"]:
            nr, t0 = cur["in_call"]
            cur["sys"][nr] = cur["sys"].get(nr, 0.0) + (t - t0)
            cur["count"][nr] = cur["count"].get(nr, 0) + 1
            cur["in_call"] = None
            cur["off_last"] = cur["off"]
            cur["prev"] = nr
            cur["last"] = t
        elif event == "sched_switch":
            f = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
            if int(f.get("prev_pid", -1)) == me:
                cur["off_since"] = t
            elif int(f.get("next_pid", -1)) == me and cur["off_since"] is not None:
                cur["off"] += t - cur["off_since"]
                cur["off_since"] = None
        elif event == "sched_process_fork":
            f = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
            if int(f.get("pid", -1)) == me:
                helpers[int(f["child_pid"])] = t
        elif event == "sched_process_exit":
            f = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
            started = helpers.pop(int(f.get("pid", -1)), None)
            if started is not None:
                cur["tool"] += t - started
    return cycles


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=30)
    ap.add_argument("--top", type=int, default=8, help="stretches of user space to show")
    a = ap.parse_args()
    korvane = boardlib.import_korvane()
    names = NAMES.get(os.uname().machine, {})
    pwm = korvane.PWMManager()
    pwm.setup_pwm_channel(0)  # the first one loads what later ones find ready
    pwm.reset_pwm_channel(0)
    events, me = trace_cycles(pwm, a.cycles)
    cycles = analyse(events, me)
    if not cycles:
        sys.exit("no whole cycle in the trace")
    ms = lambda v: f"{v * 1e3:8.3f}"  # noqa: E731
    med = lambda key: statistics.median(c[key] for c in cycles)  # noqa: E731
    least = min(cycles, key=lambda c: c["total"])
    print(f"{len(cycles)} cycles of setup_pwm_channel(0) + reset_pwm_channel(0); ms per cycle, "
          f"median over cycles [the least cycle]")
    print(f"  whole cycle                         {ms(med('total'))} [{ms(least['total'])}]")
    print(f"  the tool: helper's start to exit    {ms(med('tool'))} [{ms(least['tool'])}]")
    rest = [c["total"] - c["tool"] for c in cycles]
    print(f"  the rest                            {ms(statistics.median(rest))} "
          f"[{ms(least['total'] - least['tool'])}]")
    print(f"    user space between system calls   {ms(med('user'))} [{ms(least['user'])}]")
    print(f"    off the CPU inside system calls   {ms(med('off'))} [{ms(least['off'])}]")
    print("    inside system calls (per cycle: count, ms; the helper's wait is in poll/waitid):")
    nrs = sorted({nr for c in cycles for nr in c["sys"]},
                 key=lambda nr: -statistics.median(c["sys"].get(nr, 0.0) for c in cycles))
    for nr in nrs:
        t = statistics.median(c["sys"].get(nr, 0.0) for c in cycles)
        n = statistics.median(c["count"].get(nr, 0) for c in cycles)
        print(f"      {names.get(nr, f'#{nr}'):15s} {n:5.0f}  {ms(t)} [{ms(least['sys'].get(nr, 0.0))}]")
    # The longest stretches of user space, by their place in the cycle (the calls
    # around them); the median over the cycles that have the same sequence of calls.
    same = [c for c in cycles if [g[:2] for g in c["gaps"]] == [g[:2] for g in least["gaps"]]]
    print(f"    the longest stretches in user space (between the calls named; median of {len(same)} "
          f"cycles with the least one's sequence of calls):")
    spans = [(statistics.median(c["gaps"][i][2] for c in same), statistics.median(c["gaps"][i][3] for c in same), i)
             for i in range(len(least["gaps"]))]
    for t, off, i in sorted(spans, reverse=True)[:a.top]:
        before, after = least["gaps"][i][:2]
        print(f"      #{i:<3d} after {names.get(before, before)!s:15s} before {names.get(after, after)!s:15s} "
              f"{ms(t)}, of which off the CPU {ms(off)}")
    pwm.cleanup()


if __name__ == "__main__":
    sys.exit(main())
