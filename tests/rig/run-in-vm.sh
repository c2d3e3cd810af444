#!/bin/bash
# usage: tests/rig/run-in-vm.sh [--arch x86_64|aarch64 [--suite SUITE]] [--profile pi5|pi4|none] [--draw] [--vcd FILE] [--pass-int] [--] COMMAND [ARG...]
#
# Boots the simulated board (Debian's 6.12 kernel under qemu; prepare it once with
# tests/rig/setup.sh), applies the board profile (default pi5), runs COMMAND inside with
# bash and exits with its exit status.  COMMAND's stdout and stderr come out, merged, on
# this script's stdout as they are written.
#
# In the guest: the host's / is the root, read-only with a throwaway tmpfs layer on top;
# the checkout (the folder holding tests/rig), the current folder and the folders in
# $VM_SHARE are shared read-write at their host paths; the command starts in the current
# folder with the caller's PATH and HOME, KORVANE_RIG_PROFILE set to the profile, and the
# caller's KORVANE_*, VIRTUAL_ENV, PYTHONPATH, CI variables and those named in $VM_ENV.
#
# --arch aarch64 (tests/rig/arm64/run-arm64-vm.sh): qemu-system-aarch64 -M virt (TCG) boots
# Debian's arm64 6.12 kernel; the guest's root is the arm64 root of arm64/setup-root.sh (not
# the host's /) of the Debian release --suite names (bookworm, the default, trixie or forky;
# KORVANE_ARM64_SUITE); the command gets the root's PATH, HOME=/root, KORVANE_ARM64_SUITE and
# PYTHONPATH=build/arm64/site (bookworm) or site-SUITE (the wheel installed for that root's
# Python; KORVANE_ARM64_SITE) instead of the caller's PATH and virtualenv.
# Prepare it with arm64/setup-cross.sh, build-wheel.sh, setup-root.sh and setup-vm.sh.
#
# --draw, --vcd FILE: the levels of the board's pins that COMMAND used are recorded from the
# kernel's trace events (pintrace.py) and, when the VM has ended, drawn in the terminal
# (--draw) and written to FILE as a Value Change Dump (--vcd; GTKWave and PulseView read it).
#
# --pass-int: the first SIGINT (Ctrl-C at the terminal) is passed to COMMAND in the guest
# as a SIGINT (through a virtio serial port the guest's init listens on), so a program's
# KeyboardInterrupt handling and `finally:` run and its exit status comes back; a second
# one stops the VM. Without it, SIGINT stops the VM at once.
#
# Exit status: COMMAND's; 124 when the VM ran out of time (it is killed); 125 when the
# board could not be started (rig not set up, a module failed, a kernel panic...: the
# reason is printed on stderr); 130/143 when interrupted (qemu is killed first).
#
# Env:  VM_TIMEOUT     seconds for the whole run, boot included (default 600)
#       VM_SHARE       more folders to share read-write, colon-separated
#       VM_RW_CACHE    9p cache mode of those shares (default loose: the guest caches what
#                      it read; a file the host changes while the VM runs may look stale)
#       VM_ENV         names of more variables to pass, space-separated
#       VM_MEM (1024), VM_SMP (1: faster here than 2 under TCG), VM_ACCEL (tcg; kvm or auto where KVM works;
#                      aarch64: always tcg)
#       VM_CPU         aarch64: qemu's CPU model (default cortex-a76, the Pi 5's core; cortex-a72: the Pi 4's)
#       VM_NAME        the qemu process's -name (default korvane-rig, korvane-rig-arm64)
#       VM_APPEND      more kernel command line
#       VM_CONSOLE_LOG a file to keep the guest's console (kernel log) in
#       VM_VERBOSE=1   print timings and the console's warnings
#       RIG_CACHE      the cache setup.sh filled (default tests/rig/.cache)
#       ARM64_CACHE    aarch64: the cache of the arm64 scripts (default tests/rig/.cache/arm64)
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/../.." && pwd -P)
PROFILE=pi5
ARCH=x86_64
DRAW=0 VCD= PASS_INT=0
usage() { sed -n '2,2p' "$HERE/run-in-vm.sh" | sed 's/^# //' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
    --arch) [ $# -ge 2 ] || usage; ARCH=$2; shift 2 ;;
    --arch=*) ARCH=${1#--arch=}; shift ;;
    --suite) [ $# -ge 2 ] || usage; export KORVANE_ARM64_SUITE=$2; shift 2 ;;
    --suite=*) export KORVANE_ARM64_SUITE=${1#--suite=}; shift ;;
    --profile) [ $# -ge 2 ] || usage; PROFILE=$2; shift 2 ;;
    --profile=*) PROFILE=${1#--profile=}; shift ;;
    --draw) DRAW=1; shift ;;
    --vcd) [ $# -ge 2 ] || usage; VCD=$2; shift 2 ;;
    --vcd=*) VCD=${1#--vcd=}; shift ;;
    --pass-int) PASS_INT=1; shift ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "run-in-vm.sh: unknown option $1" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || usage
case $PROFILE in pi5 | pi4 | none) ;; *) echo "run-in-vm.sh: unknown profile '$PROFILE' (pi5, pi4, none)" >&2; exit 2 ;; esac
fail() { echo "[rig] $*" >&2; exit 125; }

# What differs between the two boards: the machine, where the guest's root comes from,
# and what the command's environment takes from the caller.
case $ARCH in
x86_64)
    RIG=${RIG_CACHE:-$HERE/.cache}
    SETUP=tests/rig/setup.sh
    [ -f "$RIG/kernel.version" ] || fail "the simulated board is not set up: run $SETUP (as root; about a minute)"
    GUEST_ROOT=/
    QEMU=(qemu-system-x86_64 -M q35 -cpu max)
    # no_timer_check: on a busy host the emulated CPU can miss the IO-APIC timer check's
    # ticks, and the kernel then panics at boot ("IO-APIC + timer doesn't work").
    CONSOLE="console=ttyS0 edd=off no_timer_check"
    NAME=korvane-rig
    ACCEL=${VM_ACCEL:-tcg}
    GUEST_PATH=$PATH GUEST_HOME=${HOME:-/root}
    ;;
aarch64)
    source "$HERE/arm64/common.sh"
    RIG=$ARM64_CACHE/vm
    SETUP=tests/rig/arm64/setup-vm.sh
    [ -f "$RIG/kernel.version" ] || fail "the arm64 board is not set up: run $SETUP (as root)"
    [ -f "$ROOT/.complete" ] || fail "no $SUITE arm64 root: run tests/rig/arm64/setup-root.sh $SUITE (as root)"
    GUEST_ROOT=$ROOT
    QEMU=(qemu-system-aarch64 -M virt -cpu "${VM_CPU:-cortex-a76}")
    CONSOLE="console=ttyAMA0"
    NAME=korvane-rig-arm64
    ACCEL=tcg   # an x86_64 machine's KVM cannot run an aarch64 guest
    GUEST_PATH=/usr/local/bin:/usr/bin:/bin GUEST_HOME=/root
    ;;
*) echo "run-in-vm.sh: unknown architecture '$ARCH' (x86_64, aarch64)" >&2; exit 2 ;;
esac
# Rebuilds modules and initramfs if their sources changed since setup (about 0.1 s if not).
# One initramfs boots every arm64 root: it takes the bookworm root's busybox, whichever
# root this VM gets (so boards of two roots at once do not rebuild it in turn).
env -u KORVANE_ARM64_SUITE "$HERE/setup.sh" --quick --arch "$ARCH" >"$RIG/setup-quick.log" 2>&1 || { cat "$RIG/setup-quick.log" >&2; fail "the rig is out of date and could not be rebuilt: run $SETUP"; }
V=$(cat "$RIG/kernel.version")
KDIR=$RIG/k/$V/image
KERNEL=$KDIR/boot/vmlinuz-$V
INITRD=$RIG/initramfs.cpio.gz
[ -f "$KERNEL" ] && [ -f "$INITRD" ] || fail "kernel or initramfs missing: run $SETUP"
command -v "${QEMU[0]}" >/dev/null || fail "${QEMU[0]} not found: run $SETUP"

CTL=$(mktemp -d "${TMPDIR:-/tmp}/korvane-vm.XXXXXX") || fail "mktemp failed"
QPID=
kill_vm() {
    [ -n "$QPID" ] || return 0
    kill -TERM "$QPID" 2>/dev/null && wait "$QPID" 2>/dev/null
    QPID=
}
cleanup() { kill_vm; rm -rf "$CTL"; }
trap cleanup EXIT
# --pass-int: the guest's init reads a line "INT" from the port for each SIGINT to pass on.
INT_FD= INTS=0
interrupted() {
    INTS=$((INTS + 1))
    if [ "$INTS" = 1 ] && [ -n "$INT_FD" ] && [ -n "$QPID" ]; then
        echo "[rig] interrupted: SIGINT passed to the program (again to stop the VM)" >&2
        echo INT >&"$INT_FD" 2>/dev/null && return
    fi
    echo "[rig] interrupted: stopping the VM" >&2
    cleanup
    trap - EXIT
    exit 130
}
trap interrupted INT
trap 'cleanup; trap - EXIT; exit 143' TERM
trap 'cleanup; trap - EXIT; exit 129' HUP

# ---------------------------------------------------------------- what the guest gets
passed() {  # the caller's variables the command gets (the aarch64 root has no virtualenv of ours)
    case $1 in
    KORVANE_RIG_PROFILE | KORVANE_RIG_VM) return 1 ;;
    KORVANE_* | CI) return 0 ;;
    VIRTUAL_ENV | PYTHONPATH) [ "$ARCH" = x86_64 ] ;;
    *) return 1 ;;
    esac
}
CWD=$(pwd -P)
{
    echo "PROFILE=$PROFILE"
    echo "KDIR='$KDIR'"
    echo "RW_CACHE=${VM_RW_CACHE:-loose}"
    echo "PASS_INT=$PASS_INT"
} >"$CTL/vm.conf"
# Shared folders: the checkout, the current folder unless inside it, $VM_SHARE.
shares=("$REPO")
add_share() {
    local p s
    p=$(cd "$1" 2>/dev/null && pwd -P) || { echo "[rig] VM_SHARE: no folder $1" >&2; return; }
    for s in "${shares[@]}"; do case $p/ in "$s"/*) return ;; esac; done
    shares+=("$p")
}
add_share "$CWD"
IFS=: read -r -a extra <<<"${VM_SHARE:-}"
for s in "${extra[@]}"; do [ -n "$s" ] && add_share "$s"; done
virtfs=()
: >"$CTL/shares"
for i in "${!shares[@]}"; do
    case ${shares[$i]} in *[[:space:]]*) fail "cannot share a path with blanks: ${shares[$i]}" ;; esac
    echo "rw$i ${shares[$i]}" >>"$CTL/shares"
    virtfs+=(-virtfs "local,path=${shares[$i]},mount_tag=rw$i,security_model=none,multidevs=remap")
done
# The command, as a bash script: environment, folder, then the command word for word.
{
    echo '#!/bin/bash'
    printf 'export PATH=%q HOME=%q LANG=C.UTF-8 TERM=dumb KORVANE_RIG_VM=1\n' "$GUEST_PATH" "$GUEST_HOME"
    [ "$ARCH" = aarch64 ] && printf 'export PYTHONPATH=%q PYTHONDONTWRITEBYTECODE=1 KORVANE_ARM64_SUITE=%q\n' "$SITE" "$SUITE"
    [ "$PROFILE" != none ] && printf 'export KORVANE_RIG_PROFILE=%q\n' "$PROFILE"
    for v in $(compgen -e); do passed "$v" && printf 'export %s=%q\n' "$v" "${!v}"; done
    for v in ${VM_ENV:-}; do [ -n "${!v+x}" ] && printf 'export %s=%q\n' "$v" "${!v}"; done
    printf 'cd %q || exit 125\n' "$CWD"
    echo 'echo $$ >/run/vm/cmd.pid'  # the process a passed SIGINT goes to (exec keeps the pid)
    if [ "$DRAW" = 1 ] || [ -n "$VCD" ]; then
        # recorded into the control share, read back on the host when the VM has ended; the
        # root's own python3 (a pyenv shim on PATH takes seconds to start under emulation)
        echo 'PY=/usr/bin/python3; [ -x $PY ] || PY=python3'
        printf 'exec "$PY" %q record /run/vm/pins.trace --' "$HERE/pintrace.py"
    else
        printf 'exec'
    fi
    printf ' %q' "$@"; echo
} >"$CTL/cmd"

# ---------------------------------------------------------------- qemu
if [ "$ACCEL" = auto ]; then
    ACCEL=tcg
    [ -w /dev/kvm ] && [ ! -e "$RIG/.kvm-broken" ] && ACCEL=kvm
fi
intport=()
if [ "$PASS_INT" = 1 ]; then
    # qemu's pipe chardev reads PATH.in (and writes PATH.out); both ends stay open here
    # read-write, so neither open blocks and a write never meets a closed pipe.
    mkfifo "$CTL/int.in" "$CTL/int.out" || fail "mkfifo failed"
    exec {INT_FD}<>"$CTL/int.in" {INT_OUT_FD}<>"$CTL/int.out"
    intport=(-chardev pipe,id=int,path="$CTL/int" -device virtserialport,chardev=int,name=korvane.int)
fi
run_qemu() {  # $1 = accelerator.  qemu dies with this script (pdeathsig), even on SIGKILL.
    # A sanitizer runtime the caller preloads is for the guest's programs (VM_ENV), not qemu.
    env -u LD_PRELOAD setpriv --pdeathsig KILL -- timeout -k 5 "${VM_TIMEOUT:-600}" \
        setpriv --pdeathsig KILL -- "${QEMU[@]}" \
        -accel "$1" -m "${VM_MEM:-1024}" -smp "${VM_SMP:-1}" \
        -name "${VM_NAME:-$NAME}" -nodefaults -no-user-config -nographic -no-reboot \
        -kernel "$KERNEL" -initrd "$INITRD" \
        -append "$CONSOLE loglevel=4 printk.time=1 panic=-1 mitigations=off rdinit=/init ${VM_APPEND:-}" \
        -serial file:"$CTL/console.log" \
        -device virtio-serial-pci -chardev stdio,id=out,signal=off -device virtconsole,chardev=out "${intport[@]}" \
        -virtfs local,path="$GUEST_ROOT",mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs local,path="$CTL",mount_tag=ctl,security_model=none \
        "${virtfs[@]}" </dev/null 2>"$CTL/qemu.err" &
    QPID=$!
    if [ "$1" = kvm ]; then  # some hosts have /dev/kvm but cannot run a guest with it
        while kill -0 "$QPID" 2>/dev/null; do
            if grep -q 'KVM internal error\|failed to initialize kvm\|Could not access KVM' "$CTL/qemu.err"; then
                kill_vm; touch "$RIG/.kvm-broken"; return 200
            fi
            sleep 0.1
        done
    fi
    local rc
    while :; do  # a SIGINT passed on ends the wait early: wait again while qemu runs
        wait "$QPID"
        rc=$?
        kill -0 "$QPID" 2>/dev/null || break
    done
    QPID=
    return $rc
}
START=$(date +%s%N)
run_qemu "$ACCEL"
QRC=$?
if [ $QRC = 200 ]; then ACCEL=tcg; START=$(date +%s%N); run_qemu tcg; QRC=$?; fi
END=$(date +%s%N)
WALL=$(((END - START) / 1000000))
[ -n "${VM_CONSOLE_LOG:-}" ] && cp "$CTL/console.log" "$VM_CONSOLE_LOG" 2>/dev/null

# ---------------------------------------------------------------- outcome
clean() { sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g; s/\r//g'; }  # SeaBIOS's terminal codes
KERNEL_TROUBLE='Kernel panic|BUG:|Oops|WARNING:|Call Trace|general protection|segfault at|hung_task'
console_problems() {  # kernel warnings and oopses, with some context
    clean <"$CTL/console.log" | grep -E -A 12 "$KERNEL_TROUBLE" | head -60
}
RC=
if [ -f "$CTL/status" ]; then
    RC=$(cat "$CTL/status")
    if [ -s "$CTL/errors" ]; then
        echo "[rig] the board ($PROFILE) could not be set up:" >&2
        sed 's/^/[rig]   /' "$CTL/errors" >&2
        console_problems | sed 's/^/[vm console] /' >&2
    fi
elif [ $QRC = 124 ] || [ $QRC = 137 ]; then
    RC=124
    echo "[rig] the VM ran out of time (VM_TIMEOUT=${VM_TIMEOUT:-600}s) and was killed; console tail:" >&2
    clean <"$CTL/console.log" | tail -n 15 | sed 's/^/[vm console] /' >&2
elif grep -q 'Kernel panic' "$CTL/console.log"; then
    RC=125
    echo "[rig] the guest kernel panicked:" >&2
    clean <"$CTL/console.log" | grep -B 5 -A 25 'Kernel panic' | head -60 | sed 's/^/[vm console] /' >&2
else
    RC=125
    echo "[rig] the VM ended without an exit status (qemu status $QRC)" >&2
    sed 's/^/[qemu] /' "$CTL/qemu.err" >&2
    clean <"$CTL/console.log" | tail -n 25 | sed 's/^/[vm console] /' >&2
fi
if [ "$RC" != 125 ] && [ "$RC" != 124 ] && grep -q -E "$KERNEL_TROUBLE" "$CTL/console.log"; then
    echo "[rig] the guest kernel reported problems:" >&2
    console_problems | sed 's/^/[vm console] /' >&2
fi
if [ "$DRAW" = 1 ] || [ -n "$VCD" ]; then
    if [ -f "$CTL/pins.trace" ]; then
        show=(python3 "$HERE/pintrace.py" show "$CTL/pins.trace")
        [ -x /usr/bin/python3 ] && show[0]=/usr/bin/python3
        [ "$DRAW" = 1 ] && show+=(--draw)
        [ -n "$VCD" ] && show+=(--vcd "$VCD")
        "${show[@]}" || echo "[rig] the pins' recording could not be read" >&2
    elif [ "$RC" != 125 ]; then
        echo "[rig] no recording of the pins came back" >&2
    fi
fi
if [ "${VM_VERBOSE:-0}" = 1 ]; then
    echo "[rig] arch=$ARCH profile=$PROFILE accel=$ACCEL kernel=$V wall=${WALL}ms guest uptime:$(cat "$CTL/times" 2>/dev/null) status=$RC" >&2
fi
exit "$RC"
