#!/usr/bin/env python3
"""Hardware PWM on the simulated board: what a call costs against the least a C
program can do to the same sysfs files, measured in the same run.

- set_duty_cycle per call, against a C loop writing the channel's duty_cycle file
  (bench/hw_pwm_floor.c "duty"), and one that also reads the period first, as
  set_duty_cycle must (the pulse width is a fraction of the period the kernel holds);
  also with the cost of the interpreter's loop and call taken off.
- setup_pwm_channel, split: the pin-function tool's run (korvane's runner, timed by
  bench/pin_tool_run.cpp, against spawning the same image from a file on disk), and
  the sysfs work (set-up + reset less the tool's run, against hw_pwm_floor "setup":
  export, open, program, close, unexport).

Each figure is the best of several rounds (the board is emulated and shared: the
best round is the one least disturbed). The set-up's split takes the tool's share
from the kernel's fork and exit events of the same round. Measures the benchmark
build (bench/build.sh; KORVANE_BENCH_BUILD names another), whose tools/pinfunc is
the image the module carries. Runs inside the simulated board:
    bench/run_hw_pwm_bench.sh [--rounds 5] [--calls 2000] [--setups 20]
"""
import argparse
import os
import re
import subprocess
import sys
import time

import boardlib


def board_env():
    env = {}
    with open("/run/korvane-rig/board.env") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value.strip("'")
    return env


TRACING = "/sys/kernel/tracing"


def _tw(name, text):
    with open(f"{TRACING}/{name}", "w") as f:
        f.write(text)


def children_lifetime_ns(fn):
    """Runs fn(); returns the summed lifetimes (fork to exit, from the kernel's sched
    events) of the processes this one started meanwhile."""
    _tw("tracing_on", "0")
    _tw("trace_clock", "mono")
    _tw("trace", "")
    for ev in ("sched_process_fork", "sched_process_exit"):
        _tw(f"events/sched/{ev}/enable", "1")
    _tw("tracing_on", "1")
    try:
        fn()
    finally:
        _tw("tracing_on", "0")
        for ev in ("sched_process_fork", "sched_process_exit"):
            _tw(f"events/sched/{ev}/enable", "0")
    with open(f"{TRACING}/trace") as f:
        text = f.read()
    me = os.getpid()
    forks, total = {}, 0
    for m in re.finditer(r" (\d+\.\d+): sched_process_(fork|exit): (.*)", text):
        t, kind, fields = float(m.group(1)), m.group(2), dict(kv.split("=", 1) for kv in m.group(3).split()
                                                             if "=" in kv)
        if kind == "fork" and int(fields["pid"]) == me:
            forks[int(fields["child_pid"])] = t
        elif kind == "exit" and int(fields["pid"]) in forks:
            total += (t - forks.pop(int(fields["pid"]))) * 1e9
    return total


def run(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=True).stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--setups", type=int, default=20)
    a = ap.parse_args()

    korvane = boardlib.import_korvane()

    env = board_env()
    chip = env["PWM_CHIP"]
    kch = 2 if env["PROFILE"] == "pi5" else 0
    floor, tool_run = boardlib.compile_hw_helpers()
    image = os.path.join(boardlib.BENCH_BUILD, "tools", "pinfunc")
    if not os.path.exists(image):
        sys.exit(f"no {image}: KORVANE_BENCH_BUILD must name a benchmark build folder (bench/build.sh)")
    print(f"board {env['PROFILE']}: {chip} channel {kch}")

    pwm = korvane.PWMManager()
    duty = {"korvane": [], "floor write": [], "floor read+write": [], "python call": []}
    for _ in range(a.rounds):
        # what the interpreter's loop and a call of a C function with two arguments cost
        t = time.perf_counter_ns()
        for i in range(a.calls // 2):
            isinstance(0, int)
            isinstance(0, int)
        duty["python call"].append((time.perf_counter_ns() - t) / a.calls)
        pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=50)
        pwm.start_pwm_channel(0)
        t = time.perf_counter_ns()
        for i in range(a.calls // 2):
            pwm.set_duty_cycle(0, 25)
            pwm.set_duty_cycle(0, 50)
        duty["korvane"].append((time.perf_counter_ns() - t) / a.calls)
        d = f"{chip}/pwm{kch}"
        duty["floor write"].append(int(run(floor, "duty", d, a.calls)[0]))
        duty["floor read+write"].append(int(run(floor, "read-duty", d, a.calls)[0]))
        pwm.reset_pwm_channel(0)

    # interleaved, so that each round's figures share the board's load of the moment
    setup, in_tool, tool, sysfs_floor = [], [], [], []

    def setups():
        for _ in range(a.setups):
            pwm.setup_pwm_channel(0)
            pwm.reset_pwm_channel(0)

    for _ in range(a.rounds):
        t = time.perf_counter_ns()
        child = children_lifetime_ns(setups)
        setup.append((time.perf_counter_ns() - t) / a.setups)
        in_tool.append(child / a.setups)
        tool.append(list(map(int, run(tool_run, image, a.setups, "set", 18, "a3" if kch == 2 else "a5", "pd"))))
        sysfs_floor.append(int(run(floor, "setup", chip, kch, a.setups)[0]))

    best = {k: min(v) for k, v in duty.items()}
    print(f"\nset_duty_cycle, per call (best of {a.rounds} rounds of {a.calls}):")
    for k, v in best.items():
        print(f"  {k:18s} {v / 1000:8.1f} us")
    print(f"  ratio to the C write loop:       {best['korvane'] / best['floor write']:.2f}x")
    print(f"  ratio to the C read+write loop:  {best['korvane'] / best['floor read+write']:.2f}x")
    print(f"  the same less the interpreter's call ({best['python call'] / 1000:.2f} us): "
          f"{(best['korvane'] - best['python call']) / best['floor write']:.2f}x and "
          f"{(best['korvane'] - best['python call']) / best['floor read+write']:.2f}x")

    best = min(range(a.rounds), key=lambda i: setup[i])
    total, child = setup[best], in_tool[best]
    rest = total - child
    print(f"\nsetup_pwm_channel + reset_pwm_channel (best of {a.rounds} rounds of {a.setups}): {total / 1e6:.2f} ms")
    print(f"  the tool's process, fork to its exit event: {child / 1e6:.2f} ms ({child / total:.0%})")
    print(f"  the rest (writing the image, the tool's process torn down and reaped, sysfs, Python): "
          f"{rest / 1e6:.2f} ms;\n    C floor of the sysfs work alone "
          f"{min(sysfs_floor) / 1e6:.2f} ms: ratio {rest / min(sysfs_floor):.2f}x")
    tool_memfd = min(t[0] for t in tool)
    tool_file = min(t[1] for t in tool)
    print(f"  the tool run alone, from memory {tool_memfd / 1e6:.2f} ms against a file on disk "
          f"{tool_file / 1e6:.2f} ms: ratio {tool_memfd / tool_file:.2f}x")
    pwm.cleanup()


if __name__ == "__main__":
    sys.exit(main())
