#!/usr/bin/env python3
"""Per-call time of I2CManager.read_byte, block_read(addr, 0, 32) and write_read on the board.

Compared, in the same run and on the same simulated device (i2c-sim, 0x20 on bus 1), with
  - the floor: a bare C loop of the same system calls per call (bench/i2c_floor.c:
    I2C_SLAVE_FORCE, then read() / I2C_SMBUS I2C-block read / I2C_RDWR) plus one
    do-nothing method call with the same arguments (Korvane._bench_noop);
  - smbus2 from PyPI doing the same transfers: read_byte(addr),
    read_i2c_block_data(addr, 0, 32), and i2c_rdwr of a one-byte write and a two-byte
    read (its messages built on every call, as a program does).

Runs inside the simulated board (bench/run_gpio_bench.sh i2c_calls does it all):
    python3 bench/i2c_calls.py [--addr 0x20] [--calls 2000] [--rounds 15]

Every round times `calls` calls of each contender in turn; the ratios are medians over
rounds of the ratios within a round. The board is emulated (qemu TCG): absolute times
are many times a Pi's and vary from run to run.
"""
import argparse
import subprocess
import timeit

import boardlib


def floor_ns(env, addr, mode, calls):
    prog = boardlib.compile_program("i2c_floor")
    out = subprocess.run([prog, env["I2C_DEV"], hex(addr), mode, str(calls), "5"],
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[0].split("=")[1])


def per_call_ns(stmt, env, calls):
    t = timeit.Timer(stmt, globals=env)
    t.timeit(calls // 10)  # warm-up
    return t.timeit(calls) / calls * 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--addr", type=lambda s: int(s, 0), default=0x20)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    env = boardlib.board()
    korvane = boardlib.import_korvane()
    try:
        from smbus2 import SMBus, i2c_msg
    except ImportError:
        raise SystemExit("smbus2 is not installed in this interpreter: bench/run_gpio_bench.sh makes a venv with it")

    addr, calls = args.addr, args.calls
    bus_number = int(env["I2C_BUS"])
    i2c = korvane.I2CManager()
    i2c.open(bus_number)
    noop = korvane.Korvane()._bench_noop
    sm = SMBus(bus_number, force=True)

    def sm_write_read(a):
        r = i2c_msg.read(a, 2)
        sm.i2c_rdwr(i2c_msg.write(a, b"\0"), r)
        return bytes(r)

    ns = {"i2c": i2c, "noop": noop, "sm": sm, "sm_write_read": sm_write_read, "A": addr, "W": b"\0"}
    cases = {
        "read_byte": ("i2c.read_byte(A)", "noop(A)", "sm.read_byte(A)"),
        "block_read": ("i2c.block_read(A, 0, 32)", "noop(A, 0, 32)", "sm.read_i2c_block_data(A, 0, 32)"),
        "write_read": ("i2c.write_read(A, W, 2)", "noop(A, W, 2)", "sm_write_read(A)"),
    }
    # the same answers first: the contenders do the same transfers
    assert i2c.block_read(addr, 0, 32) == bytes(sm.read_i2c_block_data(addr, 0, 32))
    assert i2c.write_read(addr, b"\0", 2) == sm_write_read(addr)

    results = {m: {n: [] for n in ("korvane", "noop", "floor", "smbus2")} for m in cases}
    for _ in range(args.rounds):
        for mode, (k_stmt, noop_stmt, sm_stmt) in cases.items():
            r = results[mode]
            r["korvane"].append(per_call_ns(k_stmt, ns, calls))
            r["noop"].append(per_call_ns(noop_stmt, ns, calls))
            r["smbus2"].append(per_call_ns(sm_stmt, ns, calls))
            r["floor"].append(floor_ns(env, addr, mode, calls))
    i2c.close()
    sm.close()

    med = boardlib.median
    print(f"address {addr:#04x} on {env['I2C_DEV']}, {args.rounds} rounds x {calls} calls each; "
          "ns per call, median over rounds [fastest round]")
    print(f"{'call':<12}{'korvane':>15}{'C loop':>15}{'noop':>13}{'smbus2':>17}"
          f"{'korvane/floor':>15}{'(best)':>8}{'korvane/smbus2':>16}{'(best)':>8}")
    for mode, r in results.items():
        def cell(v):
            return f"{med(v):.0f} [{min(v):.0f}]"

        floor = [c + n for c, n in zip(r["floor"], r["noop"])]
        vs_floor = med([a / b for a, b in zip(r["korvane"], floor)])
        vs_sm = med([a / b for a, b in zip(r["korvane"], r["smbus2"])])
        best_floor = min(r["korvane"]) / (min(r["floor"]) + min(r["noop"]))
        best_sm = min(r["korvane"]) / min(r["smbus2"])
        print(f"{mode:<12}{cell(r['korvane']):>15}{cell(r['floor']):>15}{cell(r['noop']):>13}"
              f"{cell(r['smbus2']):>17}{vs_floor:14.3f}x{best_floor:7.3f}x{vs_sm:15.3f}x{best_sm:7.3f}x")
    print("\nfloor = C loop + noop: the same system calls in a bare C loop plus one do-nothing")
    print("method call with the same arguments. Ratios: median over rounds of the ratio within a")
    print("round; (best) = ratio of the fastest rounds, the least disturbed by other load.")
    print("Goals: korvane/floor <= 1.2x; korvane/smbus2 < 1.")


if __name__ == "__main__":
    main()
