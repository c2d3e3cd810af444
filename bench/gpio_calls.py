#!/usr/bin/env python3
"""Per-call time of Korvane.set_output_pin and Korvane.get_pin on the board.

Compared, in the same run and on the same line, with
  - the floor: a bare GPIO_V2_LINE_SET_VALUES_IOCTL / GET_VALUES loop in C
    (bench/ioctl_floor.c) plus one do-nothing method call with the same
    arguments (Korvane._bench_noop), i.e. what no binding can go under;
  - the in-process floor: the same ioctl made by a minimal C extension
    (bench/ioctl_ext.c) on a line it requested itself, called from Python with
    the same arguments, i.e. the noop call and the ioctl in one. Under emulation
    a system call made from the interpreter's loop costs more than the same
    call in a C loop plus a do-nothing call (the kernel's entry and exit evict
    more of the emulator's caches when a large program runs around them: on
    the aarch64 board a getppid() costs about 13 us in a C loop and 18 us from
    Python), so the first floor is out of any binding's reach there; this one
    is what a binding could at best do;
  - the libgpiod v2 Python bindings (gpiod from PyPI) doing the same:
    request.set_value(line, Value.ACTIVE) / request.get_value(line).

Runs inside the simulated board (bench/run_gpio_bench.sh does it all):
    python3 bench/gpio_calls.py [--line 17] [--calls 3000] [--rounds 25]

Every round takes the line in turn with korvane, gpiod and the C loop (each
lets it go before the next), timing `calls` calls of each; the ratios are
medians over rounds of the ratios within a round. The board is emulated
(qemu TCG): absolute times are many times a Pi's and vary from run to run.
"""
import argparse
import subprocess
import timeit

import boardlib


def floor_ioctl(env, line, mode, calls):
    prog = boardlib.compile_program("ioctl_floor")
    out = subprocess.run([prog, env["GPIO_CHIP"], str(line), mode, str(calls), "5"],
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[0].split("=")[1])


def per_call_ns(stmt, env, calls):
    t = timeit.Timer(stmt, globals=env)
    t.timeit(calls // 10)  # warm-up
    return t.timeit(calls) / calls * 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--line", type=int, default=17)
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=25)
    args = ap.parse_args()

    env = boardlib.board()
    korvane = boardlib.import_korvane()
    gpiod = boardlib.import_gpiod()
    from gpiod.line import Direction, Value

    line, calls = args.line, args.calls
    k = korvane.Korvane()
    boardlib.compile_extension("ioctl_ext")
    import ioctl_ext
    results = {m: {n: [] for n in ("korvane", "noop", "ioctl", "ext", "gpiod")} for m in ("set", "get")}

    def time_call(out, mode, f, high):
        # f(line, high) for "set", f(line) for "get"
        if mode == "set":
            out.append(per_call_ns("f(L, V)", {"f": f, "L": line, "V": high}, calls))
        else:
            out.append(per_call_ns("f(L)", {"f": f, "L": line}, calls))

    for _ in range(args.rounds):
        for mode in ("set", "get"):
            r = results[mode]
            # korvane, and the do-nothing call with the same arguments
            if mode == "set":
                k.add_output_pin(line, korvane.PinState.HIGH)
                ns = {"f": k.set_output_pin, "noop": k._bench_noop, "L": line, "V": korvane.PinState.HIGH}
                r["korvane"].append(per_call_ns("f(L, V)", ns, calls))
                r["noop"].append(per_call_ns("noop(L, V)", ns, calls))
            else:
                k.add_input_pin(line)
                ns = {"f": k.get_pin, "noop": k._bench_noop, "L": line}
                r["korvane"].append(per_call_ns("f(L)", ns, calls))
                r["noop"].append(per_call_ns("noop(L)", ns, calls))
            k.reset_pin(line)
            # gpiod
            if mode == "set":
                settings = gpiod.LineSettings(direction=Direction.OUTPUT, output_value=Value.ACTIVE)
            else:
                settings = gpiod.LineSettings(direction=Direction.INPUT)
            req = gpiod.request_lines(env["GPIO_CHIP"], consumer="bench-gpiod", config={line: settings})
            try:
                time_call(r["gpiod"], mode, req.set_value if mode == "set" else req.get_value, Value.ACTIVE)
            finally:
                req.release()
            # the bare ioctl
            r["ioctl"].append(floor_ioctl(env, line, mode, calls))
            # the same ioctl from a minimal extension
            ioctl_ext.request(env["GPIO_CHIP"], line, mode == "set", korvane.PinState.HIGH)
            try:
                time_call(r["ext"], mode, ioctl_ext.set if mode == "set" else ioctl_ext.get, korvane.PinState.HIGH)
            finally:
                ioctl_ext.release()

    med = boardlib.median
    print(f"line {line}, {args.rounds} rounds x {calls} calls each; ns per call, median over rounds "
          "[fastest round]")
    print(f"{'call':<16}{'korvane':>15}{'ioctl':>15}{'noop':>13}{'gpiod':>17}"
          f"{'korvane/floor':>15}{'(best)':>8}{'korvane/gpiod':>15}{'(best)':>8}")
    for mode, name in (("set", "set_output_pin"), ("get", "get_pin")):
        r = results[mode]

        def cell(v):
            return f"{med(v):.0f} [{min(v):.0f}]"

        floor = [i + n for i, n in zip(r["ioctl"], r["noop"])]
        vs_floor = med([a / b for a, b in zip(r["korvane"], floor)])
        vs_gpiod = med([a / b for a, b in zip(r["korvane"], r["gpiod"])])
        best_floor = min(r["korvane"]) / (min(r["ioctl"]) + min(r["noop"]))
        best_gpiod = min(r["korvane"]) / min(r["gpiod"])
        print(f"{name:<16}{cell(r['korvane']):>15}{cell(r['ioctl']):>15}{cell(r['noop']):>13}"
              f"{cell(r['gpiod']):>17}{vs_floor:14.3f}x{best_floor:7.3f}x{vs_gpiod:14.3f}x{best_gpiod:7.3f}x")
    print(f"\n{'call':<16}{'in-process floor':>18}{'korvane/in-process floor':>26}{'(best)':>8}")
    for mode, name in (("set", "set_output_pin"), ("get", "get_pin")):
        r = results[mode]
        vs_ext = med([a / b for a, b in zip(r["korvane"], r["ext"])])
        best_ext = min(r["korvane"]) / min(r["ext"])
        print(f"{name:<16}{med(r['ext']):>10.0f} [{min(r['ext']):.0f}]{vs_ext:>25.3f}x{best_ext:7.3f}x")
    print("\nfloor = ioctl + noop: a bare ioctl loop in C plus one do-nothing method call with the")
    print("same arguments; in-process floor = the same ioctl made by a minimal C extension method")
    print("called with the same arguments. Ratios: median over rounds of the ratio within a round;")
    print("(best) = ratio of the fastest rounds, the least disturbed by other load on the host.")
    print("Goals: korvane/floor <= 1.3x; korvane/gpiod < 1.")

if __name__ == "__main__":
    main()
