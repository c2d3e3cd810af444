#!/usr/bin/env bash
# Builds the benchmark variant of korvane: an optimised build with
# -DKORVANE_BENCH=ON, which adds the hidden methods Korvane._bench_noop and
# Korvane._bench_pin. Prints the module's path.
#   bench/build.sh [OUT]
#   BOARD    a board name: one ending in -aarch64 (e.g. pi5-aarch64) cross-builds for
#            aarch64 (tests/rig/arm64/aarch64-linux-gnu.cmake; the headers of
#            tests/rig/arm64/setup-cross.sh) into build/arm64/bench; anything else builds
#            for this machine into build/bench
#   KORVANE_SRC  the source tree to build (default: this checkout); OUT defaults to
#            the folder above inside it
#   PYTHON   interpreter to build for (default: python3; for aarch64 only asked what does
#            not depend on the architecture)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SRC=$(cd "${KORVANE_SRC:-$ROOT}" && pwd)
cd "$ROOT"
PYTHON=${PYTHON:-python3}
PY_EXE=$(command -v "$PYTHON")
case ${BOARD:-pi5} in
    *-aarch64) ARCH=aarch64 ;;
    *) ARCH=$(uname -m) ;;
esac
REL=$(python3 bench/boardlib.py dir bench --arch "$ARCH")
OUT=${1:-$SRC/${REL#"$ROOT"/}}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
CROSS=()
if [ "$ARCH" != "$(uname -m)" ]; then
    command -v "$ARCH-linux-gnu-g++" >/dev/null ||
        { echo "no $ARCH-linux-gnu-g++: run tests/rig/arm64/setup-cross.sh (as root)" >&2; exit 1; }
    CROSS=(--toolchain "$ROOT/tests/rig/arm64/$ARCH-linux-gnu.cmake")
fi
# (configured anew when its cache predates KORVANE_WERROR: warnings are errors here)
if ! grep -qs '^KORVANE_WERROR:BOOL=ON$' "$OUT/CMakeCache.txt"; then
    cmake -S "$SRC" -B "$OUT" "${GEN[@]}" "${CROSS[@]}" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_WERROR=ON \
        -DPython_EXECUTABLE="$PY_EXE" >/dev/null
fi
cmake --build "$OUT" >/dev/null
ls "$OUT"/korvane*.so
