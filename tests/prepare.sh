# Sourced by ./run-tests and ./run-demo: builds korvane into .venv and prepares
# the simulated board. Idempotent; a rebuild only compiles what changed.
#
# KORVANE_SANITIZE=address|thread builds the sanitizer variant and preloads its
# runtime into the interpreter (on the host and in the VM).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SANITIZE=${KORVANE_SANITIZE:-}
PYTHON=${PYTHON:-python3}

if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
if ! cmp -s tests/requirements.txt .venv/.requirements 2>/dev/null; then
    .venv/bin/python -m pip install -q --disable-pip-version-check -r tests/requirements.txt
    cp tests/requirements.txt .venv/.requirements
fi

variant=${SANITIZE:-release}
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir="build/$variant" -C cmake.define.KORVANE_SANITIZE="$SANITIZE" \
    -C cmake.build-type=$([ -n "$SANITIZE" ] && echo RelWithDebInfo || echo Release) .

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
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
        ;;
    "") ;;
    *) echo "KORVANE_SANITIZE must be empty, 'address' or 'thread'" >&2; exit 2 ;;
esac

# The board tests' VM gets the same options (KORVANE_* variables go there anyway).
export VM_ENV="${VM_ENV:-} ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS"

bash tests/rig/setup.sh
