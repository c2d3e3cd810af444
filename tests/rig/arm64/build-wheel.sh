#!/bin/bash
# usage: tests/rig/arm64/build-wheel.sh [DIR]
#
# The linux_aarch64 wheel of korvane (64-bit Raspberry Pi OS Bookworm or newer), cross built
# on this x86_64 machine through scikit-build-core with aarch64-linux-gnu.cmake, into DIR
# (default dist/), from the source distribution (python -m build --sdist, put into DIR
# too), not from the work tree; warnings are errors. Then checks it: an aarch64 ELF module
# named for the target's CPython, PyInit_korvane its only export, the glibc/libstdc++ floor
# it needs; and installs it with pip into build/arm64/site (KORVANE_ARM64_SITE), where the
# arm64 root's Python and the aarch64 board import it from, with gpiozero for the tests.
# Needs setup-cross.sh (root, once) and the checkout's .venv (./run-tests makes it).
set -eo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OUT=$(mkdir -p "${1:-$REPO/dist}" && cd "${1:-$REPO/dist}" && pwd -P)
[ -f "$PYROOT/.complete" ] || die "run tests/rig/arm64/setup-cross.sh first (as root)"
command -v aarch64-linux-gnu-g++ >/dev/null || die "no aarch64-linux-gnu-g++: run tests/rig/arm64/setup-cross.sh"
PY=${KORVANE_WHEEL_PYTHON:-$REPO/.venv/bin/python}
[ -x "$PY" ] || die "no $PY: run ./run-tests once (it makes the .venv with the build tools)"
# The wheel's tag names the building interpreter's version: it must be the target's.
PYDIR=$(cd "$PYROOT/usr/include" && ls -d python3.* | head -1)
VER=${PYDIR#python}
[ "$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$VER" ] ||
    die "$PY is not Python $VER, the arm64 root's (KORVANE_WHEEL_PYTHON names another)"
SOABI=cpython-${VER/./}-aarch64-linux-gnu
X=$(mktemp -d); trap 'rm -rf "$X"' EXIT

# ---- the sdist, unpacked into SRC: a file is rewritten only when its content changed, so
# that the build stays incremental (the sdist's members all carry one fixed time stamp)
say "python -m build --sdist"
rm -f "$OUT"/korvane-*.tar.gz
"$PY" -m build --sdist --no-isolation --outdir "$OUT" "$REPO" >"$ARM64_CACHE/sdist.log" 2>&1 ||
    { tail -40 "$ARM64_CACHE/sdist.log" >&2; die "python -m build --sdist failed"; }
SDIST=$(ls "$OUT"/korvane-*.tar.gz 2>/dev/null | head -1)
[ -n "$SDIST" ] || die "no sdist in $OUT"
mkdir "$X/sdist" && tar xzf "$SDIST" -C "$X/sdist"
NEW=$(ls -d "$X"/sdist/korvane-*)
SRC=$REPO/build/arm64-sdist
mkdir -p "$SRC"
(cd "$SRC" && find . -type f) | while read -r f; do [ -f "$NEW/$f" ] || rm -f "$SRC/$f"; done
(cd "$NEW" && find . -type f) | while read -r f; do
    cmp -s "$NEW/$f" "$SRC/$f" || { mkdir -p "$(dirname "$SRC/$f")"; cp "$NEW/$f" "$SRC/$f"; }
done
rm -rf "$X/sdist"
say "$(basename "$SDIST") -> $SRC"

say "pip wheel (cross, $SOABI)"
rm -f "$OUT"/korvane-*-linux_aarch64.whl
KORVANE_ARM64_PYROOT=$PYROOT SETUPTOOLS_EXT_SUFFIX=.$SOABI.so _PYTHON_HOST_PLATFORM=linux-aarch64 \
    "$PY" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$OUT" \
    -C build-dir="$REPO/build/arm64-wheel-sdist" \
    -C cmake.args="--toolchain=$ARM64_HERE/aarch64-linux-gnu.cmake" \
    -C cmake.define.Python_INCLUDE_DIR="$PYROOT/usr/include/$PYDIR" \
    -C cmake.define.KORVANE_WERROR=ON \
    "$SRC" >"$ARM64_CACHE/wheel.log" 2>&1 || { tail -40 "$ARM64_CACHE/wheel.log" >&2; die "pip wheel failed"; }
WHL=$(ls "$OUT"/korvane-*-linux_aarch64.whl 2>/dev/null | head -1)
[ -n "$WHL" ] || die "no linux_aarch64 wheel in $OUT"
say "built $(basename "$WHL")"

# ---- checks on the module inside
(cd "$X" && "$PY" -m zipfile -e "$WHL" .)
SO=$X/korvane.$SOABI.so
fail=0
[ -f "$SO" ] || { echo "no korvane.$SOABI.so in the wheel: $(cd "$X" && ls)"; fail=1; }
[ -f "$X/korvane.pyi" ] || { echo "no korvane.pyi in the wheel"; fail=1; }
[ -f "$X/korvane_gpiozero.py" ] || { echo "no korvane_gpiozero.py (the gpiozero pin factory) in the wheel"; fail=1; }
grep -qx 'korvane = korvane_gpiozero:KorvaneFactory' "$X"/korvane-*.dist-info/entry_points.txt 2>/dev/null ||
    { echo "no gpiozero_pin_factories entry point korvane in the wheel"; fail=1; }
if [ -f "$SO" ]; then
    file -b "$SO" | grep -q 'ELF 64-bit LSB shared object, ARM aarch64' || { echo "not an aarch64 ELF: $(file -b "$SO")"; fail=1; }
    exports=$(aarch64-linux-gnu-nm -D --defined-only "$SO" | awk '{print $3}' | tr '\n' ' ')
    [ "$exports" = "PyInit_korvane " ] || { echo "exports other than PyInit_korvane: $exports"; fail=1; }
    glibc=$(aarch64-linux-gnu-objdump -T "$SO" | grep -oE 'GLIBC_[0-9.]+' | sort -uV | tail -1)
    cxx=$(aarch64-linux-gnu-objdump -T "$SO" | grep -oE 'GLIBCXX_[0-9.]+' | sort -uV | tail -1)
    echo "needs $glibc and $cxx (Bookworm: GLIBC_2.36, GLIBCXX_3.4.30)"
fi
[ $fail = 0 ] || die "checks failed"

# ---- installed as pip installs it, for the target's Python
rm -rf "$SITE"
"$PY" -m pip install -q --disable-pip-version-check --no-deps --only-binary=:all: \
    --platform linux_aarch64 --python-version "$VER" --implementation cp --abi "cp${VER/./}" \
    --target "$SITE" "$WHL" || die "pip could not install $WHL for aarch64 Python $VER"
# gpiozero (pure Python, a test requirement) beside it, the version of the .venv, for
# the pin factory's tests on the aarch64 board
GZ=$("$PY" -c 'import importlib.metadata as m; print(" ".join(f"{p}=={m.version(p)}" for p in ("gpiozero", "colorzero")))') ||
    die "no gpiozero in $PY's environment (tests/requirements.txt)"
"$PY" -m pip install -q --disable-pip-version-check --no-deps --only-binary=:all: --target "$SITE" $GZ ||
    die "pip could not install $GZ into $SITE"
say "installed into $SITE (with $GZ)"
