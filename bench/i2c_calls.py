#!/usr/bin/env python3
"""Per-call time of I2CManager.read_byte, block_read(addr, 0, 32) and write_read on the board.

Compared, in the same run and on the same simulated device (i2c-sim, 0x20 on bus 1), with
  - the floor: a bare C loop of the same system calls per call (bench/i2c_floor.c:
    read() / I2C_SMBUS I2C-block read / I2C_RDWR) plus one do-nothing method call with
    the same arguments (Korvane._bench_noop). Two of them: the slave address set
    (I2C_SLAVE_FORCE) before every transfer ("each"), and set once before the loop
    ("once"), as a binding that sets it only when its descriptor holds another does;
  - the in-process floor: a minimal C extension (bench/i2c_ext.c) making the transfer
    on a bus it opened itself, the address set once, the interpreter lock let go
    around the system call as korvane does: what a binding that releases the lock
    could at best do;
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


def floor_ns(env, addr, mode, calls, how):
    prog = boardlib.compile_program("i2c_floor")
    out = subprocess.run([prog, env["I2C_DEV"], hex(addr), mode, str(calls), "5", how],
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
    boardlib.compile_extension("i2c_ext")
    import i2c_ext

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

    i2c_ext.open(env["I2C_DEV"], addr, True, False)
    ns = {"i2c": i2c, "noop": noop, "sm": sm, "sm_write_read": sm_write_read, "A": addr, "W": b"\0", "x": i2c_ext}
    cases = {
        "read_byte": ("i2c.read_byte(A)", "noop(A)", "sm.read_byte(A)", "x.read_byte(A)"),
        "block_read": ("i2c.block_read(A, 0, 32)", "noop(A, 0, 32)", "sm.read_i2c_block_data(A, 0, 32)",
                       "x.block_read(A, 0, 32)"),
        "write_read": ("i2c.write_read(A, W, 2)", "noop(A, W, 2)", "sm_write_read(A)", "x.write_read(A, W, 2)"),
    }
    # the same answers first: the contenders do the same transfers
    assert i2c.block_read(addr, 0, 32) == bytes(sm.read_i2c_block_data(addr, 0, 32))
    assert i2c.write_read(addr, b"\0", 2) == sm_write_read(addr)

    results = {m: {n: [] for n in ("korvane", "noop", "each", "once", "in-process", "smbus2")} for m in cases}
    for _ in range(args.rounds):
        for mode, (k_stmt, noop_stmt, sm_stmt, x_stmt) in cases.items():
            r = results[mode]
            r["korvane"].append(per_call_ns(k_stmt, ns, calls))
            r["noop"].append(per_call_ns(noop_stmt, ns, calls))
            r["in-process"].append(per_call_ns(x_stmt, ns, calls))
            r["smbus2"].append(per_call_ns(sm_stmt, ns, calls))
            r["each"].append(floor_ns(env, addr, mode, calls, "each"))
            r["once"].append(floor_ns(env, addr, mode, calls, "once"))
    i2c.close()
    sm.close()
    i2c_ext.close()

    med = boardlib.median
    print(f"address {addr:#04x} on {env['I2C_DEV']}, {args.rounds} rounds x {calls} calls each; "
          "ns per call, median over rounds [fastest round]")
    print(f"{'call':<12}{'korvane':>15}{'C loop each':>15}{'C loop once':>15}{'in-process':>15}{'noop':>11}"
          f"{'smbus2':>17}")
    for mode, r in results.items():
        def cell(v):
            return f"{med(v):.0f} [{min(v):.0f}]"

        print(f"{mode:<12}{cell(r['korvane']):>15}{cell(r['each']):>15}{cell(r['once']):>15}"
              f"{cell(r['in-process']):>15}{cell(r['noop']):>11}{cell(r['smbus2']):>17}")
    print(f"\n{'korvane /':<12}{'floor each':>17}{'floor once':>17}{'in-process':>17}{'smbus2':>17}"
          "    median over rounds (best: of the fastest rounds)")
    for mode, r in results.items():
        cells = []
        for name in ("each", "once"):
            floor = [c + n for c, n in zip(r[name], r["noop"])]
            ratio = med([a / b for a, b in zip(r["korvane"], floor)])
            best = min(r["korvane"]) / (min(r[name]) + min(r["noop"]))
            cells.append(f"{ratio:.3f}x ({best:.3f}x)")
        for name in ("in-process", "smbus2"):
            ratio = med([a / b for a, b in zip(r["korvane"], r[name])])
            best = min(r["korvane"]) / min(r[name])
            cells.append(f"{ratio:.3f}x ({best:.3f}x)")
        print(f"{mode:<12}" + "".join(f"{c:>17}" for c in cells))
    print("\nfloor = C loop + noop: the same system calls in a bare C loop plus one do-nothing")
    print("method call with the same arguments; 'each' sets the slave address before every")
    print("transfer, 'once' before the loop (compare a build that sets it only when it changes")
    print("with 'once'). in-process: a minimal C extension making the transfer with the")
    print("interpreter lock let go around it. (best) = ratio of the fastest rounds.")
    print("Goals: korvane/floor <= 1.2x; korvane/smbus2 < 1.")

if __name__ == "__main__":
    main()
