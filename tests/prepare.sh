# Sourced by ./run-tests and ./run-demo: builds korvane into .venv and prepares
# the simulated boards. Idempotent; a rebuild only compiles what changed.
#
# KORVANE_SANITIZE=address|thread builds the sanitizer variant into a virtualenv of its
# own (.venv-address, .venv-thread) and preloads its runtime into the interpreter (on the
# host and in the VM); KORVANE_VENV names the virtualenv (default .venv).
# KORVANE_ARM64=0 leaves out the aarch64 part (cross compiler, arm64 root, aarch64
# board, the linux_aarch64 wheel); a sanitizer build leaves it out too.
# KORVANE_SELECTION=1 (./run-tests given a test selection and no KORVANE_MATRIX=1)
# prepares the aarch64 part only when the selection has a test on an aarch64 board; the
# selection is the arguments of the script that sources this file.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SANITIZE=${KORVANE_SANITIZE:-}
PYTHON=${PYTHON:-python3}
VENV=${KORVANE_VENV:-$([ -n "$SANITIZE" ] && echo ".venv-$SANITIZE" || echo .venv)}

# korvane_venv VENV PYTHON BUILD_DIR [SANITIZE]: a virtualenv of PYTHON with the test
# requirements and korvane built (in BUILD_DIR, warnings as errors) and installed.
# SANITIZE "quick": a release build at -O1, which compiles in about 70 % of the time
# (./run-demo's first build, when no release build is there yet).
korvane_venv() {
    local venv=$1 python=$2 build=$3 sanitize=${4:-} quick=() cpu=100
    local forky= extra=()
    case $python in */usr/bin/python3.*-host) forky=${python%/usr/bin/*} ;; esac
    if [ "$sanitize" = quick ]; then
        sanitize= quick=(--config-settings="cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG") cpu=70
    fi
    if [ ! -x "$venv/bin/python" ]; then
        if [ -n "$forky" ]; then
            # The forky root's Python (tests/forky/setup-root.sh): Debian's ensurepip would
            # look for pip in the host's /usr/share/python-wheels; the root's pip instead.
            "$python" -m venv --without-pip "$venv"
            local whl; whl=$(ls "$forky"/usr/share/python-wheels/pip-*.whl | head -1)
            "$venv/bin/python" "$whl/pip" install -q --disable-pip-version-check --no-index "$whl"
        else
            "$python" -m venv "$venv"
        fi
    fi
    # Debian's pyconfig.h includes <x86_64-linux-gnu/python3.X/pyconfig.h>: that folder
    # alone, not the root's whole /usr/include (its libc headers are not the host's).
    [ -n "$forky" ] && extra=("--config-settings=cmake.define.CMAKE_CXX_FLAGS=-isystem $forky/host-include")
    if ! cmp -s tests/requirements.txt "$venv/.requirements" 2>/dev/null; then
        "$venv/bin/python" -m pip install -q --disable-pip-version-check -r tests/requirements.txt
        cp tests/requirements.txt "$venv/.requirements"
    fi
    [ -d "$build" ] || echo "korvane: compiling the module into $build for $venv" \
        "(about $cpu CPU-seconds the first time, shared by the cores; only what changed after that)" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        --config-settings=build-dir="$build" --config-settings=cmake.define.KORVANE_WERROR=ON \
        --config-settings=cmake.define.KORVANE_SANITIZE="$sanitize" "${quick[@]}" \
        --config-settings=cmake.build-type=$([ -n "$sanitize" ] && echo RelWithDebInfo || echo Release) "${extra[@]}" .
}

# python_of VERSION: the interpreter of that version on this machine (pyenv's, else PATH's,
# else the forky root's Debian Python that runs on the host, tests/forky/setup-root.sh)
python_of() {
    local p
    for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python"$1"; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    command -v "python$1" && return 0
    p=${FORKY_CACHE:-$ROOT/tests/rig/.cache/forky}/root/usr/bin/python$1-host
    [ -x "$p" ] && echo "$p"
}

variant=${SANITIZE:-release}
# ./run-demo (KORVANE_QUICK_BUILD=1) takes the release build when there is one, else
# the quick one.
if [ -z "$SANITIZE" ] && [ "${KORVANE_QUICK_BUILD:-0}" = 1 ] && [ ! -d build/release ]; then
    variant=quick
fi
# The board's setup (a download, an extraction, three small kernel modules the first
# time; a look at the cache after that) runs beside the module's compile.
bash tests/rig/setup.sh &
rig_setup=$!
trap 'kill $rig_setup 2>/dev/null || true' EXIT
korvane_venv "$VENV" "$PYTHON" "build/$variant" "$([ "$variant" = quick ] && echo quick || echo "$SANITIZE")"
wait $rig_setup
trap - EXIT

# The runtime is preloaded into the Python interpreter only (./run-tests sets
# LD_PRELOAD from KORVANE_PRELOAD for it, the rig for the interpreter in the VM):
# the thread sanitizer's runtime crashes bash when preloaded into it.
case "$SANITIZE" in
    address)
        export KORVANE_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        ;;
    thread)
        export KORVANE_PRELOAD="$(g++ -print-file-name=libtsan.so)"
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}
        ;;
    "") ;;
    *) echo "KORVANE_SANITIZE must be empty, 'address' or 'thread'" >&2; exit 2 ;;
esac

# The board tests' VM gets the same options (KORVANE_* variables go there anyway).
export VM_ENV="${VM_ENV:-} ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS"

# aarch64: the cross compiler and the target Pythons' headers, the arm64 roots of the
# Debian releases in KORVANE_ARM64_ROOTS (default all three, "bookworm trixie forky":
# host tests under qemu-user, and bookworm's and trixie's are the aarch64 boards' roots),
# the aarch64 board (kernel, modules), then the manylinux aarch64 wheels for Python 3.11,
# 3.13 and 3.14, each installed for its release (build/arm64/site*).
KORVANE_ARM64=${KORVANE_ARM64:-$([ -z "$SANITIZE" ] && echo 1 || echo 0)}
export KORVANE_ARM64 KORVANE_ARM64_ROOTS=${KORVANE_ARM64_ROOTS:-bookworm trixie forky}
# selection_needs_arm64: whether the test selection (this script's arguments) has a
# board test on an aarch64 board; pytest collects it (a few seconds) with the settings
# the run will have. A selection that does not collect prepares nothing more: pytest then
# says why.
selection_needs_arm64() {
    local out rc=0
    out=$(mktemp)
    KORVANE_RIG_PROFILES_OF_SELECTION=$out "$VENV/bin/python" -m pytest --collect-only -q \
        -p no:cacheprovider "$@" >/dev/null 2>&1 || rc=$?
    grep -q -- '-aarch64' "$out" && { rm -f "$out"; return 0; }
    [ "$rc" = 0 ] || [ "$rc" = 5 ] || echo "korvane: the selection does not collect (pytest: exit status $rc)" >&2
    rm -f "$out"
    return 1
}
if [ "$KORVANE_ARM64" = 1 ] && [ "${KORVANE_SELECTION:-0}" = 1 ] && ! selection_needs_arm64 "$@"; then
    echo "korvane: no aarch64 board test in this selection: the aarch64 part is not prepared" >&2
elif [ "$KORVANE_ARM64" = 1 ]; then
    bash tests/rig/arm64/setup-cross.sh
    bash tests/rig/arm64/setup-root.sh $KORVANE_ARM64_ROOTS
    bash tests/rig/arm64/setup-vm.sh
    bash tests/rig/arm64/build-wheel.sh build/arm64/dist
fi
