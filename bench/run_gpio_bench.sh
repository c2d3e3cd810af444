#!/usr/bin/env bash
# Builds what the board benchmarks need and runs them inside the simulated
# board (tests/rig/run-in-vm.sh, profile pi5; the rig must have been set up
# with tests/rig/setup.sh).
#
#   bench/run_gpio_bench.sh [BENCH [ARG...]]
#
# BENCH is gpio_calls (default), edge_latency, soft_pwm or i2c_calls; the
# arguments go to bench/BENCH.py. Builds build/bench (bench/build.sh), a venv
# build/bench-venv with the libgpiod v2 Python bindings (gpiod from PyPI) and
# smbus2, and the C helpers.
#
# The guest gets one CPU unless VM_SMP says otherwise: with one, an edge or a
# timer is handled from start to end on that CPU, and the figures do not
# include the host's scheduling of a second emulated CPU's thread (under TCG
# that adds milliseconds at random on a busy host).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BENCH=${1:-gpio_calls}
[ $# -gt 0 ] && shift
[ -f "bench/$BENCH.py" ] || { echo "no benchmark bench/$BENCH.py" >&2; exit 2; }
PYTHON=${PYTHON:-python3}

VENV=build/bench-venv
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -c 'import gpiod' 2>/dev/null || "$VENV/bin/python" -m pip install -q --disable-pip-version-check gpiod
"$VENV/bin/python" -c 'import smbus2' 2>/dev/null || "$VENV/bin/python" -m pip install -q --disable-pip-version-check smbus2
PYTHON="$VENV/bin/python" bench/build.sh >/dev/null
# The C helpers, compiled here rather than in the (emulated, slow) guest.
"$VENV/bin/python" - <<'PY'
import os, sys
sys.path.insert(0, "bench")
import boardlib
for p in ("ioctl_floor", "edge_driver", "pwm_floor", "i2c_floor"):
    if os.path.exists(f"bench/{p}.c"):
        boardlib.compile_program(p)
if os.path.exists("bench/edge_floor.c"):
    boardlib.compile_extension("edge_floor")
PY
VM_SMP=${VM_SMP:-1} VM_TIMEOUT=${VM_TIMEOUT:-900} exec tests/rig/run-in-vm.sh --profile pi5 "$VENV/bin/python" "bench/$BENCH.py" "$@"
