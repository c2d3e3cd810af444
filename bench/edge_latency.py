#!/usr/bin/env python3
"""Edge-to-callback latency of Korvane.assign_callback on the board.

Latency = from the moment the kernel takes the edge (its interrupt handler
runs) to the start of the Python callback. Compared, in the same run and on
the same line, with
  - the floor: bench/edge_floor.c, a minimal C extension whose thread polls
    the line request, reads each event and calls the same Python function
    through PyGILState_Ensure;
  - the libgpiod v2 Python bindings (gpiod from PyPI): a Python thread running
    their event loop, wait_edge_events() + read_edge_events(), calling the
    same function for each event.

How it is measured. korvane does not hand the kernel's event timestamp to a
callback, so the start of each edge is taken for all three the same way: from
the kernel trace. The event irq:irq_handler_entry of the line's interrupt
(its action carries the requester's consumer name) is recorded with the trace
clock set to "mono", i.e. CLOCK_MONOTONIC, at the point where the GPIO
character device's interrupt handler is entered - the handler that takes the
event timestamp a few instructions later. The callback reads
time.clock_gettime_ns(CLOCK_MONOTONIC) as its first action. Edges come from
another process (bench/edge_driver.c writes the simulated line's pull every
`interval` µs), so the process under test sits idle in a wait with the
interpreter lock free, as a program waiting for a button would. Every edge is
one interrupt and one callback; they are paired in order. For the floor and
gpiod, which see the kernel's own event timestamps, the script also shows
how far those lie after the trace's (the check that the two starts agree).
The trace prints microseconds, so figures are to the µs.

Runs inside the simulated board (bench/run_gpio_bench.sh edge_latency):
    python3 bench/edge_latency.py [--line 22] [--edges 100] [--interval-us 5000] [--rounds 6]

The board is emulated (qemu TCG): absolute times are many times a Pi's and
vary from run to run.
"""
import argparse
import os
import subprocess
import threading
import time

import boardlib


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--line", type=int, default=22)
    ap.add_argument("--edges", type=int, default=100, help="edges per contender and round")
    ap.add_argument("--interval-us", type=int, default=5000, help="time between edges")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--verbose", action="store_true", help="also show each contender's five worst samples")
    args = ap.parse_args()

    env = boardlib.board()
    korvane = boardlib.import_korvane()
    gpiod = boardlib.import_gpiod()
    from gpiod.line import Direction, Edge

    boardlib.compile_extension("edge_floor")
    import edge_floor

    driver = boardlib.compile_program("edge_driver")
    line = args.line
    sim_dir = os.path.dirname(boardlib.sim_file(env, line, "pull"))
    trace = boardlib.Trace("irq/irq_handler_entry")

    times = []
    clock, mono, append = time.clock_gettime_ns, time.CLOCK_MONOTONIC, times.append

    def callback():
        append(clock(mono))

    k = korvane.Korvane()

    def arm_korvane():
        k.add_input_pin(line)
        k.assign_callback(line, callback, korvane.TriggerEdge.BOTH, debounce_time_ms=0)

    def disarm_korvane():
        k.reset_pin(line)
        return None

    def arm_floor():
        edge_floor.start(env["GPIO_CHIP"], line, callback)

    gpiod_state = {}

    def arm_gpiod():
        req = gpiod.request_lines(env["GPIO_CHIP"], consumer="bench-gpiod",
                                  config={line: gpiod.LineSettings(direction=Direction.INPUT,
                                                                   edge_detection=Edge.BOTH)})
        stop = threading.Event()
        stamps = []

        def loop():
            while not stop.is_set():
                if req.wait_edge_events(0.05):
                    for ev in req.read_edge_events():
                        callback()
                        stamps.append(ev.timestamp_ns)

        t = threading.Thread(target=loop, daemon=True)
        t.start()
        gpiod_state.update(req=req, stop=stop, thread=t, stamps=stamps)

    def disarm_gpiod():
        gpiod_state["stop"].set()
        gpiod_state["thread"].join()
        gpiod_state["req"].release()
        return gpiod_state["stamps"]

    contenders = {
        "korvane": ("korvane", arm_korvane, disarm_korvane),
        "floor": ("edge-floor", arm_floor, edge_floor.stop),
        "gpiod": ("bench-gpiod", arm_gpiod, disarm_gpiod),
    }
    latencies = {n: [] for n in contenders}
    worst = {n: [] for n in contenders}
    per_round = {n: [] for n in contenders}
    stamp_offsets = {n: [] for n in contenders}
    lost = {n: 0 for n in contenders}

    names = list(contenders)
    for rnd in range(args.rounds):
        for name in names[rnd % 3:] + names[: rnd % 3]:
            consumer, arm, disarm = contenders[name]
            arm()
            time.sleep(0.1)
            times.clear()
            trace.start()
            subprocess.run([driver, sim_dir, str(args.edges), str(args.interval_us)], check=True,
                           stdout=subprocess.DEVNULL)
            time.sleep(max(0.2, 20 * args.interval_us / 1e6))
            kernel_stamps = disarm()
            events = trace.stop()
            irq = [ts for ts, ev, fields in events
                   if ev == "irq_handler_entry" and fields.split("name=")[-1] == consumer]
            got = list(times)
            if len(irq) != len(got):
                print(f"round {rnd} {name}: {len(irq)} interrupts but {len(got)} callbacks; "
                      "pairing each callback with the last interrupt before it")
                pairs = pair_preceding(irq, got)
                lost[name] += abs(len(irq) - len(got))
            else:
                pairs = list(zip(irq, got))
            lat = [c - i for i, c in pairs]
            latencies[name] += lat
            worst[name] += [(v, rnd, i) for i, v in enumerate(lat)]
            per_round[name].append(boardlib.median(lat) if lat else float("nan"))
            if kernel_stamps and len(kernel_stamps) == len(irq):
                stamp_offsets[name] += [s - i for s, i in zip(kernel_stamps, irq)]

    med, pct = boardlib.median, boardlib.pct
    print(f"line {line}, {args.rounds} rounds x {args.edges} edges every {args.interval_us} µs per contender; "
          "latency in µs (interrupt handler entry -> callback start)\n")
    print(f"{'':<10}{'median':>9}{'p90':>9}{'p99':>9}{'max':>9}{'samples':>9}   per-round medians")
    for name in contenders:
        v = latencies[name]
        print(f"{name:<10}{med(v) / 1e3:9.1f}{pct(v, 90) / 1e3:9.1f}{pct(v, 99) / 1e3:9.1f}{max(v) / 1e3:9.1f}"
              f"{len(v):9d}   " + " ".join(f"{x / 1e3:.1f}" for x in per_round[name]))
    if args.verbose:
        for name in contenders:
            top = sorted(worst[name], reverse=True)[:5]
            print(f"  worst {name}: " + ", ".join(f"{v / 1e3:.0f} µs (round {r}, edge {i})" for v, r, i in top))
    kv, fl, gp = latencies["korvane"], latencies["floor"], latencies["gpiod"]
    print(f"\nkorvane / floor: median {med(kv) / med(fl):.3f}x, p99 {pct(kv, 99) / pct(fl, 99):.3f}x "
          f"(median of per-round ratios {med([a / b for a, b in zip(per_round['korvane'], per_round['floor'])]):.3f}x)")
    print(f"korvane / gpiod: median {med(kv) / med(gp):.3f}x, p99 {pct(kv, 99) / pct(gp, 99):.3f}x")
    for name in ("floor", "gpiod"):
        if stamp_offsets[name]:
            o = stamp_offsets[name]
            print(f"check: {name}'s kernel event timestamps lie {med(o) / 1e3:.1f} µs (median; "
                  f"p99 {pct(o, 99) / 1e3:.1f}) after the traced handler entry")
    if any(lost.values()):
        print(f"interrupts and callbacks that did not pair one to one: {lost}")
    print("Goals: korvane/floor <= 1.3x; korvane better than gpiod.")


def pair_preceding(irq, callbacks):
    """Pairs each callback time with the latest interrupt before it not yet paired."""
    pairs, j = [], 0
    for c in sorted(callbacks):
        while j + 1 < len(irq) and irq[j + 1] <= c:
            j += 1
        if j < len(irq) and irq[j] <= c:
            pairs.append((irq[j], c))
            j += 1
    return pairs


if __name__ == "__main__":
    main()
