#!/usr/bin/env bash
# Builds the documentation site (docs/, Sphinx) into build/docs: warnings are errors and
# every internal reference must resolve (-W -n). The pinned tools of docs/requirements.txt
# go into a venv of their own, build/docs-venv, made on the first run (and again when the
# requirements change). The build's log: build/docs/_check/build.log.
#   tools/build-docs.sh            build
#   tools/build-docs.sh --check    build, then open every page in Chromium (tools/check-docs.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
check=
case ${1:-} in
--check) check=1 ;;
"") ;;
*) echo "usage: tools/build-docs.sh [--check]" >&2; exit 2 ;;
esac
VENV=build/docs-venv
OUT=build/docs
stamp=$VENV/.requirements
if ! cmp -s docs/requirements.txt "$stamp" 2>/dev/null; then
    echo "[docs] installing the pinned tools into $VENV"
    rm -rf "$VENV"
    python3 -m venv "$VENV"
    mkdir -p "$OUT/_check"
    "$VENV/bin/pip" install --disable-pip-version-check -r docs/requirements.txt >"$OUT/_check/pip.log" 2>&1 ||
        { tail -30 "$OUT/_check/pip.log" >&2; echo "[docs] pip could not install docs/requirements.txt" >&2; exit 1; }
    cp docs/requirements.txt "$stamp"
fi
mkdir -p "$OUT/_check"
echo "[docs] sphinx-build -W --keep-going -n docs $OUT"
rc=0
"$VENV/bin/sphinx-build" -q -W --keep-going -n -b html -d build/docs-doctrees docs "$OUT" \
    >"$OUT/_check/build.log" 2>&1 || rc=$?
cat "$OUT/_check/build.log"
if [ $rc != 0 ]; then
    echo "[docs] the build failed (status $rc)" >&2
    exit $rc
fi
echo "[docs] built: $OUT/index.html"
[ -z "$check" ] || exec tools/check-docs.sh
