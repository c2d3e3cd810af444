#!/usr/bin/env bash
# Opens every page of the built site (build/docs, tools/build-docs.sh) in a headless
# Chromium (Debian's package, installed with apt when missing): fails on a page that does
# not render its title or logs a console error, and on an internal link or image whose
# file or #anchor is missing. Keeps build/docs/_check/front.png (the front page) and
# pages.log beside the build's log.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/docs/index.html ] || { echo "check-docs: no build/docs/index.html: run tools/build-docs.sh first" >&2; exit 2; }
chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
    echo "[docs] installing Debian's chromium"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 install -y -q chromium >build/docs/_check/apt.log 2>&1 ||
        { apt-get update -q >>build/docs/_check/apt.log 2>&1 && apt-get -o DPkg::Lock::Timeout=600 install -y -q chromium >>build/docs/_check/apt.log 2>&1; } ||
        { tail -20 build/docs/_check/apt.log >&2; echo "check-docs: cannot install chromium" >&2; exit 1; }
    chromium=$(command -v chromium)
fi
exec python3 tools/check_docs.py build/docs "$chromium"
