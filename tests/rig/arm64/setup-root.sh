#!/bin/bash
# usage: tests/rig/arm64/setup-root.sh [SUITE...]   (default: bookworm trixie forky)
#        tests/rig/arm64/setup-root.sh --tools      (qemu-user, mmdebstrap and the binfmt_misc
#                                                    entry alone: then roots can be made at once)
#
# The arm64 roots: host tests under qemu-user (run-arm64-user.sh) and the aarch64 boards'
# roots (run-arm64-vm.sh).  A Debian arm64 root of each release, made with mmdebstrap
# (variant minbase) from the Debian mirrors this machine's apt uses: bookworm (Python 3.11,
# Raspberry Pi OS 12) in $ARM64_CACHE/root, trixie (3.13, Raspberry Pi OS 13) and forky
# (3.14, Debian testing) in root-trixie and root-forky; its packages' scripts run under
# qemu-user (binfmt_misc).  The release's Python, pytest and pytest-timeout (pure Python
# wheels, the versions tests/requirements.txt gives the host .venv) installed by the
# host's pip into the root's /usr/local.
# No compiler: tests/test_periph.py builds the aarch64 periph_check on the host with the
# cross compiler (g++ under qemu-user takes about 3 minutes for it).
# Root (apt, binfmt_misc, mmdebstrap's chroot).  Idempotent.
#   ARM64_ROOT_PKGS   more Debian packages for the root (space-separated)
set -eo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
mkdir -p "$ARM64_CACHE"
[ "$(id -u)" = 0 ] || die "run as root"
need_pkgs qemu-user-static mmdebstrap arch-test
binfmt_aarch64
[ "${1:-}" = --tools ] && exit 0
PKGS="python3 busybox-static ${ARM64_ROOT_PKGS:-}"
want=$(echo "$PKGS" | sha256sum | cut -c1-16)
one_root() {  # SUITE
    arm64_suite "$1"
    if [ ! -f "$ROOT/.complete" ] || [ "$(cat "$ROOT/.complete")" != "$want" ]; then
        say "mmdebstrap $SUITE arm64 (minbase +$PKGS), 2-4 minutes under emulation"
        rm -rf "$ROOT"
        # The host's Debian sources, for SUITE (SUITE, SUITE-updates, SUITE-security).
        suite_sources "$SUITE" "$ARM64_CACHE/sources-$SUITE"
        # and this machine's apt's view of Release files past their date (a mirror that is
        # a snapshot serves them so)
        local aptopt=()
        case $(apt-config dump Acquire::Check-Valid-Until) in
        *'"false"'*) aptopt=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
        esac
        mmdebstrap --arch=arm64 --variant=minbase --include="$(echo $PKGS | tr ' ' ,)" "${aptopt[@]}" \
            --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
            --dpkgopt='path-exclude=/usr/share/locale/*' \
            --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*' \
            "$SUITE" "$ROOT" "$ARM64_CACHE/sources-$SUITE" >"$ARM64_CACHE/mmdebstrap-$SUITE.log" 2>&1 ||
            { tail -20 "$ARM64_CACHE/mmdebstrap-$SUITE.log" >&2; die "mmdebstrap $SUITE failed"; }
        [ -x "$ROOT/usr/bin/python$PYVER" ] || die "the $SUITE root has no python$PYVER"
        echo "$want" >"$ROOT/.complete"
        rm -f "$ROOT/.pytest"
    fi
    # pytest and pytest-timeout (the guest's runs take --timeout): pure Python, so the host's
    # pip installs them for the target, in the versions the checkout's .venv has when there
    # is one (./run-tests makes it; CI may set the root up before).
    PIP="${PYTHON:-python3} -m pip"
    [ -x "$REPO/.venv/bin/python" ] && PIP="$REPO/.venv/bin/python -m pip"
    pins=$($PIP freeze 2>/dev/null | grep -iE '^(pytest|pytest-timeout|pluggy|iniconfig|packaging)==' | sort | tr '\n' ' ')
    for name in pytest pytest-timeout; do
        echo " $pins" | grep -qi " $name==" || pins="$pins $name"
    done
    want_pytest=$( (cat "$REPO/tests/requirements.txt"; echo "$pins") | sha256sum)
    if [ "$(cat "$ROOT/.pytest" 2>/dev/null)" != "$want_pytest" ]; then
        say "into the root: $pins"
        SITE_PACKAGES=$ROOT/usr/local/lib/python$PYVER/dist-packages
        rm -rf "$SITE_PACKAGES"
        $PIP install -q --disable-pip-version-check --no-compile --only-binary=:all: \
            --python-version "$PYVER" --implementation py --platform any \
            --target "$SITE_PACKAGES" $pins >"$ARM64_CACHE/pip-$SUITE.log" 2>&1 ||
            { cat "$ARM64_CACHE/pip-$SUITE.log" >&2; die "pip install into the $SUITE root failed"; }
        [ -f "$SITE_PACKAGES/pytest_timeout.py" ] || die "no pytest-timeout in the $SUITE root after pip install"
        echo "$want_pytest" >"$ROOT/.pytest"
    fi
    say "$SUITE root ready: $(du -sm "$ROOT" | cut -f1) MB, Python $PYVER"
}
for suite in ${*:-$ARM64_SUITES}; do one_root "$suite"; done
say "KORVANE_ARM64_SUITE=SUITE tests/rig/arm64/run-arm64-user.sh CMD... runs in one"
