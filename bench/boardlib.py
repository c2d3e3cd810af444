"""What the board benchmarks share: the simulated board's description, the
benchmark build of korvane, the helper programs compiled into build/, the
kernel trace, and a few statistics.

The board benchmarks run inside the simulated board (tests/rig/run-in-vm.sh, or
tests/rig/arm64/run-arm64-vm.sh for the aarch64 board); bench/run_gpio_bench.sh
builds what they need on the host and starts them there. The aarch64 board's
root has no compiler: its helpers are cross-compiled beforehand
(`python3 bench/boardlib.py helpers --arch aarch64`), into folders of their
own, so that the two architectures' files never replace each other.
"""
import argparse
import glob
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
MACHINE = platform.machine()


def arch_dirs(arch):
    """Where the benchmark build and the helpers for `arch` live: the host's
    architecture (x86_64) under build/ as always, aarch64 under build/arm64/."""
    if arch == "x86_64":
        return {"bench": os.path.join(BUILD, "bench"), "bin": BUILD,
                "ext": os.path.join(BUILD, "bench-ext"), "hw": os.path.join(BUILD, "bench-hw")}
    sub = {"aarch64": "arm64"}.get(arch, arch)
    base = os.path.join(BUILD, sub)
    return {"bench": os.path.join(base, "bench"), "bin": os.path.join(base, "bench-bin"),
            "ext": os.path.join(base, "bench-ext"), "hw": os.path.join(base, "bench-hw")}


# KORVANE_BENCH_BUILD names another benchmark build to measure (e.g. one of an experiment).
BENCH_BUILD = os.environ.get("KORVANE_BENCH_BUILD") or arch_dirs(MACHINE)["bench"]
BOARD_ENV = "/run/korvane-rig/board.env"
TRACING = "/sys/kernel/tracing"


def board():
    """The simulated board's description (written by the rig at boot)."""
    if not os.path.exists(BOARD_ENV):
        sys.exit(f"{BOARD_ENV} not found: run this inside the simulated board "
                 "(bench/run_gpio_bench.sh, or tests/rig/run-in-vm.sh --profile pi5 ...)")
    env = {}
    with open(BOARD_ENV) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


def sim_file(env, line, name):
    """A file of the simulated line: `pull` drives an input, `value` shows an output's level."""
    return os.path.join(env["GPIO_SIM_DIR"], f"sim_gpio{line}", name)


def import_korvane():
    sys.path.insert(0, BENCH_BUILD)
    import korvane

    if not hasattr(korvane.Korvane, "_bench_noop"):
        sys.exit(f"{korvane.__file__} is not the benchmark build: run bench/build.sh")
    print(f"korvane: {korvane.__file__}")
    return korvane


def import_gpiod():
    try:
        import gpiod
    except ImportError:
        sys.exit("the gpiod package (libgpiod v2 bindings) is not installed in this interpreter: "
                 "bench/run_gpio_bench.sh makes a venv with it")
    return gpiod


def _stale(out, sources):
    return not os.path.exists(out) or any(os.path.getmtime(s) > os.path.getmtime(out) for s in sources)


def _compile(cmd, out):
    if shutil.which(cmd[0]) is None:
        # The aarch64 board's root has no compiler: its helpers come from the host.
        hint = f"`python3 bench/boardlib.py helpers --arch {MACHINE}` on the host (bench/run_gpio_bench.sh does it)"
        if not os.path.exists(out):
            sys.exit(f"{out} is missing and there is no {cmd[0]} here: run {hint}")
        print(f"warning: {out} is older than its sources and there is no {cmd[0]} here: run {hint}",
              file=sys.stderr)
        return
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(cmd, check=True)


def _cc(arch, lang="gcc"):
    return lang if arch == MACHINE else f"{arch}-linux-gnu-{lang}"


def compile_program(name, extra=(), arch=MACHINE):
    """bench/NAME.c compiled for `arch` into its helper folder (when older than its source)."""
    src = os.path.join(ROOT, "bench", name + ".c")
    out = os.path.join(arch_dirs(arch)["bin"], name)
    if _stale(out, [src]):
        _compile([_cc(arch), "-O2", "-Wall", "-Wextra", "-Werror", "-o", out, src, *extra], out)
    return out


def cross_python(arch):
    """(include flags, extension suffix) of the target's CPython, from the headers
    tests/rig/arm64/setup-cross.sh extracts (ARM64_CACHE or KORVANE_ARM64_PYROOT move them)."""
    cache = os.environ.get("ARM64_CACHE") or os.path.join(ROOT, "tests", "rig", ".cache", "arm64")
    pyroot = os.environ.get("KORVANE_ARM64_PYROOT") or os.path.join(cache, "pyroot")
    inc = sorted(glob.glob(os.path.join(pyroot, "usr", "include", "python3.*")))
    if len(inc) != 1:
        sys.exit(f"expected the headers of one {arch} Python in {pyroot}/usr/include: "
                 "run tests/rig/arm64/setup-cross.sh")
    ver = os.path.basename(inc[0])[len("python"):].replace(".", "")
    return ["-isystem", os.path.join(pyroot, "usr", "include"), "-I", inc[0]], f".cpython-{ver}-{arch}-linux-gnu.so"


def compile_extension(name, arch=MACHINE):
    """bench/NAME.c compiled for `arch` into a Python extension in its ext folder, which
    (for this machine's architecture) goes on sys.path."""
    src = os.path.join(ROOT, "bench", name + ".c")
    outdir = arch_dirs(arch)["ext"]
    if arch == MACHINE:
        inc, suffix = ["-I", sysconfig.get_paths()["include"]], sysconfig.get_config_var("EXT_SUFFIX")
    else:
        inc, suffix = cross_python(arch)
    out = os.path.join(outdir, name + suffix)
    if _stale(out, [src]):
        _compile([_cc(arch), "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-pthread",
                  *inc, "-o", out, src], out)
    if arch == MACHINE and outdir not in sys.path:
        sys.path.insert(0, outdir)
    return out


def compile_hw_helpers(arch=MACHINE):
    """The hardware PWM benchmark's helpers: hw_pwm_floor (C) and pin_tool_run (C++, with
    korvane's own runner of the pin-function tool) in the arch's hw folder."""
    outdir = arch_dirs(arch)["hw"]
    src = os.path.join(ROOT, "src")
    floor_src = os.path.join(ROOT, "bench", "hw_pwm_floor.c")
    floor = os.path.join(outdir, "hw_pwm_floor")
    if _stale(floor, [floor_src]):
        _compile([_cc(arch), "-O2", "-Wall", "-Wextra", "-Werror", "-o", floor, floor_src], floor)
    run_srcs = [os.path.join(ROOT, "bench", "pin_tool_run.cpp"), os.path.join(src, "periph", "pin_tool.cpp")]
    deps = run_srcs + glob.glob(os.path.join(src, "periph", "*.hpp")) + glob.glob(os.path.join(src, "common", "*.hpp"))
    tool_run = os.path.join(outdir, "pin_tool_run")
    if _stale(tool_run, deps):
        _compile([_cc(arch, "g++"), "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-I", src,
                  "-o", tool_run, *run_srcs], tool_run)
    return floor, tool_run


PROGRAMS = ("ioctl_floor", "edge_driver", "pwm_floor", "i2c_floor")
EXTENSIONS = ("edge_floor", "ioctl_ext", "i2c_ext")


def compile_helpers(arch=MACHINE):
    """Every helper program and extension the board benchmarks use, for `arch`."""
    for p in PROGRAMS:
        compile_program(p, arch=arch)
    for e in EXTENSIONS:
        compile_extension(e, arch=arch)
    compile_hw_helpers(arch)


class Trace:
    """The kernel trace, with timestamps on CLOCK_MONOTONIC (trace_clock
    "mono"), so that they compare with time.clock_gettime_ns(CLOCK_MONOTONIC).
    The text output shows them to the microsecond."""

    def __init__(self, *events):
        self.events = events
        self._write("trace_clock", "mono")
        self._write("buffer_size_kb", "8192")

    def _write(self, name, text):
        with open(os.path.join(TRACING, name), "w") as f:
            f.write(text)

    def start(self):
        self._write("tracing_on", "0")
        for e in self.events:
            self._write(os.path.join("events", e, "enable"), "1")
        self._write("trace", "")
        self._write("tracing_on", "1")

    def stop(self):
        """Stops tracing and returns [(timestamp_ns, event_name, fields_text)]."""
        self._write("tracing_on", "0")
        for e in self.events:
            self._write(os.path.join("events", e, "enable"), "0")
        out = []
        with open(os.path.join(TRACING, "trace")) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                # "  comm-pid  [cpu] flags  123.456789: event_name: fields"
                head, sep, rest = line.partition(": ")
                if not sep:
                    continue
                stamp = head.rsplit(None, 1)[-1]
                name, _, fields = rest.partition(": ")
                secs, _, usecs = stamp.partition(".")
                out.append((int(secs) * 1_000_000_000 + int(usecs.ljust(9, "0")[:9]), name, fields.strip()))
        return out


def median(values):
    return statistics.median(values)


def pct(values, p):
    """The p-th percentile (nearest rank) of values."""
    s = sorted(values)
    if not s:
        return float("nan")
    k = max(0, min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1))
    return s[k]


def main():
    ap = argparse.ArgumentParser(description="Host side of the board benchmarks.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("helpers", help="compile the helpers for an architecture")
    h.add_argument("--arch", default=MACHINE)
    d = sub.add_parser("dir", help="print a folder of an architecture (bench, bin, ext, hw)")
    d.add_argument("what", choices=("bench", "bin", "ext", "hw"))
    d.add_argument("--arch", default=MACHINE)
    a = ap.parse_args()
    if a.cmd == "helpers":
        compile_helpers(a.arch)
    else:
        print(arch_dirs(a.arch)[a.what])


if __name__ == "__main__":
    main()
