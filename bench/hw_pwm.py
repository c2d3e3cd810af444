#!/usr/bin/env python3
"""Hardware PWM on the simulated board: what a call costs against the least a C
program can do to the same sysfs files, measured in the same run.

- set_duty_cycle per call, against a C loop writing the channel's duty_cycle file
  (bench/hw_pwm_floor.c "duty"), and one that also reads the period first, as
  set_duty_cycle must (the pulse width is a fraction of the period the kernel holds).
- setup_pwm_channel, split: the pin-function tool's run (korvane's runner, timed by
  bench/pin_tool_run.cpp, against spawning the same image from a file on disk), and
  the sysfs work (set-up + reset less the tool's run, against hw_pwm_floor "setup":
  export, open, program, close, unexport).

Each figure is the best of several rounds (the board is emulated and shared: the
best round is the one least disturbed). Runs inside the simulated board:
    bench/run_hw_pwm_bench.sh [--rounds 5] [--calls 2000] [--setups 20]
"""
import argparse
import glob
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")


def board_env():
    env = {}
    with open("/run/korvane-rig/board.env") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value.strip("'")
    return env


def run(*cmd):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, check=True).stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--setups", type=int, default=20)
    a = ap.parse_args()

    import korvane

    env = board_env()
    chip = env["PWM_CHIP"]
    kch = 2 if env["PROFILE"] == "pi5" else 0
    floor = os.path.join(BUILD, "bench-hw", "hw_pwm_floor")
    tool_run = os.path.join(BUILD, "bench-hw", "pin_tool_run")
    image = sorted(glob.glob(os.path.join(BUILD, "release", "tools", "pinfunc")))[0]
    print(f"korvane {korvane.__file__}\nboard {env['PROFILE']}: {chip} channel {kch}")

    pwm = korvane.PWMManager()
    duty = {"korvane": [], "floor write": [], "floor read+write": []}
    for _ in range(a.rounds):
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

    setup, reset = [], []
    for _ in range(a.rounds):
        t = time.perf_counter_ns()
        for _ in range(a.setups):
            pwm.setup_pwm_channel(0)
            pwm.reset_pwm_channel(0)
        setup.append((time.perf_counter_ns() - t) / a.setups)
    tool = [list(map(int, run(tool_run, image, a.setups, "set", 18, "a3" if kch == 2 else "a5", "pd")))
            for _ in range(a.rounds)]
    sysfs_floor = [int(run(floor, "setup", chip, kch, a.setups)[0]) for _ in range(a.rounds)]

    best = {k: min(v) for k, v in duty.items()}
    print(f"\nset_duty_cycle, per call (best of {a.rounds} rounds of {a.calls}):")
    for k, v in best.items():
        print(f"  {k:18s} {v / 1000:8.1f} us")
    print(f"  ratio to the C write loop:       {best['korvane'] / best['floor write']:.2f}x")
    print(f"  ratio to the C read+write loop:  {best['korvane'] / best['floor read+write']:.2f}x")

    tool_memfd = min(t[0] for t in tool)
    tool_file = min(t[1] for t in tool)
    total = min(setup)
    sysfs = total - tool_memfd
    print(f"\nsetup_pwm_channel + reset_pwm_channel (best of {a.rounds} rounds of {a.setups}): {total / 1e6:.2f} ms")
    print(f"  pin-function tool, from memory:  {tool_memfd / 1e6:.2f} ms "
          f"({tool_memfd / total:.0%}); from a file on disk {tool_file / 1e6:.2f} ms: ratio {tool_memfd / tool_file:.2f}x")
    print(f"  sysfs work (the rest):           {sysfs / 1e6:.2f} ms; C floor {min(sysfs_floor) / 1e6:.2f} ms: "
          f"ratio {sysfs / min(sysfs_floor):.2f}x")
    pwm.cleanup()


if __name__ == "__main__":
    sys.exit(main())
