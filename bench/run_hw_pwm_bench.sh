#!/usr/bin/env bash
# Builds what bench/hw_pwm.py needs (the benchmark build, the C floors) and runs it
# inside the simulated board. Arguments go to hw_pwm.py.
#   BOARD    pi5 (default), pi4, pi5-aarch64 or pi4-aarch64 (bench/run_gpio_bench.sh);
#            PROFILE=pi4 still means BOARD=pi4
#   KORVANE_BENCH_BUILD=DIR  another benchmark build
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BOARD=${BOARD:-${PROFILE:-pi5}} exec "$ROOT/bench/run_gpio_bench.sh" hw_pwm "$@"
