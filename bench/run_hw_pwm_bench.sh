#!/usr/bin/env bash
# Builds what bench/hw_pwm.py needs (korvane into .venv, the C floors) and runs it
# inside the simulated board. Arguments go to hw_pwm.py; PROFILE=pi4 for the Pi 4.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
source tests/prepare.sh >/dev/null
mkdir -p build/bench-hw
gcc -O2 -Wall -Wextra -Werror -o build/bench-hw/hw_pwm_floor bench/hw_pwm_floor.c
g++ -std=c++20 -O2 -Wall -Wextra -Werror -I src -o build/bench-hw/pin_tool_run bench/pin_tool_run.cpp src/periph/pin_tool.cpp
exec tests/rig/run-in-vm.sh --profile "${PROFILE:-pi5}" .venv/bin/python bench/hw_pwm.py "$@"
