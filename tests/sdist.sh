#!/usr/bin/env bash
# usage: tests/sdist.sh [PYTEST ARGS...]
#
# The source distribution on its own, as a user gets it: made as a release makes it
# (python -m build --sdist), copied to a temporary folder outside the checkout, and
# installed from there with a plain `pip install korvane-*.tar.gz` (build isolation, no
# options: warnings are not errors, as on a user's machine) into a fresh virtualenv.
# Then the host tests (-m "not board") run against that installed module. A full
# compile: ./run-tests runs it in its matrix (KORVANE_MATRIX=1), not in the first session.
#   PYTHON   the interpreter for the virtualenv (default: python3)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
PYTHON=${PYTHON:-python3}
W=$(mktemp -d "${TMPDIR:-/tmp}/korvane-sdist.XXXXXX")
trap 'rm -rf "$W"' EXIT
case $W/ in "$ROOT"/*) echo "sdist: $W is inside the checkout" >&2; exit 2 ;; esac
say() { echo "[sdist] $*"; }

say "virtualenv of $("$PYTHON" -c 'import sys; print(sys.version.split()[0])') in $W/venv"
"$PYTHON" -m venv "$W/venv"
VPY=$W/venv/bin/python
"$VPY" -m pip install -q --disable-pip-version-check -r "$ROOT/tests/requirements.txt"

say "python -m build --sdist"
"$VPY" -m build --sdist --outdir "$W/made" "$ROOT" >"$W/build.log" 2>&1 || { cat "$W/build.log" >&2; exit 1; }
SDIST=$(ls "$W"/made/korvane-*.tar.gz)
mkdir "$W/user" && cp "$SDIST" "$W/user/"
SDIST=$W/user/$(basename "$SDIST")
say "$(basename "$SDIST"): $(tar tzf "$SDIST" | grep -vc '/$') files"

say "pip install $(basename "$SDIST") (in $W/user)"
# --no-cache-dir: compiled each time, and no wheel of a temporary path left in pip's cache
(cd "$W/user" && "$VPY" -m pip install --disable-pip-version-check --no-cache-dir --no-deps "$SDIST") >"$W/install.log" 2>&1 ||
    { tail -60 "$W/install.log" >&2; exit 1; }
for mod in korvane korvane_spi; do
    where=$(cd "$W/user" && "$VPY" -c "import $mod; print($mod.__file__)")
    case $where in "$W/venv/"*) ;; *) echo "sdist: $mod imported from $where, not the virtualenv" >&2; exit 1 ;; esac
done
say "installed: $where"

say "host tests on it"
cd "$ROOT"
"$VPY" -m pytest -p no:cacheprovider -m "not board" "$@"
