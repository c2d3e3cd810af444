#!/bin/bash
# usage: tests/forky/werror-build.sh [COMPILER...]
#
# The source distribution built by newer compilers than the host's, warnings as errors
# (KORVANE_WERROR=ON), so that a warning a new GCC adds shows up here before a user's
# `pip install` meets it (theirs builds without -Werror). The sdist is made as a release
# makes it (python -m build --sdist), unpacked inside the forky root (setup-root.sh) and
# configured and built there by its own CMakeLists.txt against the root's Python 3.14, once
# per compiler: g++-14 (Debian 13, Raspberry Pi OS of today) and g++ (forky's default) by
# default. Each build must also give a module that its Python imports.
# Root (chroot). Needs the checkout's .venv (./run-tests makes it) for the sdist.
#   FORKY_CACHE   as for setup-root.sh
set -eo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/../.." && pwd -P)
CACHE=${FORKY_CACHE:-$REPO/tests/rig/.cache/forky}
R=$CACHE/root
say() { echo "[werror] $*"; }
die() { echo "[werror] error: $*" >&2; exit 1; }
[ -f "$R/.complete" ] || die "no forky root: run tests/forky/setup-root.sh (as root)"
[ "$(id -u)" = 0 ] || die "run as root (chroot)"
PY=${KORVANE_SDIST_PYTHON:-$REPO/.venv/bin/python}
[ -x "$PY" ] || die "no $PY: run ./run-tests once (it makes the .venv with the build tools)"
COMPILERS=("$@")
[ ${#COMPILERS[@]} -gt 0 ] || COMPILERS=(g++-14 g++)

W=$(mktemp -d "$R/tmp/werror.XXXXXX")
trap 'rm -rf "$W"' EXIT
IN=/tmp/$(basename "$W")  # the same folder, seen from inside the root
say "python -m build --sdist"
"$PY" -m build --sdist --no-isolation --outdir "$W" "$REPO" >"$W/sdist.log" 2>&1 ||
    { tail -40 "$W/sdist.log" >&2; die "python -m build --sdist failed"; }
SDIST=$(basename "$(ls "$W"/korvane-*.tar.gz)")
tar xzf "$W/$SDIST" -C "$W"
SRC=$IN/${SDIST%.tar.gz}

# In the root: a private mount namespace with /proc, /dev and a clean environment.
in_root() {
    unshare --mount --propagation private -- bash -c '
        set -e
        mount -t proc proc "$1/proc"
        mount --rbind /dev "$1/dev"
        shift
        exec chroot "$0" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
    ' "$R" "$R" "$@"
}
status=0
for cxx in "${COMPILERS[@]}"; do
    t0=$SECONDS
    version=$(in_root "$cxx" -dumpfullversion) || die "no $cxx in the root (setup-root.sh installs g++-14 and g++)"
    say "$SDIST with $cxx $version, -Werror"
    B=$IN/build-$cxx
    if in_root bash -c '
        set -e
        cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON \
            -DCMAKE_CXX_COMPILER="$3" -DCMAKE_C_COMPILER="${3/g++/gcc}" -DPython_EXECUTABLE=/usr/bin/python3.14
        grep -q -- "-Werror" "$2/build.ninja" || { echo "-Werror is not on the compile lines"; exit 1; }
        cmake --build "$2"
        cd /tmp && python3.14 -c "import sys; sys.path.insert(0, \"$2\"); import korvane; print(\"imported\", korvane.__file__)"
    ' bash "$SRC" "$B" "$cxx" >"$W/build.log" 2>&1; then
        say "$cxx: built and imported, $((SECONDS - t0)) s"
    else
        # the compiler's messages: every warning and error, with their context
        grep -E -A 8 'warning:|error:|Error|FAILED' "$W/build.log" | head -150 >&2 || tail -60 "$W/build.log" >&2
        say "$cxx: FAILED ($((SECONDS - t0)) s)"
        status=1
    fi
done
exit $status
