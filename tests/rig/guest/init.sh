#!/bin/busybox sh
# PID 1 of the simulated board's VM (busybox, from the initramfs built by setup.sh).
#
# Mounts the host's / read-only over virtio-9p with a tmpfs overlay on top, the shared
# folders read-write at their host paths, applies the board profile (board.sh), runs the
# command that run-in-vm.sh left in the control share, writes its exit status there and
# powers off.  Everything said here goes to the serial console (the runner's console log);
# the command's output goes to the virtio console (the runner's stdout).
#
# Control share (tag "ctl", mounted at /run/vm in the command's root):
#   in:  vm.conf (PROFILE=..., PASS_INT=0|1), shares ("tag path" lines), cmd (bash script), kver
#   out: status (exit status of cmd, 125 when the board could not be set up),
#        errors (what went wrong), times (guest uptime at each step),
#        cmd.pid (the command's process, written by cmd itself)
# With PASS_INT=1 each line "INT" that comes on the virtio serial port korvane.int
# (run-in-vm.sh --pass-int: a Ctrl-C at the host's terminal) becomes a SIGINT to the command.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
R=/newroot
T=
mark() { T="$T $1=$(cut -d' ' -f1 /proc/uptime)"; }
mark init
ERRORS=
error() {
    echo "RIG-ERROR: $*"
    ERRORS="$ERRORS$*
"
}
CTL=/ctl
finish() {  # $1 = status for the runner
    if grep -q " $CTL 9p " /proc/mounts; then
        [ -n "$ERRORS" ] && printf '%s' "$ERRORS" >$CTL/errors
        echo "$T" >$CTL/times
        echo "$1" >$CTL/status
    fi
    sync
    for m in $(awk -v r="$R/" 'index($2, r) == 1 && $3 == "9p" {print $2}' /proc/mounts | sort -r); do
        umount "$m" 2>/dev/null
    done
    umount $CTL 2>/dev/null
    poweroff -f
}

for m in $(cat /base.list); do
    insmod "/mods/$m" || error "insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 ctl /ctl || { error "9p mount of the control share failed"; finish 125; }
[ -n "$ERRORS" ] && finish 125
. /ctl/vm.conf
mark modules

# The host's / read-only, with a throwaway tmpfs layer on top.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower || { error "9p mount of the host root failed"; finish 125; }
mount -t tmpfs -o mode=755 upper /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w overlay $R || { error "overlay mount failed"; finish 125; }
mount -t proc proc $R/proc
mount -t sysfs sys $R/sys
mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts devpts $R/dev/pts
mount -t tmpfs tmpfs $R/dev/shm
mount -t tmpfs tmpfs $R/run
mount -t tmpfs tmpfs $R/tmp
mkdir -p $R/run/vm
mount --move /ctl $R/run/vm && CTL=$R/run/vm
# The kernel's own modules where modprobe looks for them.
KVER=$(uname -r)
if [ -d "$R$KDIR/lib/modules/$KVER" ]; then
    mkdir -p "$R/lib/modules/$KVER" && mount --bind "$R$KDIR/lib/modules/$KVER" "$R/lib/modules/$KVER"
fi
# Shared folders, read-write, at their host paths.
while read -r tag path; do
    [ -n "$tag" ] || continue
    mkdir -p "$R$path" && mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000${RW_CACHE:+,cache=$RW_CACHE} "$tag" "$R$path" ||
        error "9p mount of $path failed"
done <$CTL/shares
[ -n "$ERRORS" ] && finish 125
mark mounts

. /board.sh
if [ -n "$PROFILE" ] && [ "$PROFILE" != none ]; then
    board_apply "$PROFILE" || { error "board profile $PROFILE could not be applied"; finish 125; }
fi
mark board

pass_int() {  # the port is kept open: a virtio port drops what comes while it is closed
    local p port=
    for p in /sys/class/virtio-ports/*; do
        [ "$(cat "$p/name" 2>/dev/null)" = korvane.int ] && port=/dev/${p##*/}
    done
    [ -n "$port" ] || { echo "RIG: no port korvane.int: SIGINT is not passed on"; return; }
    exec 3<"$port" || return
    while read -r word <&3; do
        [ "$word" = INT ] && [ -s $CTL/cmd.pid ] && kill -INT "$(cat $CTL/cmd.pid)"
    done
}
LISTENER=
if [ "${PASS_INT:-0}" = 1 ]; then
    pass_int &
    LISTENER=$!
fi

stty -F /dev/hvc0 -opost 2>/dev/null  # no \n -> \r\n on the output stream
chroot $R /usr/bin/env -i /bin/bash /run/vm/cmd </dev/null >/dev/hvc0 2>&1
rc=$?
[ -n "$LISTENER" ] && kill "$LISTENER" 2>/dev/null
mark cmd
finish $rc
