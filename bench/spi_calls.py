#!/usr/bin/env python3
"""Per-call time of a 3-byte SPIBus.transfer (an MCP3008 read) on the board.

Compared, in the same run and on the same simulated device (/dev/spidev0.0, the ADC on
CE0, at the same clock), with
  - the in-process floor: a minimal C extension (bench/spi_ext.c) making the same
    SPI_IOC_MESSAGE(1) on a device it opened itself, the interpreter lock let go around
    the system call as korvane_spi does: what a binding that releases the lock could at
    best do;
  - py-spidev from PyPI: SpiDev.xfer2 of the same three bytes (a list in, a list out, as
    its users call it), on the same device.

Runs inside the simulated board (bench/run_gpio_bench.sh spi_calls does it all):
    python3 bench/spi_calls.py [--calls 2000] [--rounds 15] [--hz 1000000]

Every round times `calls` calls of each contender in turn; the ratios are medians over
rounds of the ratios within a round. The simulated controller takes as long as the
clock says (24 clocks at --hz), and that time is the same for all three: at the ADC's
1 MHz it is most of a call, at --hz 125000000 (the controller's fastest) the calls'
own costs show.
"""
import argparse
import timeit

import boardlib


def per_call_ns(stmt, env, calls):
    t = timeit.Timer(stmt, globals=env)
    t.timeit(calls // 10)  # warm-up
    return t.timeit(calls) / calls * 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--hz", type=int, default=1_000_000)
    args = ap.parse_args()

    boardlib.board()
    boardlib.import_korvane()  # the benchmark build's folder, where korvane_spi is too
    import korvane_spi

    print(f"korvane_spi: {korvane_spi.__file__}")
    try:
        import spidev
    except ImportError:
        raise SystemExit("spidev is not installed in this interpreter: bench/run_gpio_bench.sh makes a venv with it")
    boardlib.compile_extension("spi_ext")
    import spi_ext

    bus = korvane_spi.SPIBus(0, 0)
    bus.mode = 0
    bus.max_speed_hz = args.hz
    sd = spidev.SpiDev()
    sd.open(0, 0)
    sd.mode = 0
    sd.max_speed_hz = args.hz
    spi_ext.open("/dev/spidev0.0")  # the device's clock as set above (spidev keeps it per device)

    cmd = bytes([0x01, 0x80, 0x00])
    cmd_list = list(cmd)
    # the same answers first: the contenders make the same transfer (above the ADC's
    # 2.5 MHz its low bits come out random: then the same length)
    answers = [bus.transfer(cmd), spi_ext.transfer(cmd), bytes(sd.xfer2(cmd_list))]
    if args.hz <= 2_500_000:
        assert answers[0] == answers[1] == answers[2], answers
    assert [len(a) for a in answers] == [3, 3, 3], answers

    ns = {"bus": bus, "sd": sd, "x": spi_ext, "C": cmd, "L": cmd_list}
    stmts = {"korvane_spi": "bus.transfer(C)", "in-process": "x.transfer(C)", "py-spidev": "sd.xfer2(L)",
             "korvane_spi(list)": "bus.transfer(L)"}
    results = {name: [] for name in stmts}
    for _ in range(args.rounds):
        for name, stmt in stmts.items():
            results[name].append(per_call_ns(stmt, ns, args.calls))
    bus.close()
    sd.close()
    spi_ext.close()

    med = boardlib.median
    print(f"3-byte transfer on /dev/spidev0.0 at {args.hz} Hz, {args.rounds} rounds x {args.calls} calls each; "
          "ns per call, median over rounds [fastest round]")
    for name, r in results.items():
        print(f"  {name:<20}{med(r):>10.0f} [{min(r):.0f}]")
    print()
    for name, against in (("korvane_spi", "in-process"), ("korvane_spi", "py-spidev"),
                          ("korvane_spi(list)", "py-spidev")):
        k, o = results[name], results[against]
        ratio = med([a / b for a, b in zip(k, o)])
        best = min(k) / min(o)
        print(f"  {name} / {against:<12}{ratio:>8.3f}x  (fastest rounds: {best:.3f}x)")
    print("\nGoals: korvane_spi / in-process <= 1.15x; korvane_spi / py-spidev <= 1/1.5 = 0.667x.")


if __name__ == "__main__":
    main()
