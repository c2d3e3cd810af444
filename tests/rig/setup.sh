#!/bin/bash
# Prepares the simulated board: everything tests/rig/run-in-vm.sh needs, cached under
# tests/rig/.cache (or $RIG_CACHE).  Idempotent: a run that finds everything built and up
# to date takes about a second.
#
# --arch aarch64 (tests/rig/arm64/setup-vm.sh) prepares the aarch64 board the same way, in
# $ARM64_CACHE/vm: Debian's arm64 kernel (the x86_64 board's version where there is one),
# the modules cross-built (i2c-stub too: Debian's arm64 kernel has none) and an initramfs
# with the arm64 root's busybox (run arm64/setup-root.sh first).
#
#   - Debian packages: qemu, busybox-static, kmod and the kernel module build tools;
#   - the newest Debian 6.12 amd64 kernel image, its headers and linux-source-6.12 of the
#     same version, downloaded and extracted (never installed);
#   - kernel modules built out of tree against those headers:
#       gpio-sim (with irq_sim, which Debian's kernel lacks), taken from the source package
#       and patched here (irq_to_desc is not exported to modules; the board's wires,
#       kmod/gpio-sim-wires.c, hooked in by kmod/gpio-sim-wires.sed),
#       pwm-sim, i2c-sim and spi-sim from tests/rig/kmod/;
#   - the guest's initramfs: busybox, tests/rig/guest/init.sh and board.sh, and the
#     modules the guest loads (virtio, 9p, overlay, configfs, i2c, the four simulators).
#
# Options:  --quick   only rebuild modules and initramfs when stale; no apt, no download
#                     (used by run-in-vm.sh); fails if the kernel is not there yet.
#           --arch x86_64|aarch64   the board's architecture (default x86_64)
# Env:      RIG_CACHE       cache folder (default tests/rig/.cache)
#           RIG_KERNEL      a Debian kernel version to use instead of the newest, e.g. 6.12.118+deb12-amd64
#           ARM64_KERNEL    the same for aarch64, e.g. 6.12.118+deb12-arm64
#           RIG_REFRESH=1   look for a newer kernel even when one is cached
set -eo pipefail
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
QUICK=0
ARCH=x86_64
while [ $# -gt 0 ]; do
    case $1 in
    --quick) QUICK=1; shift ;;
    --arch) ARCH=${2:-}; shift 2 ;;
    --arch=*) ARCH=${1#--arch=}; shift ;;
    *) echo "usage: tests/rig/setup.sh [--quick] [--arch x86_64|aarch64]" >&2; exit 2 ;;
    esac
done
# What differs between the boards: Debian's architecture of the kernel, the host packages,
# how the modules are built, which busybox goes into the initramfs.
case $ARCH in
x86_64)
    RIG=${RIG_CACHE:-$HERE/.cache}
    DEB_ARCH=amd64 KERNEL_PIN=${RIG_KERNEL:-}
    HOST_PKGS="qemu-system-x86 busybox-static kmod gcc-12 make xz-utils bc libelf1 util-linux"
    CROSS=()
    BUSYBOX=/bin/busybox
    BUILT="gpio-sim pwm-sim i2c-sim spi-sim"   # i2c-stub comes with Debian's amd64 kernel
    ;;
aarch64)
    source "$HERE/arm64/common.sh"
    RIG=$ARM64_CACHE/vm
    DEB_ARCH=arm64 KERNEL_PIN=${ARM64_KERNEL:-}
    HOST_PKGS="qemu-system-arm gcc-aarch64-linux-gnu busybox-static make bc kmod xz-utils libelf1"
    CROSS=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
    BUSYBOX=$ROOT/bin/busybox   # busybox-static:arm64, from the arm64 root
    BUILT="gpio-sim pwm-sim i2c-sim spi-sim i2c-stub"
    ;;
*) echo "tests/rig/setup.sh: unknown architecture '$ARCH' (x86_64, aarch64)" >&2; exit 2 ;;
esac
T0=$(date +%s%N)
T_LAST=$T0
say() {
    local now; now=$(date +%s%N)
    printf '[rig setup %s %5.1fs (+%4.1fs)] %s\n' "$ARCH" "$(((now - T0) / 1000000))e-3" "$(((now - T_LAST) / 1000000))e-3" "$*"
    T_LAST=$now
}
die() { echo "[rig setup] error: $*" >&2; exit 1; }
mkdir -p "$RIG"
exec 9>"$RIG/.setup.lock"   # one setup at a time (two VMs may start together)
flock 9

# Modules the guest loads before anything else (to reach the host's files), and those the
# board profiles need.  Dependencies are added from the kernel's modules.dep.
BASE_MODULES="virtio_pci virtio_console 9pnet_virtio 9p overlay"
BOARD_MODULES="configfs i2c-dev gpio-sim pwm-sim i2c-sim i2c-stub spi-sim"
APT="apt-get -q -o DPkg::Lock::Timeout=900"   # waits for another apt run to finish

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
    [ "$ARCH" = aarch64 ] && arm64_arch   # the arm64 kernel packages' lists
    say "host packages present"
fi

# ---------------------------------------------------------------- kernel
# $RIG/kernel.version names the kernel in use; $RIG/k/<version>/ holds image, headers, sources.
V=
[ -f "$RIG/kernel.version" ] && V=$(cat "$RIG/kernel.version")
[ -n "$KERNEL_PIN" ] && V=$KERNEL_PIN
K=$RIG/k/$V
# The sources of what is built from linux-source-6.12 (the simulators' own are in kmod/).
SOURCES="drivers/gpio/gpio-sim.c kernel/irq/irq_sim.c"
case " $BUILT " in *" i2c-stub "*) SOURCES="$SOURCES drivers/i2c/i2c-stub.c" ;; esac
have_sources() { local f; for f in $SOURCES; do [ -f "$K/src/$f" ] || return 1; done; }
if [ -z "$V" ] || [ ! -f "$K/.complete" ] || ! have_sources || { [ "${RIG_REFRESH:-0}" = 1 ] && [ -z "$KERNEL_PIN" ]; }; then
    [ $QUICK = 1 ] && die "no kernel prepared yet: run tests/rig/setup.sh --arch $ARCH"
    find_newest() {
        apt-cache search --names-only "^linux-image-6\\.12\\.[0-9.]+\\+deb12-$DEB_ARCH\$" 2>/dev/null |
            awk '{print $1}' | sed 's/^linux-image-//' | sort -V | tail -1
    }
    if [ -z "$KERNEL_PIN" ]; then
        apt_lists_fresh || apt_update
        NEW=
        if [ "$ARCH" = aarch64 ]; then  # the x86_64 board's version, where Debian has it for arm64
            x86=$(cat "${RIG_CACHE:-$HERE/.cache}/kernel.version" 2>/dev/null || true)
            [ -n "$x86" ] && apt-cache show "linux-image-${x86%-amd64}-arm64" >/dev/null 2>&1 && NEW=${x86%-amd64}-arm64
        fi
        [ -n "$NEW" ] || NEW=$(find_newest)
        if [ -z "$NEW" ] && [ $APT_UPDATED = 0 ]; then apt_update; NEW=$(find_newest); fi
        [ -n "$NEW" ] || die "no linux-image-6.12.*+deb12-$DEB_ARCH in the package lists"
        V=$NEW
    fi
    K=$RIG/k/$V
    if [ ! -f "$K/.complete" ] || ! have_sources; then
        KV=${V%-"$DEB_ARCH"}                # 6.12.118+deb12
        candidate() { apt-cache policy "linux-image-$V:$DEB_ARCH" | awk '/Candidate:/{print $2}'; }
        PV=$(candidate)
        [ -n "$PV" ] && [ "$PV" != "(none)" ] || { apt_update; PV=$(candidate); }
        [ -n "$PV" ] && [ "$PV" != "(none)" ] || die "linux-image-$V:$DEB_ARCH not found"
        say "kernel $V (package version $PV): download"
        rm -rf "$K"; mkdir -p "$K/debs"
        # The image and headers of the board's architecture; the headers' build tools
        # (linux-kbuild) run here, so they are this machine's.
        download() {
            (cd "$K/debs" && apt-get download -q "linux-image-$V:$DEB_ARCH=$PV" "linux-headers-$V:$DEB_ARCH=$PV" \
                "linux-headers-$KV-common=$PV" "linux-kbuild-$KV=$PV" "linux-source-6.12=$PV" >"$K/download.log" 2>&1)
        }
        download || { apt_update; download; } || { cat "$K/download.log" >&2; die "download of kernel $V failed"; }
        say "extract (image, headers and the source files needed, at once)"
        mkdir -p "$K/image" "$K/hdr" "$K/src"
        dpkg-deb -x "$K"/debs/linux-image-"${V}"_*.deb "$K/image" &
        pids=$!
        (for d in "$K"/debs/linux-headers-"${V}"_*.deb "$K"/debs/linux-headers-"$KV"-common_*.deb "$K"/debs/linux-kbuild-"${KV}"_*.deb; do
            dpkg-deb -x "$d" "$K/hdr" || exit 1
        done) &
        pids="$pids $!"
        # Only the few files needed are taken out of the 150 MB source tarball.
        # (tar stops reading once it has them, which the writers see as a broken pipe)
        (set +o pipefail; dpkg-deb --fsys-tarfile "$K"/debs/linux-source-6.12_*.deb 2>/dev/null |
            tar -xO ./usr/src/linux-source-6.12.tar.xz 2>/dev/null | xz -dc 2>/dev/null |
            tar -x -C "$K/src" --strip-components=1 --occurrence=1 $(printf 'linux-source-6.12/%s ' $SOURCES)) &
        pids="$pids $!"
        for p in $pids; do wait "$p" || die "extraction of the kernel packages failed"; done
        have_sources || die "$SOURCES: not all found in linux-source-6.12"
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
src_hash=$( (cat "$HERE/setup.sh" "$HERE"/kmod/*.c "$HERE"/kmod/*.sed; echo "$V") | sha256sum | cut -c1-16)
if [ "$(cat "$B/.hash" 2>/dev/null)" != "$src_hash" ]; then
    say "build $BUILT"
    rm -rf "$B"
    for m in $BUILT; do mkdir -p "$B/$m"; done
    # gpio-sim gets the board's electrics: pulls, wires, parts, the ranger
    # (kmod/gpio-sim-wires.c and gpio-sim-ranger.c, hooked in by the sed script; each hook
    # must have applied: 15 lines name them, and no mutex guards the chip any more).
    sed -f "$HERE/kmod/gpio-sim-wires.sed" "$K/src/drivers/gpio/gpio-sim.c" >"$B/gpio-sim/gpio-sim-main.c"
    cp "$HERE/kmod/gpio-sim-wires.c" "$HERE/kmod/gpio-sim-ranger.c" "$B/gpio-sim/"
    [ "$(grep -c 'gpio_sim_line_changed\|gpio_sim_outside_pull\|gpio_sim_board_\|gpio_sim_bias_disable\|gpio-sim-wires\.c\|raw_spinlock_t lock;\|struct gpio_sim_board \*board;\|GPIO_SIM_NUM_ATTRS.7\|gpio_sim_apply_pull_replaced' "$B/gpio-sim/gpio-sim-main.c")" = 15 ] &&
        ! grep -q 'mutex.*chip->lock' "$B/gpio-sim/gpio-sim-main.c" ||
        die "gpio-sim.c: the board's hooks did not all apply"
    # irq_sim.c calls handle_simple_irq(irq_to_desc(irq)); irq_to_desc is not exported,
    # generic_handle_irq does the same through an exported symbol.
    sed 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' \
        "$K/src/kernel/irq/irq_sim.c" >"$B/gpio-sim/irq_sim.c"
    grep -q 'generic_handle_irq(irqnum);' "$B/gpio-sim/irq_sim.c" || die "irq_sim.c patch did not apply"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$B/gpio-sim/Kbuild"
    for m in pwm-sim i2c-sim spi-sim; do cp "$HERE/kmod/$m.c" "$B/$m/"; echo "obj-m := $m.o" >"$B/$m/Kbuild"; done
    cp "$HERE/kmod/i2c-sim-sensor.c" "$B/i2c-sim/"
    cp "$HERE/kmod/spi-sim-adc.c" "$HERE/kmod/spi-sim-595.c" "$B/spi-sim/"
    if [ -d "$B/i2c-stub" ]; then
        cp "$K/src/drivers/i2c/i2c-stub.c" "$B/i2c-stub/"; echo "obj-m := i2c-stub.o" >"$B/i2c-stub/Kbuild"
    fi
    pids=
    for m in $BUILT; do
        make -s -C "$H" M="$B/$m" "${CROSS[@]}" CONFIG_DEBUG_INFO_BTF_MODULES= modules >"$B/$m/build.log" 2>&1 &
        pids="$pids $!"
    done
    failed=
    for p in $pids; do wait "$p" || failed=1; done
    for m in $BUILT; do
        if [ ! -f "$B/$m/$m.ko" ]; then cat "$B/$m/build.log" >&2; failed=1; fi
        grep -i 'warning' "$B/$m/build.log" >&2 || true
    done
    [ -z "$failed" ] || die "module build failed"
    mkdir -p "$MODDIR/extra"
    for m in $BUILT; do cp "$B/$m/$m.ko" "$MODDIR/extra/"; done
    depmod -b "$K/image" "$V"
    echo "$src_hash" >"$B/.hash"
    rm -f "$RIG/initramfs.cpio.gz"
fi
say "modules built"

# ---------------------------------------------------------------- initramfs
# Holds busybox, the guest's init and board scripts and every module the guest loads,
# decompressed and listed in load order (base.list, board.list).
IRD=$RIG/initramfs.cpio.gz
[ -f "$BUSYBOX" ] || die "no $BUSYBOX for the initramfs (aarch64: run tests/rig/arm64/setup-root.sh first)"
ird_hash=$( (cat "$HERE/setup.sh" "$HERE"/guest/init.sh "$HERE"/guest/board.sh "$B/.hash" "$BUSYBOX"; echo "$V") | sha256sum | cut -c1-16)
if [ ! -f "$IRD" ] || [ "$(cat "$RIG/initramfs.hash" 2>/dev/null)" != "$ird_hash" ]; then
    say "initramfs"
    W=$(mktemp -d "$RIG/ird.XXXXXX")
    trap 'rm -rf "$W"' EXIT
    mkdir -p "$W/bin" "$W/proc" "$W/sys" "$W/dev" "$W/mods" "$W/newroot" "$W/lower" "$W/upper" "$W/ctl"
    cp "$BUSYBOX" "$W/bin/busybox"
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
    for m in gpio-sim pwm-sim i2c-sim spi-sim i2c-dev i2c-stub; do
        grep -qx "$m.ko" "$W/board.list" || grep -qx "${m//-/_}.ko" "$W/board.list" ||
            modprobe -d "$K/image" -S "$V" --show-depends "$m" | grep -q builtin || die "module $m not found for $V"
    done
    (cd "$W" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$IRD.tmp"
    mv "$IRD.tmp" "$IRD"
    echo "$ird_hash" >"$RIG/initramfs.hash"
    say "initramfs: $(($(stat -c %s "$IRD") / 1024)) KiB; base: $(tr '\n' ' ' <"$W/base.list"); board: $(tr '\n' ' ' <"$W/board.list")"
fi
ln -sfn "k/$V/image/boot/vmlinuz-$V" "$RIG/vmlinuz"
say "ready (kernel $V): tests/rig/run-in-vm.sh --arch $ARCH [--profile pi5|pi4|none] CMD..."
