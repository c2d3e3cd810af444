#!/usr/bin/env python3
"""Timing of korvane's software PWM on the board, at 50 Hz and 1 kHz.

The line's waveform is read from the kernel trace (event gpio:gpio_value,
trace clock "mono"): every level set on the line, stamped to the µs. A
period is the time between two rising edges; its error is
|measured - requested|. Reported: median (the typical error) and p99 (the
jitter) of that error, as a ratio to a floor measured in the same run on the
same line - bench/pwm_floor.c, a minimal C loop toggling the line with
GPIO_V2_LINE_SET_VALUES_IOCTL on clock_nanosleep(TIMER_ABSTIME) deadlines.
Also the CPU time the generator uses per second of generating: korvane's
generator thread (kv-pwm-N) from /proc/self/task/TID/schedstat, the floor
process from its CLOCK_PROCESS_CPUTIME_ID.

Runs inside the simulated board (bench/run_gpio_bench.sh soft_pwm):
    python3 bench/soft_pwm.py [--line 23] [--duty 50] [--rounds 6] [--seconds 1]

The board is emulated (qemu TCG): absolute times are many times a Pi's and
vary from run to run; the first two periods of each run are left out.
"""
import argparse
import os
import subprocess
import time

import boardlib


def thread_cpu_ns(name):
    """CPU time (ns) of this process's thread called `name`, or None."""
    for tid in os.listdir("/proc/self/task"):
        base = f"/proc/self/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                if f.read().strip() != name:
                    continue
            try:
                with open(f"{base}/schedstat") as f:
                    return int(f.read().split()[0])
            except OSError:
                with open(f"{base}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        except OSError:
            continue
    return None


def rising_edges(events, gpio):
    """Times of the line's low->high sets, from gpio_value trace events."""
    out, level = [], None
    for ts, name, fields in events:
        if name != "gpio_value":
            continue
        f = fields.split()  # "<gpio> set|get <value>"
        if len(f) != 3 or f[0] != str(gpio) or f[1] != "set":
            continue
        v = int(f[2])
        if v and level == 0:
            out.append(ts)
        level = v
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--line", type=int, default=23)
    ap.add_argument("--duty", type=float, default=50.0, help="duty cycle in percent")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--seconds", type=float, default=1.0, help="generating time per run (50 Hz runs twice as long)")
    ap.add_argument("--frequencies", default="50,1000")
    args = ap.parse_args()

    env = boardlib.board()
    korvane = boardlib.import_korvane()
    floor_prog = boardlib.compile_program("pwm_floor")
    trace = boardlib.Trace("gpio/gpio_value")
    line = args.line
    gpio = int(env["GPIO_BASE"]) + line
    k = korvane.Korvane()

    def run_korvane(freq, seconds):
        k.setup_pwm(line, frequency_hz=freq, duty_cycle=args.duty)
        trace.start()
        k.start_pwm(line)
        name = f"kv-pwm-{line}"
        c0, t0 = thread_cpu_ns(name), time.monotonic_ns()
        time.sleep(seconds)
        c1, t1 = thread_cpu_ns(name), time.monotonic_ns()
        k.stop_pwm(line)
        events = trace.stop()
        k.reset_pin(line)
        cpu = (c1 - c0) / ((t1 - t0) / 1e9) if c0 is not None and c1 is not None else float("nan")
        return events, cpu

    def run_floor(freq, seconds):
        trace.start()
        out = subprocess.run([floor_prog, env["GPIO_CHIP"], str(line), str(freq), str(args.duty),
                              str(int(seconds * 1000))], check=True, capture_output=True, text=True).stdout
        events = trace.stop()
        return events, int(out.split()[0]) / seconds

    results = {}
    for freq in [float(f) for f in args.frequencies.split(",")]:
        seconds = args.seconds * (2 if freq < 100 else 1)
        period = 1e9 / freq
        r = {n: {"err": [], "cpu": [], "periods": 0, "round_med": [], "round_p99": []} for n in ("korvane", "floor")}
        for rnd in range(args.rounds):
            order = [("korvane", run_korvane), ("floor", run_floor)]
            if rnd % 2:
                order.reverse()
            for name, run in order:
                events, cpu = run(freq, seconds)
                edges = rising_edges(events, gpio)[2:]
                periods = [b - a for a, b in zip(edges, edges[1:])]
                err = [abs(p - period) for p in periods]
                r[name]["err"] += err
                r[name]["round_med"].append(boardlib.median(err) if err else float("nan"))
                r[name]["round_p99"].append(boardlib.pct(err, 99) if err else float("nan"))
                r[name]["cpu"].append(cpu)
                r[name]["periods"] += len(periods)
        results[freq] = r

    med, pct = boardlib.median, boardlib.pct
    print(f"line {line}, duty {args.duty:g}%, {args.rounds} rounds per contender; |period error| in µs "
          "(trace resolution 1 µs); CPU in ms per s of generating\n")
    print(f"{'freq':>7} {'':<9}{'periods':>8}{'median':>9}{'p99':>9}{'max':>9}{'CPU ms/s':>10}   per-round medians")
    for freq, r in results.items():
        for name in ("korvane", "floor"):
            e = r[name]["err"]
            cpu = med(r[name]["cpu"]) / 1e6
            print(f"{freq:7g} {name:<9}{r[name]['periods']:8d}{med(e) / 1e3:9.1f}{pct(e, 99) / 1e3:9.1f}"
                  f"{max(e) / 1e3:9.1f}{cpu:10.2f}   " + " ".join(f"{x / 1e3:.0f}" for x in r[name]["round_med"]))
        kv, fl = r["korvane"], r["floor"]
        rm = med([a / b for a, b in zip(kv["round_med"], fl["round_med"]) if b])
        rp = med([a / b for a, b in zip(kv["round_p99"], fl["round_p99"]) if b])
        print(f"{'':7} korvane/floor: median {ratio(med(kv['err']), med(fl['err']))}, "
              f"p99 {ratio(pct(kv['err'], 99), pct(fl['err'], 99))}; "
              f"median over rounds of the round's ratio: median {rm:.3f}x, p99 {rp:.3f}x\n")
    print("Goal: korvane within 1.2x of the floor.")


def ratio(a, b):
    return f"{a / b:.3f}x" if b else ("1.000x" if a == b else "inf (floor 0)")


if __name__ == "__main__":
    main()
