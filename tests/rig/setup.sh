#!/bin/bash
# Prepares the simulated board: everything tests/rig/run-in-vm.sh needs, cached under
# tests/rig/.cache (or $RIG_CACHE).  Idempotent: a run that finds everything built and up
# to date takes about a second.
#
#   - Debian packages: qemu, busybox-static, kmod and the kernel module build tools;
#   - the newest Debian 6.12 amd64 kernel image, its headers and linux-source-6.12 of the
#     same version, downloaded and extracted (never installed);
#   - kernel modules built out of tree against those headers:
#       gpio-sim (with irq_sim, which Debian's kernel lacks), taken from the source package
#       and patched here (irq_to_desc is not exported to modules),
#       pwm-sim and i2c-sim from tests/rig/kmod/;
#   - the guest's initramfs: busybox, tests/rig/guest/init.sh and board.sh, and the
#     modules the guest loads (virtio, 9p, overlay, configfs, i2c, the three simulators).
#
# Options:  --quick   only rebuild modules and initramfs when stale; no apt, no download
#                     (used by run-in-vm.sh); fails if the kernel is not there yet.
# Env:      RIG_CACHE       cache folder (default tests/rig/.cache)
#           RIG_KERNEL      a Debian kernel version to use instead of the newest, e.g. 6.12.118+deb12-amd64
#           RIG_REFRESH=1   look for a newer kernel even when one is cached
set -eo pipefail
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
RIG=${RIG_CACHE:-$HERE/.cache}
QUICK=0
[ "${1:-}" = --quick ] && QUICK=1
T0=$(date +%s%N)
T_LAST=$T0
say() {
    local now; now=$(date +%s%N)
    printf '[rig setup %5.1fs (+%4.1fs)] %s\n' "$(((now - T0) / 1000000))e-3" "$(((now - T_LAST) / 1000000))e-3" "$*"
    T_LAST=$now
}
die() { echo "[rig setup] error: $*" >&2; exit 1; }
mkdir -p "$RIG"
exec 9>"$RIG/.setup.lock"   # one setup at a time (two VMs may start together)
flock 9

# Modules the guest loads before anything else (to reach the host's files), and those the
# board profiles need.  Dependencies are added from the kernel's modules.dep.
BASE_MODULES="virtio_pci virtio_console 9pnet_virtio 9p overlay"
BOARD_MODULES="configfs i2c-dev gpio-sim pwm-sim i2c-sim i2c-stub"
APT="apt-get -q -o DPkg::Lock::Timeout=900"   # waits for another apt run to finish
HOST_PKGS="qemu-system-x86 busybox-static kmod gcc-12 make xz-utils bc libelf1 util-linux"

apt_lists_fresh() {  # package lists present and less than a day old
    local newest
    newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -printf '%T@\n' 2>/dev/null | sort -n | tail -1)
    [ -n "$newest" ] && [ "${newest%.*}" -gt $(( $(date +%s) - 86400 )) ]
}
APT_UPDATED=0
apt_update() {
    [ $APT_UPDATED = 1 ] && return 0
    say "apt-get update"
    local i
    for i in $(seq 120); do  # the lists lock may be held by another apt run
        $APT update >"$RIG/apt-update.log" 2>&1 && break
        grep -q 'Could not get lock' "$RIG/apt-update.log" || {
            echo "[rig setup] apt-get update reported errors (see $RIG/apt-update.log); going on"; break; }
        sleep 5
    done
    APT_UPDATED=1
}

# ---------------------------------------------------------------- host packages
if [ $QUICK = 0 ]; then
    missing=
    for p in $HOST_PKGS; do
        dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        [ "$(id -u)" = 0 ] || die "missing Debian packages:$missing (run as root, or install them)"
        apt_lists_fresh || apt_update
        say "apt-get install$missing"
        if ! $APT install -y --no-install-recommends $missing >"$RIG/apt-install.log" 2>&1; then
            apt_update
            $APT install -y --no-install-recommends $missing >"$RIG/apt-install.log" 2>&1 ||
                { tail -20 "$RIG/apt-install.log" >&2; die "apt-get install failed"; }
        fi
    fi
    say "host packages present"
fi

# ---------------------------------------------------------------- kernel
# $RIG/kernel.version names the kernel in use; $RIG/k/<version>/ holds image, headers, sources.
V=
[ -f "$RIG/kernel.version" ] && V=$(cat "$RIG/kernel.version")
[ -n "${RIG_KERNEL:-}" ] && V=$RIG_KERNEL
K=$RIG/k/$V
if [ -z "$V" ] || [ ! -f "$K/.complete" ] || { [ "${RIG_REFRESH:-0}" = 1 ] && [ -z "${RIG_KERNEL:-}" ]; }; then
    [ $QUICK = 1 ] && die "no kernel prepared yet: run tests/rig/setup.sh"
    find_newest() {
        apt-cache search --names-only '^linux-image-6\.12\.[0-9.]+\+deb12-amd64$' 2>/dev/null |
            awk '{print $1}' | sed 's/^linux-image-//' | sort -V | tail -1
    }
    if [ -z "${RIG_KERNEL:-}" ]; then
        apt_lists_fresh || apt_update
        NEW=$(find_newest)
        if [ -z "$NEW" ] && [ $APT_UPDATED = 0 ]; then apt_update; NEW=$(find_newest); fi
        [ -n "$NEW" ] || die "no linux-image-6.12.*+deb12-amd64 in the package lists"
        V=$NEW
    fi
    K=$RIG/k/$V
    if [ ! -f "$K/.complete" ]; then
        KV=${V%-amd64}                      # 6.12.118+deb12
        PV=$(apt-cache policy "linux-image-$V" | awk '/Candidate:/{print $2}')
        [ -n "$PV" ] && [ "$PV" != "(none)" ] || { apt_update; PV=$(apt-cache policy "linux-image-$V" | awk '/Candidate:/{print $2}'); }
        say "kernel $V (package version $PV): download"
        rm -rf "$K"; mkdir -p "$K/debs"
        (cd "$K/debs" && apt-get download -q "linux-image-$V=$PV" "linux-headers-$V=$PV" \
            "linux-headers-$KV-common=$PV" "linux-kbuild-$KV=$PV" "linux-source-6.12=$PV" >"$K/download.log" 2>&1) ||
            { apt_update; (cd "$K/debs" && apt-get download -q "linux-image-$V=$PV" "linux-headers-$V=$PV" \
                "linux-headers-$KV-common=$PV" "linux-kbuild-$KV=$PV" "linux-source-6.12=$PV" >"$K/download.log" 2>&1) ||
                { cat "$K/download.log" >&2; die "download of kernel $V failed"; }; }
        say "extract (image, headers and two source files at once)"
        mkdir -p "$K/image" "$K/hdr" "$K/src"
        dpkg-deb -x "$K"/debs/linux-image-"${V}"_*.deb "$K/image" &
        pids=$!
        (for d in "$K"/debs/linux-headers-"${V}"_*.deb "$K"/debs/linux-headers-"$KV"-common_*.deb "$K"/debs/linux-kbuild-"${KV}"_*.deb; do
            dpkg-deb -x "$d" "$K/hdr" || exit 1
        done) &
        pids="$pids $!"
        # Only the two files gpio-sim needs are taken out of the 150 MB source tarball.
        # (tar stops reading once it has both, which the writers see as a broken pipe)
        (set +o pipefail; dpkg-deb --fsys-tarfile "$K"/debs/linux-source-6.12_*.deb 2>/dev/null |
            tar -xO ./usr/src/linux-source-6.12.tar.xz 2>/dev/null | xz -dc 2>/dev/null |
            tar -x -C "$K/src" --strip-components=1 --occurrence=1 \
                linux-source-6.12/drivers/gpio/gpio-sim.c linux-source-6.12/kernel/irq/irq_sim.c) &
        pids="$pids $!"
        for p in $pids; do wait "$p" || die "extraction of the kernel packages failed"; done
        [ -f "$K/src/drivers/gpio/gpio-sim.c" ] && [ -f "$K/src/kernel/irq/irq_sim.c" ] || die "gpio-sim sources not found in linux-source-6.12"
        H=$K/hdr/usr/src/linux-headers-$V
        echo "include $K/hdr/usr/src/linux-headers-$KV-common/Makefile" >"$H/Makefile"
        rm -rf "$K/debs"
        touch "$K/.complete"
    fi
    echo "$V" >"$RIG/kernel.version"
fi
say "kernel $V"
H=$K/hdr/usr/src/linux-headers-$V
MODDIR=$K/image/lib/modules/$V

# ---------------------------------------------------------------- out-of-tree modules
# Rebuilt when their sources or this script change (a hash of both is kept beside them).
B=$K/build
src_hash=$( (cat "$HERE/setup.sh" "$HERE"/kmod/*.c; echo "$V") | sha256sum | cut -c1-16)
if [ "$(cat "$B/.hash" 2>/dev/null)" != "$src_hash" ]; then
    say "build gpio-sim, pwm-sim, i2c-sim"
    rm -rf "$B"; mkdir -p "$B/gpio-sim" "$B/pwm-sim" "$B/i2c-sim"
    cp "$K/src/drivers/gpio/gpio-sim.c" "$B/gpio-sim/gpio-sim-main.c"
    # irq_sim.c calls handle_simple_irq(irq_to_desc(irq)); irq_to_desc is not exported,
    # generic_handle_irq does the same through an exported symbol.
    sed 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' \
        "$K/src/kernel/irq/irq_sim.c" >"$B/gpio-sim/irq_sim.c"
    grep -q 'generic_handle_irq(irqnum);' "$B/gpio-sim/irq_sim.c" || die "irq_sim.c patch did not apply"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$B/gpio-sim/Kbuild"
    for m in pwm-sim i2c-sim; do cp "$HERE/kmod/$m.c" "$B/$m/"; echo "obj-m := $m.o" >"$B/$m/Kbuild"; done
    pids=
    for m in gpio-sim pwm-sim i2c-sim; do
        make -s -C "$H" M="$B/$m" CONFIG_DEBUG_INFO_BTF_MODULES= modules >"$B/$m/build.log" 2>&1 &
        pids="$pids $!"
    done
    failed=
    for p in $pids; do wait "$p" || failed=1; done
    for m in gpio-sim pwm-sim i2c-sim; do
        if [ ! -f "$B/$m/$m.ko" ]; then cat "$B/$m/build.log" >&2; failed=1; fi
        grep -i 'warning' "$B/$m/build.log" >&2 || true
    done
    [ -z "$failed" ] || die "module build failed"
    mkdir -p "$MODDIR/extra"
    cp "$B"/gpio-sim/gpio-sim.ko "$B"/pwm-sim/pwm-sim.ko "$B"/i2c-sim/i2c-sim.ko "$MODDIR/extra/"
    depmod -b "$K/image" "$V"
    echo "$src_hash" >"$B/.hash"
    rm -f "$RIG/initramfs.cpio.gz"
fi
say "modules built"

# ---------------------------------------------------------------- initramfs
# Holds busybox, the guest's init and board scripts and every module the guest loads,
# decompressed and listed in load order (base.list, board.list).
IRD=$RIG/initramfs.cpio.gz
ird_hash=$( (cat "$HERE/setup.sh" "$HERE"/guest/init.sh "$HERE"/guest/board.sh "$B/.hash"; echo "$V") | sha256sum | cut -c1-16)
if [ ! -f "$IRD" ] || [ "$(cat "$RIG/initramfs.hash" 2>/dev/null)" != "$ird_hash" ]; then
    say "initramfs"
    W=$(mktemp -d "$RIG/ird.XXXXXX")
    trap 'rm -rf "$W"' EXIT
    mkdir -p "$W/bin" "$W/proc" "$W/sys" "$W/dev" "$W/mods" "$W/newroot" "$W/lower" "$W/upper" "$W/ctl"
    cp /bin/busybox "$W/bin/busybox"
    cp "$HERE/guest/init.sh" "$W/init"; chmod +x "$W/init"
    cp "$HERE/guest/board.sh" "$W/board.sh"
    add_modules() {  # $1 = list file, rest = module names; appends dependencies first
        local list=$1 m f b; shift
        : >"$list"
        for m in "$@"; do
            # a module built into this kernel has no .ko: modprobe prints "builtin"
            for f in $(modprobe -d "$K/image" -S "$V" --show-depends "$m" | awk '$1=="insmod"{print $2}'); do
                b=$(basename "$f"); b=${b%.xz}; b=${b%.zst}; b=${b%.gz}
                grep -qx "$b" "$W/base.list" "$W/board.list" 2>/dev/null && continue
                case $f in
                    *.xz) xz -dc "$f" >"$W/mods/$b" ;;
                    *.zst) zstd -qdc "$f" >"$W/mods/$b" ;;
                    *) cp "$f" "$W/mods/$b" ;;
                esac
                echo "$b" >>"$list"
            done
        done
    }
    add_modules "$W/base.list" $BASE_MODULES
    add_modules "$W/board.list" $BOARD_MODULES
    for m in gpio-sim pwm-sim i2c-sim i2c-dev i2c-stub; do
        grep -qx "$m.ko" "$W/board.list" || grep -qx "${m//-/_}.ko" "$W/board.list" ||
            modprobe -d "$K/image" -S "$V" --show-depends "$m" | grep -q builtin || die "module $m not found for $V"
    done
    (cd "$W" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$IRD.tmp"
    mv "$IRD.tmp" "$IRD"
    echo "$ird_hash" >"$RIG/initramfs.hash"
    say "initramfs: $(($(stat -c %s "$IRD") / 1024)) KiB; base: $(tr '\n' ' ' <"$W/base.list"); board: $(tr '\n' ' ' <"$W/board.list")"
fi
ln -sfn "k/$V/image/boot/vmlinuz-$V" "$RIG/vmlinuz"
say "ready (kernel $V): tests/rig/run-in-vm.sh [--profile pi5|pi4|none] CMD..."
