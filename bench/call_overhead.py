#!/usr/bin/env python3
"""Cost of the binding layer's argument handling, on the host (no board).

Compares, in one process and one run, a call of Korvane._bench_pin (parses
`pin_num` with py::Signature and converts it with py::to_u8, like every pin
method, then returns None) with a call of Korvane._bench_noop (same calling
convention, METH_FASTCALL | METH_KEYWORDS, does nothing). The ratio pin/noop
is what converting one integer argument adds to a method call.

Needs the benchmark build: bench/build.sh (build/bench is put on sys.path
unless --build or KORVANE_BENCH_BUILD names another folder; build/arm64/bench on
an aarch64 machine). Runs on the aarch64 board too:
    BOARD=pi5-aarch64 bench/run_gpio_bench.sh call_overhead [--runs 41] ...

    python3 bench/call_overhead.py [--runs 41] [--number 200000]
    python3 bench/call_overhead.py --instructions    # needs valgrind

Each run times every case once (timeit, `number` calls), in an order rotated
from run to run. The ns/call figures are medians over the runs; a ratio is the
median over the runs of the ratio within each run (the two calls it compares
were timed moments apart, which cancels most of a shared, busy machine's
drift). "net" takes off the cost of the timing loop itself (an empty
statement timed the same way) before dividing.

--instructions counts instead of timing: each case runs under valgrind's
callgrind twice, with N and 2N calls, and the difference of the two totals
divided by N is the instructions per call - a figure that other load on the
machine cannot disturb (it does not see cache misses or branch mispredictions).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import timeit

import boardlib

CASES = [
    # name, statement, baseline name
    ("noop(17)", "k._bench_noop(17)", None),
    ("pin(17)", "k._bench_pin(17)", "noop(17)"),
    ("noop(pin_num=17)", "k._bench_noop(pin_num=17)", None),
    ("pin(pin_num=17)", "k._bench_pin(pin_num=17)", "noop(pin_num=17)"),
    ("bound noop(17)", "noop(17)", None),
    ("bound pin(17)", "pin(17)", "bound noop(17)"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=41)
    ap.add_argument("--number", type=int, default=200_000, help="calls per timing")
    ap.add_argument("--build", default=boardlib.BENCH_BUILD)
    ap.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    ap.add_argument("--run-statement", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.instructions:
        return count_all(args)
    sys.path.insert(0, args.build)
    import korvane

    k = korvane.Korvane()
    if not hasattr(k, "_bench_noop"):
        sys.exit(f"{korvane.__file__} is not a benchmark build: run bench/build.sh")
    env = {"k": k, "noop": k._bench_noop, "pin": k._bench_pin}
    # Both must accept what they are timed with.
    for _, stmt, _ in CASES:
        eval(stmt, env)
    if args.run_statement:
        timeit.Timer(args.run_statement, globals=env).timeit(args.number)
        return

    timers = [("loop", timeit.Timer("pass", globals=env))]
    timers += [(name, timeit.Timer(stmt, globals=env)) for name, stmt, _ in CASES]
    per_call = {name: [] for name, _ in timers}
    for t in timers:  # warm-up: lets the interpreter specialise the call sites
        t[1].timeit(args.number // 10)
    for run in range(args.runs):
        order = timers[run % len(timers):] + timers[: run % len(timers)]
        for name, t in order:
            per_call[name].append(t.timeit(args.number) / args.number * 1e9)

    med = {name: statistics.median(v) for name, v in per_call.items()}
    loop = med["loop"]
    print(f"korvane: {korvane.__file__}")
    print(f"Python {sys.version.split()[0]}, {args.runs} runs x {args.number} calls")
    print(f"timing loop alone: {loop:.1f} ns per iteration\n")
    print(f"{'case':<20}{'ns/call':>9}{'p10':>7}{'p90':>7}{'ratio':>8}{'net ratio':>11}{'best':>7}{'ratio':>7}")
    for name, _, base in CASES:
        v = sorted(per_call[name])
        line = f"{name:<20}{med[name]:9.1f}{pct(v, 10):7.1f}{pct(v, 90):7.1f}"
        if base:
            a, b, lp = per_call[name], per_call[base], per_call["loop"]
            ratio = statistics.median(x / y for x, y in zip(a, b))
            net = statistics.median((x - z) / (y - z) for x, y, z in zip(a, b, lp))
            best = min(a) / min(b)
            line += f"{ratio:7.3f}x{net:10.3f}x{min(a):7.1f}{best:6.3f}x"
        else:
            line += f"{'':19}{min(per_call[name]):7.1f}"
        print(line)
    print("\nratio = ns/call of the pin method / that of the do-nothing method on the line above")
    print("(median over runs); net ratio = the same with the timing loop's own cost taken off")
    print("both; best ratio = fastest run of one / fastest run of the other (least disturbed")
    print("by other load). Goal: ratio <= 1.2x.")


def callgrind_total(build, stmt, number):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, os.path.abspath(__file__),
             "--build", build, "--run-statement", stmt, "--number", str(number)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("no total in the callgrind output")


def count_all(args):
    n = args.number
    per_call = {}
    for name, stmt in [("loop", "pass")] + [(c[0], c[1]) for c in CASES]:
        per_call[name] = (callgrind_total(args.build, stmt, 2 * n) - callgrind_total(args.build, stmt, n)) / n
    loop = per_call["loop"]
    print(f"korvane: {args.build}")
    print(f"Python {sys.version.split()[0]}, instructions per call (callgrind, {n} vs {2 * n} calls)")
    print(f"timing loop alone: {loop:.0f}\n")
    print(f"{'case':<20}{'instr':>7}{'ratio':>8}{'net ratio':>11}")
    for name, _, base in CASES:
        line = f"{name:<20}{per_call[name]:7.0f}"
        if base:
            a, b = per_call[name], per_call[base]
            line += f"{a / b:7.3f}x{(a - loop) / (b - loop):10.3f}x"
        print(line)


def pct(sorted_values, p):
    i = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[i]

if __name__ == "__main__":
    main()
