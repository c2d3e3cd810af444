#!/bin/bash
# usage: tools/release.sh [DIR]      (default dist/)
#
# The release files of the version pyproject.toml names, into DIR: the source
# distribution and the manylinux aarch64 wheels for CPython 3.11 (Raspberry Pi OS
# Bookworm), 3.13 (Trixie) and 3.14, cross built from that source distribution
# (tests/rig/arm64/build-wheel.sh, warnings as errors), then checked:
#   - `twine check` of every file (metadata, the README as PyPI renders it);
#   - `auditwheel show` of every wheel (build-wheel.sh: the manylinux tag, no library);
#   - every wheel installed as pip installs it for its Debian release's Python, into a
#     folder of the checkout, and imported there by that release's arm64 root under
#     qemu-user (tests/rig/arm64/run-arm64-user.sh): korvane and its gpiozero pin factory,
#     from that folder, of this version;
# and DIR/SHA256SUMS written (`sha256sum -c SHA256SUMS` checks them).  DIR holds these
# files and nothing else afterwards.  CHANGELOG.md must have a section for the version.
#   KORVANE_RELEASE_TAG  the version tag being released (the release workflow gives it):
#                        it must be "v" and the version, checked before anything is built
# Prepares what it needs when it is missing (idempotent): the cross compiler and the
# Pythons' headers (setup-cross.sh), the three arm64 roots (setup-root.sh: about 15
# minutes the first time), the checkout's .venv with the build tools.  Root; an x86_64
# Debian 12 machine.  ./run-tests runs it in its whole matrix.
set -eo pipefail
export KORVANE_ARM64_SUITE=bookworm
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/arm64/common.sh"
[ $# -le 1 ] || die "usage: tools/release.sh [DIR]"
cd "$REPO"
VERSION=$(sed -n 's/^version *= *"\([^"]*\)".*/\1/p' pyproject.toml | head -1)
[ -n "$VERSION" ] || die "no version in pyproject.toml"
if [ -n "${KORVANE_RELEASE_TAG:-}" ] && [ "$KORVANE_RELEASE_TAG" != "v$VERSION" ]; then
    die "the tag $KORVANE_RELEASE_TAG is not v$VERSION, the version in pyproject.toml"
fi
grep -q "^## $VERSION\b" CHANGELOG.md || die "CHANGELOG.md has no section '## $VERSION'"
[ "$(id -u)" = 0 ] || die "run as root (the cross compiler, the arm64 roots)"
OUT=$(mkdir -p "${1:-$REPO/dist}" && cd "${1:-$REPO/dist}" && pwd -P)
mkdir -p "$ARM64_CACHE"

say "korvane $VERSION: what the build needs"
bash "$ARM64_HERE/setup-cross.sh"
bash "$ARM64_HERE/setup-root.sh" $ARM64_SUITES
PY=$REPO/.venv/bin/python
if [ ! -x "$PY" ]; then
    need_pkgs python3-venv
    python3 -m venv "$REPO/.venv"
fi
if ! cmp -s tests/requirements.txt "$REPO/.venv/.requirements" 2>/dev/null; then
    "$PY" -m pip install -q --disable-pip-version-check -r tests/requirements.txt
    cp tests/requirements.txt "$REPO/.venv/.requirements"
fi

GZ=$("$PY" -c 'import importlib.metadata as m; print(" ".join(f"{p}=={m.version(p)}" for p in ("gpiozero", "colorzero")))') ||
    die "no gpiozero in $PY's environment (tests/requirements.txt)"

say "the source distribution and the wheels into $OUT"
rm -f "$OUT"/korvane-* "$OUT/SHA256SUMS"
KORVANE_WHEEL_PYTHON=$PY bash "$ARM64_HERE/build-wheel.sh" "$OUT"
files=("korvane-$VERSION.tar.gz")
for s in $ARM64_SUITES; do
    t=cp$(suite_python "$s" | tr -d .)
    w=$(cd "$OUT" && ls "korvane-$VERSION-$t-$t-manylinux_2_"*"_aarch64.whl" 2>/dev/null) ||
        die "no $t wheel of korvane $VERSION in $OUT"
    files+=("$w")
done
[ -f "$OUT/${files[0]}" ] || die "no ${files[0]} in $OUT"
extra=$(cd "$OUT" && ls | grep -vxF "$(printf '%s\n' "${files[@]}")" || true)
[ -z "$extra" ] || die "in $OUT besides the release files: $extra"

say "twine check"
(cd "$OUT" && "$PY" -m twine check --strict "${files[@]}") || die "twine check failed"

for s in $ARM64_SUITES; do
    arm64_suite "$s"
    whl=$(printf '%s\n' "${files[@]}" | grep -- "-$PYTAG-")
    site=$REPO/build/release-site-$s
    say "$whl: installed for $s's Python $PYVER, imported in its arm64 root"
    rm -rf "$site"
    glibc=$(cat "$PYROOT/glibc")
    plats=()
    for ((m = ${glibc#*.}; m >= 17; m--)); do plats+=(--platform "manylinux_2_${m}_aarch64"); done
    # with gpiozero beside it, as the extra [gpiozero] brings it (pure Python: the
    # .venv's version), for the pin factory's import
    "$PY" -m pip install -q --disable-pip-version-check --no-deps --only-binary=:all: "${plats[@]}" \
        --python-version "$PYVER" --implementation cp --abi "$PYTAG" --target "$site" "$OUT/$whl" $GZ ||
        die "pip for $s (Python $PYVER, glibc $glibc) does not take $whl"
    KORVANE_ARM64_SITE=$site bash "$ARM64_HERE/run-arm64-user.sh" --suite "$s" python3 -c '
import importlib.metadata, platform, sys
import korvane, korvane_gpiozero, korvane_spi
site, version = sys.argv[1:]
for m in (korvane, korvane_gpiozero, korvane_spi):
    assert m.__file__.startswith(site + "/"), (m.__file__, site)
assert platform.machine() == "aarch64", platform.machine()
assert importlib.metadata.version("korvane") == version, importlib.metadata.version("korvane")
print(f"    {platform.python_version()} {platform.machine()}: {korvane.__file__}")
' "$site" "$VERSION" || die "$whl does not import in the $s arm64 root"
done

(cd "$OUT" && sha256sum "${files[@]}" >SHA256SUMS)
say "release files of korvane $VERSION in $OUT:"
(cd "$OUT" && ls -l "${files[@]}" SHA256SUMS | awk '{printf "    %8d  %s\n", $5, $9}')
