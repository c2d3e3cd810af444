#!/bin/bash
# The forky root: a Debian forky (testing) amd64 root made with mmdebstrap from the Debian
# mirror this machine's apt uses, for two things the host (Debian 12) lacks:
#   - Python 3.14 (Debian's python3.14, -dev, -venv). Its interpreter needs forky's glibc,
#     so a copy of it, usr/bin/python3.14-host, is patched to load through the root's own
#     dynamic loader and libraries (patchelf: interpreter and RPATH are absolute paths into
#     the root). That copy runs on the host, in a virtualenv, and on the simulated x86_64
#     board (the root lies inside the checkout, which the VM shares at the same path).
#     Extension modules it loads, korvane's among them, get the root's libstdc++ and libc.
#   - newer compilers: g++-14 (Debian 13's, Raspberry Pi OS of today) and forky's default
#     g++, for the warnings-as-errors build of the source distribution (werror-build.sh).
# Root (apt, mmdebstrap, chroot). Idempotent: a second run takes well under a second.
#   FORKY_CACHE      where the root lives (default tests/rig/.cache/forky, git-ignored)
#   FORKY_ROOT_PKGS  more Debian packages for the root (space-separated)
set -eo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$HERE/../.." && pwd -P)
CACHE=${FORKY_CACHE:-$REPO/tests/rig/.cache/forky}
R=$CACHE/root
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
say() { echo "[forky] $*"; }
die() { echo "[forky] error: $*" >&2; exit 1; }
mkdir -p "$CACHE"

PKGS="python3.14 python3.14-dev python3.14-venv g++ g++-14 cmake ninja-build patchelf ${FORKY_ROOT_PKGS:-}"
want=$(echo "$PKGS" | sha256sum | cut -c1-16)
if [ ! -f "$R/.complete" ] || [ "$(cat "$R/.complete")" != "$want" ]; then
    [ "$(id -u)" = 0 ] || die "run as root (mmdebstrap)"
    if ! command -v mmdebstrap >/dev/null; then
        say "apt-get install mmdebstrap"
        apt-get -q -o DPkg::Lock::Timeout=900 install -y --no-install-recommends mmdebstrap >"$CACHE/apt-install.log" 2>&1 ||
            { tail -20 "$CACHE/apt-install.log" >&2; die "apt-get install mmdebstrap failed"; }
    fi
    # The mirror of the host's own Debian sources, suite forky, main only: testing has no
    # -updates, and its Release files may have passed their Valid-Until on a machine
    # whose archive is a snapshot.
    src=/etc/apt/sources.list.d/debian.sources
    mirror=
    [ -f "$src" ] && mirror=$(awk '/^URIs:/ {print $2; exit}' "$src")
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || die "no Debian mirror found in the host's apt sources"
    say "mmdebstrap forky amd64 (minbase +$PKGS), about 3 minutes"
    rm -rf "$R"
    mmdebstrap --variant=minbase --include="$(echo $PKGS | tr ' ' ,)" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*' \
        forky "$R" "deb $mirror forky main" >"$CACHE/mmdebstrap.log" 2>&1 ||
        { tail -20 "$CACHE/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
    # patchelf in the root: the RPATH first, then the interpreter (the other order gives
    # a program that crashes at start with patchelf 0.18)
    HOSTPY=/usr/bin/python3.14-host
    cp "$R/usr/bin/python3.14" "$R$HOSTPY"
    chroot "$R" patchelf --force-rpath --set-rpath "$R/usr/lib/x86_64-linux-gnu" "$HOSTPY"
    chroot "$R" patchelf --set-interpreter "$R/usr/lib64/ld-linux-x86-64.so.2" "$HOSTPY"
    echo "$want" >"$R/.complete"
fi
# For a build on the host against the root's headers (tests/prepare.sh): Debian's
# pyconfig.h includes <x86_64-linux-gnu/python3.14/pyconfig.h>, found in host-include
# without the rest of the root's /usr/include.
mkdir -p "$R/host-include/x86_64-linux-gnu"
ln -sfn ../../usr/include/x86_64-linux-gnu/python3.14 "$R/host-include/x86_64-linux-gnu/python3.14"
# The host can run it, and what it loads comes from the root.
"$R/usr/bin/python3.14-host" -c '
import ctypes, ssl, sys
maps = open("/proc/self/maps").read()
libc = [l.split()[-1] for l in maps.splitlines() if "/libc.so.6" in l]
assert libc and all(p.startswith(sys.base_prefix) for p in libc), libc
' || die "$R/usr/bin/python3.14-host does not run here, or loads the host's libc"
say "ready: $R/usr/bin/python3.14-host ($("$R/usr/bin/python3.14-host" -c 'import sys; print(sys.version.split()[0])')), g++-14 and g++ ($(readlink "$R/usr/bin/g++"))"
