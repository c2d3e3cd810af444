#!/usr/bin/env bash
# Builds the benchmark variant of korvane into build/bench: an optimised build
# with -DKORVANE_BENCH=ON, which adds the hidden methods Korvane._bench_noop
# and Korvane._bench_pin. Use it with PYTHONPATH=build/bench.
#   PYTHON   interpreter to build for (default: python3)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
PYTHON=${PYTHON:-python3}
PY_EXE=$(command -v "$PYTHON")
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
if [ ! -f build/bench/CMakeCache.txt ]; then
    cmake -S . -B build/bench "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON \
        -DPython_EXECUTABLE="$PY_EXE" >/dev/null
fi
cmake --build build/bench >/dev/null
ls build/bench/korvane*.so
