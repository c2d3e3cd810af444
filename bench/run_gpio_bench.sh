#!/usr/bin/env bash
# Builds what the board benchmarks need and runs one of them inside the simulated
# board.
#
#   bench/run_gpio_bench.sh [BENCH [ARG...]]
#
# BENCH is gpio_calls (default), edge_latency, soft_pwm, i2c_calls, spi_calls, hw_pwm or
# call_overhead; the arguments go to bench/BENCH.py.
#
# BOARD chooses the board: pi5 (default) or pi4, the x86_64 VM (tests/rig/run-in-vm.sh,
# set up by tests/rig/setup.sh); pi5-aarch64 or pi4-aarch64, the aarch64 VM
# (tests/rig/arm64/run-arm64-vm.sh, set up by tests/rig/arm64/setup-*.sh).
#
# x86_64: builds build/bench (bench/build.sh), a venv build/bench-venv with the libgpiod
# v2 Python bindings (gpiod from PyPI), smbus2 and py-spidev (spidev), and the C helpers (build/,
# build/bench-ext/, build/bench-hw/); the guest runs the venv's interpreter.
# aarch64: cross-builds build/arm64/bench, installs gpiod's manylinux aarch64 wheel and
# smbus2 for the arm64 root's CPython into build/arm64/bench-pkgs, cross-compiles the
# helpers into build/arm64/bench-{bin,ext,hw}; the guest runs the root's python3 with
# build/arm64/bench-pkgs on PYTHONPATH.
#
# KORVANE_BENCH_BUILD=DIR measures another benchmark build (for aarch64 a cross-built
# one: BOARD=pi5-aarch64 bench/build.sh OUT, or KORVANE_SRC=... for other sources).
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
[ -f "bench/$BENCH.py" ] && [ "$BENCH" != boardlib ] || { echo "no benchmark bench/$BENCH.py" >&2; exit 2; }
PYTHON=${PYTHON:-python3}
BOARD=${BOARD:-pi5}
PROFILE=${BOARD%-aarch64}
case $PROFILE in pi5 | pi4) ;; *) echo "unknown BOARD '$BOARD' (pi5, pi4, pi5-aarch64, pi4-aarch64)" >&2; exit 2 ;; esac
export BOARD

if [ "$PROFILE" = "$BOARD" ]; then
    VENV=build/bench-venv
    if [ ! -x "$VENV/bin/python" ]; then
        "$PYTHON" -m venv "$VENV"
    fi
    "$VENV/bin/python" -c 'import gpiod' 2>/dev/null || "$VENV/bin/python" -m pip install -q --disable-pip-version-check gpiod
    "$VENV/bin/python" -c 'import smbus2' 2>/dev/null || "$VENV/bin/python" -m pip install -q --disable-pip-version-check smbus2
    "$VENV/bin/python" -c 'import spidev' 2>/dev/null || "$VENV/bin/python" -m pip install -q --disable-pip-version-check spidev
    PYTHON="$VENV/bin/python" bench/build.sh >/dev/null
    # The C helpers, compiled here rather than in the (emulated, slow) guest.
    "$VENV/bin/python" bench/boardlib.py helpers
    VM_SMP=${VM_SMP:-1} VM_TIMEOUT=${VM_TIMEOUT:-900} exec tests/rig/run-in-vm.sh --profile "$PROFILE" \
        "$VENV/bin/python" "bench/$BENCH.py" "$@"
fi

# aarch64: everything is built here; the arm64 root has the interpreter and nothing else.
PYROOT=${KORVANE_ARM64_PYROOT:-${ARM64_CACHE:-tests/rig/.cache/arm64}/pyroot}
ls "$PYROOT"/usr/include/python3.* >/dev/null 2>&1 ||
    { echo "no arm64 Python headers in $PYROOT: run tests/rig/arm64/setup-cross.sh (as root)" >&2; exit 1; }
PYVER=$(basename "$(ls -d "$PYROOT"/usr/include/python3.* | head -1)")
PYVER=${PYVER#python}
bench/build.sh >/dev/null
"$PYTHON" bench/boardlib.py helpers --arch aarch64
PKGS=build/arm64/bench-pkgs
if [ ! -f "$PKGS/.complete" ] || [ "$(cat "$PKGS/.complete")" != "$PYVER" ]; then
    rm -rf "$PKGS"
    # gpiod: its manylinux aarch64 wheel for the root's CPython; smbus2: pure Python.
    "$PYTHON" -m pip install -q --disable-pip-version-check --no-compile --only-binary=:all: \
        --platform manylinux_2_36_aarch64 --platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 \
        --python-version "$PYVER" --implementation cp --abi "cp${PYVER/./}" \
        --target "$PKGS" gpiod smbus2 >build/arm64/bench-pkgs.log 2>&1 ||
        { cat build/arm64/bench-pkgs.log >&2; exit 1; }
    echo "$PYVER" >"$PKGS/.complete"
fi
VM_SMP=${VM_SMP:-1} VM_TIMEOUT=${VM_TIMEOUT:-3600} exec tests/rig/arm64/run-arm64-vm.sh --profile "$PROFILE" \
    env PYTHONPATH="$ROOT/$PKGS" python3 "bench/$BENCH.py" "$@"
