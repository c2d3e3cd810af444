#!/usr/bin/env bash
# One sitting: every benchmark once on each board, for the checkout's benchmark build
# and, when KORVANE_BENCH_BUILD2 is given, for that build too (the two one after the
# other for each benchmark, so that both see the same load on the host).
#
#   bench/sitting.sh [BOARD...]          boards: pi5 pi4 pi5-aarch64 pi4-aarch64
#                                        (default: pi5 pi5-aarch64)
#
#   KORVANE_BENCH_BUILD2  a commit (its sources are exported with git archive into
#                         build/sitting/src-<commit> and built there for each board's
#                         architecture) or a benchmark build folder (used on the boards
#                         of its module's architecture, skipped on the others)
#   SITTING_BENCHES       the benchmarks (default: all six)
#   SITTING_QUICK=1       small round counts: a check that everything runs, not figures
#   SITTING_ARGS_<bench>  arguments for one benchmark (e.g. SITTING_ARGS_i2c_calls="--rounds 7")
#
# Each run's output goes to build/sitting/<time>/<board>.<build>.<benchmark>.log, headed
# by what was run; summary.txt lists every run with its exit status. call_overhead runs
# on the host for an x86_64 board (where its figures come from) and in the VM on aarch64.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BOARDS=("$@")
[ ${#BOARDS[@]} -gt 0 ] || BOARDS=(pi5 pi5-aarch64)
BENCHES=(${SITTING_BENCHES:-call_overhead gpio_calls edge_latency i2c_calls soft_pwm hw_pwm})
declare -A QUICK=(
    [call_overhead]="--runs 3 --number 20000"
    [gpio_calls]="--rounds 2 --calls 300"
    [edge_latency]="--rounds 1 --edges 20"
    [i2c_calls]="--rounds 2 --calls 200"
    [soft_pwm]="--rounds 1 --seconds 0.5"
    [hw_pwm]="--rounds 1 --calls 200 --setups 3"
)
die() { echo "sitting: $*" >&2; exit 2; }
arch_of() { case $1 in *-aarch64) echo aarch64 ;; *) uname -m ;; esac; }
for b in "${BOARDS[@]}"; do
    case $b in pi5 | pi4 | pi5-aarch64 | pi4-aarch64) ;; *) die "unknown board $b" ;; esac
done
for n in "${BENCHES[@]}"; do [ -n "${QUICK[$n]+x}" ] || die "unknown benchmark $n"; done

LOG=build/sitting/$(date +%Y%m%d-%H%M%S)
CURRENT="current $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo '+changes')"

# KORVANE_BENCH_BUILD2 -> build2_dir ARCH prints the build folder for that architecture
# (empty: none), after building it when it is a commit.
B2=${KORVANE_BENCH_BUILD2:-}
B2_SRC= B2_DIR= B2_LABEL=
if [ -n "$B2" ]; then
    if [ -d "$B2" ]; then
        B2_DIR=$(cd "$B2" && pwd)
        B2_LABEL="dir $B2_DIR"
    else
        sha=$(git rev-parse --verify --quiet "$B2^{commit}") || die "KORVANE_BENCH_BUILD2: no folder or commit $B2"
        B2_SRC=$ROOT/build/sitting/src-${sha:0:12}
        if [ ! -f "$B2_SRC/.complete" ]; then
            rm -rf "$B2_SRC"; mkdir -p "$B2_SRC"
            git archive "$sha" | tar -x -C "$B2_SRC" || die "git archive $sha failed"
            touch "$B2_SRC/.complete"
        fi
        B2_LABEL="commit ${sha:0:12}"
    fi
fi
build2_dir() {
    local arch=$1 so
    if [ -n "$B2_SRC" ]; then
        so=$(KORVANE_SRC=$B2_SRC BOARD=$([ "$arch" = aarch64 ] && echo pi5-aarch64 || echo pi5) bench/build.sh) ||
            { echo "sitting: building $B2_LABEL for $arch failed" >&2; return 1; }
        dirname "$so"
    elif [ -n "$B2_DIR" ]; then
        ls "$B2_DIR"/korvane*"$arch"*.so >/dev/null 2>&1 && echo "$B2_DIR"
    fi
    return 0
}

FAILED=0
mkdir -p "$LOG"
{
    echo "sitting $(date '+%F %T'), host load: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "boards: ${BOARDS[*]}; benchmarks: ${BENCHES[*]}${SITTING_QUICK:+ (quick)}"
    echo "builds: $CURRENT${B2_LABEL:+; $B2_LABEL}"
} | tee "$LOG/summary.txt"

run_one() {  # board label build_dir bench
    local board=$1 label=$2 dir=$3 bench=$4 args=() where cmd log rc
    [ "${SITTING_QUICK:-0}" = 1 ] && read -r -a args <<<"${QUICK[$bench]}"
    local own=SITTING_ARGS_$bench
    [ -n "${!own:-}" ] && read -r -a args <<<"${!own}"
    log=$LOG/$board.${label%% *}.$bench.log
    if [ "$bench" = call_overhead ] && [ "$(arch_of "$board")" != aarch64 ]; then
        where=host
        cmd=(python3 bench/call_overhead.py "${args[@]}")
    else
        where="board $board"
        cmd=(bench/run_gpio_bench.sh "$bench" "${args[@]}")
    fi
    {
        echo "=== $bench on $where, build: $label ($dir) ==="
        echo "=== $(date '+%F %T'), host load $(cut -d' ' -f1-3 /proc/loadavg): ${cmd[*]}"
    } | tee "$log"
    BOARD=$board KORVANE_BENCH_BUILD=$dir "${cmd[@]}" 2>&1 | tee -a "$log"
    rc=${PIPESTATUS[0]}
    echo "=== exit status $rc" | tee -a "$log"
    printf '%-12s %-15s %-28s status %s  %s\n' "$board" "$bench" "$label" "$rc" "$log" >>"$LOG/summary.txt"
    [ "$rc" = 0 ] || FAILED=1
}

for board in "${BOARDS[@]}"; do
    arch=$(arch_of "$board")
    cur=$(BOARD=$board bench/build.sh) || { echo "sitting: building for $board failed" >&2; FAILED=1; continue; }
    cur=$(dirname "$cur")
    dir2=
    if [ -n "$B2" ]; then
        if ! dir2=$(build2_dir "$arch"); then
            FAILED=1
            printf '%-12s %-44s build failed\n' "$board" "$B2_LABEL" >>"$LOG/summary.txt"
        elif [ -z "$dir2" ]; then
            printf '%-12s %-44s skipped: %s has no %s module\n' "$board" "$B2_LABEL" "$B2" "$arch" >>"$LOG/summary.txt"
        fi
    fi
    for bench in "${BENCHES[@]}"; do
        run_one "$board" "$CURRENT" "$cur" "$bench"
        [ -n "$dir2" ] && run_one "$board" "$B2_LABEL" "$dir2" "$bench"
    done
done
echo
cat "$LOG/summary.txt"
exit $FAILED
