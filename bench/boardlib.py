"""What the board benchmarks share: the simulated board's description, the
benchmark build of korvane, the helper programs compiled into build/, the
kernel trace, and a few statistics.

The board benchmarks run inside the simulated board (tests/rig/run-in-vm.sh);
bench/run_gpio_bench.sh builds what they need and starts them there.
"""
import os
import statistics
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# KORVANE_BENCH_BUILD names another benchmark build to measure (e.g. one of an experiment).
BENCH_BUILD = os.environ.get("KORVANE_BENCH_BUILD", os.path.join(BUILD, "bench"))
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


def compile_program(name, extra=()):
    """bench/NAME.c compiled into build/NAME (when older than its source)."""
    src = os.path.join(ROOT, "bench", name + ".c")
    out = os.path.join(BUILD, name)
    if _stale(out, [src]):
        os.makedirs(BUILD, exist_ok=True)
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out, src, *extra], check=True)
    return out


def compile_extension(name):
    """bench/NAME.c compiled into the Python extension build/bench-ext/NAME, importable from there."""
    src = os.path.join(ROOT, "bench", name + ".c")
    outdir = os.path.join(BUILD, "bench-ext")
    out = os.path.join(outdir, name + sysconfig.get_config_var("EXT_SUFFIX"))
    if _stale(out, [src]):
        os.makedirs(outdir, exist_ok=True)
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-pthread",
                        "-I", sysconfig.get_paths()["include"], "-o", out, src], check=True)
    if outdir not in sys.path:
        sys.path.insert(0, outdir)
    return out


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
