#!/bin/bash
# usage: tests/rig/arm64/readme-steps.sh [--suite SUITE] [--fresh] [DIR]
#
# Runs the Raspberry Pi steps of README.md and of the getting-started page
# (docs/getting-started-pi.md) as a Pi user would: in a fresh Debian arm64 system
# (Debian's defaults plus python3 and sudo, which Raspberry Pi OS Lite has; no
# python3-venv, no compiler, no git) under qemu-user, as the user `pi` with sudo rights (no
# password, as Raspberry Pi OS's first user), from that user's home with the wheels, the
# source distribution and a git bundle of the checkout's HEAD copied there.  The commands
# are taken from the fenced blocks, not kept here: README.md's block with `pip install -v .`
# (the build from the source), and the getting-started page's block with the wheel's
# `pip install` and its groups' blocks (from the one with `groupadd` to the one with
# `usermod`).
#
#   1. the wheel: its block as written (for a release other than trixie, that release's
#      wheel put in for the one the page names), then `import korvane`, its file, and
#      what opening a pin says with no GPIO chip (a RuntimeError naming the reason);
#   2. the source: README.md's block as written, in the same system with the first venv
#      moved aside (a user who took this path alone): apt with git, the `git clone` (of
#      the bundle: REPOSITORY-URL, the placeholder the README names, is replaced by the
#      bundle's path), the venv, the compile, `korvane doctor` and the example it runs;
#      this is no Pi, so a line that runs an example passes when the example stops at
#      korvane's RuntimeError "board model is not recognised ..." or "no GPIO chip
#      labelled ..." (it got that far: it was in the source, korvane imported), and a
#      line that runs `korvane doctor` when the doctor reports (status 0, or 1 with its
#      count of problems).  Then the same checks as for the wheel.  Meanwhile the
#      compilers' memory is sampled on this machine (the qemu-user processes running
#      cc1plus): the peak of one, and the peak of all at once, go into DIR/compile-memory.txt;
#   3. the groups: those blocks, then `id pi` must show them.
#
# Each run starts from the same pristine root (kept in DIR/root, made once with mmdebstrap:
# 5-15 minutes under emulation) through an overlay whose upper layer (DIR/upper) is thrown
# away at the next run, so every run is a fresh system.  Slow (the compile under emulation
# takes 12-17 minutes on a 2-core machine, a whole run 28-52 minutes with the root made
# first, Bookworm and Trixie side by side): not part of ./run-tests.  Exit
# status 0 when every step did what it should; the first failing step ends the run.
#
#   DIR        where the root and the logs are (KORVANE_README_DIR; default
#              build/arm64/readme-SUITE in the checkout)
#   --suite    the Debian release (KORVANE_README_SUITE; default trixie, today's Raspberry
#              Pi OS; bookworm is the oldest korvane supports)
#   --fresh    make the pristine root anew
#   --print-steps  print the scripts of the three steps, as taken from the pages, and
#              exit (no root needed, nothing made)
#   KORVANE_README_DIST  the folder with the wheels and korvane-*.tar.gz (default dist/,
#              made by tools/release.sh, else build/arm64/dist, made by ./run-tests)
#   KORVANE_README_FILE  the README to take the source's commands from (default README.md)
#   KORVANE_README_INSTALL  the page to take the wheel's and the groups' commands from
#              (default docs/getting-started-pi.md)
#   KORVANE_README_KEEP_GOING=1  after a failed step, run the next ones all the same
#   KORVANE_README_SKIP  steps to leave out, e.g. "source" (wheel, source, groups)
#
# Root: mmdebstrap, overlay and chroot.  sudo in the root needs setuid programs to work
# under qemu-user, i.e. binfmt_misc's `C` flag; the machine's entry (Debian's, flags OPF)
# stays as it is: the root runs in a user namespace of its own (identity-mapped) with a
# binfmt_misc instance of its own (Linux 6.7 or newer) whose qemu-aarch64 entry has the
# flag C.
# The machine's DNS settings are bind-mounted in; where HTTPS goes through a proxy of this
# machine's own CA, PIP_CERT (a file) is passed to the user's pip as it is set here.
set -eo pipefail
FRESH= PRINT=
while [ $# -gt 0 ]; do
    case $1 in
    --suite) [ $# -ge 2 ] || exit 2; KORVANE_README_SUITE=$2; shift 2 ;;
    --suite=*) KORVANE_README_SUITE=${1#--suite=}; shift ;;
    --fresh) FRESH=1; shift ;;
    --print-steps) PRINT=1; shift ;;
    -h|--help) sed -n '2,/^set -eo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
export KORVANE_ARM64_SUITE=${KORVANE_README_SUITE:-trixie}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DIR=${1:-${KORVANE_README_DIR:-$REPO/build/arm64/readme-$SUITE}}
[ -z "$PRINT" ] || { DIR=$(mktemp -d); trap 'rm -rf "$DIR"' EXIT; }
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd -P)
ARM64_CACHE=$DIR   # need_pkgs' logs
[ -n "$PRINT" ] || [ "$(id -u)" = 0 ] || die "run as root"
README=${KORVANE_README_FILE:-$REPO/README.md}
INSTALL=${KORVANE_README_INSTALL:-$REPO/docs/getting-started-pi.md}
USERNAME=pi

# ---- the commands of the README and of the getting-started page ---------------------
# The fenced blocks of the getting-started page, in order, each as one text.
SECTION=$(cat "$INSTALL")
[ -n "$SECTION" ] || die "no $INSTALL"
nblocks=$(printf '%s\n' "$SECTION" | awk '/^```/{n++} END{print n/2}')
block() {  # N: the Nth fenced block of the section (from 1)
    printf '%s\n' "$SECTION" | awk -v want="$1" '/^```/{n++; next} n == 2*want-1'
}
find_block() {  # PATTERN: the number of the one block that matches (extended regex)
    local i found=
    for ((i = 1; i <= nblocks; i++)); do
        if block "$i" | grep -qE "$1"; then
            [ -z "$found" ] || die "$INSTALL: more than one block matches /$1/"
            found=$i
        fi
    done
    [ -n "$found" ] || die "$INSTALL: no block matches /$1/"
    echo "$found"
}
B_WHEEL=$(find_block 'pip install .*\.whl')
B_GROUPADD=$(find_block 'groupadd ')
B_USERMOD=$(find_block 'usermod ')
[ "$B_GROUPADD" -le "$B_USERMOD" ] || die "$INSTALL: the usermod block is expected after the groupadd one"
# README.md's block with `pip install -v .` (or `pip install .`): the build from the source
STEPS_SOURCE=$(awk '/^```/{n++; if (n % 2 == 0) {if (b ~ /pip install (-v )?\.( |$)/) {printf "%s", b; exit}; b = ""}; next} n % 2 == 1 {b = b $0 "\n"}' "$README")
[ -n "$STEPS_SOURCE" ] || die "README.md: no block with 'pip install -v .'"
printf '%s\n' "$STEPS_SOURCE" | grep -q 'git clone REPOSITORY-URL ' ||
    die "README.md: its source block has no 'git clone REPOSITORY-URL ...' line"

DIST=${KORVANE_README_DIST:-}
if [ -z "$DIST" ]; then
    DIST=$REPO/dist
    ls "$DIST"/korvane-*.tar.gz >/dev/null 2>&1 || DIST=$REPO/build/arm64/dist
fi
WHEEL=$(cd "$DIST" 2>/dev/null && ls korvane-*-"$PYTAG"-"$PYTAG"-manylinux_*_aarch64.whl 2>/dev/null | head -1) ||:
SDIST=$(cd "$DIST" 2>/dev/null && ls korvane-*.tar.gz 2>/dev/null | head -1) ||:
skip() { case " ${KORVANE_README_SKIP:-} " in *" $1 "*) return 0 ;; esac; return 1; }
[ -z "$PRINT" ] || WHEEL=${WHEEL:-korvane-VERSION-$PYTAG-$PYTAG-manylinux_2_35_aarch64.whl}
[ -n "$WHEEL" ] || skip wheel ||
    die "no $PYTAG aarch64 wheel in $DIST (tools/release.sh makes it; KORVANE_README_DIST)"
# Every wheel and the sdist are put into the home folder, and the blocks run as written:
# the page names Trixie's wheel (today's Raspberry Pi OS), so for another release the
# wheel's name in its block is replaced by that release's.
STEPS_WHEEL=$(block "$B_WHEEL")
if [ "$SUITE" != trixie ]; then
    named=$(block "$B_WHEEL" | grep -oE 'korvane-[^ ]*\.whl' | head -1)
    STEPS_WHEEL=$(block "$B_WHEEL" | sed "s/$named/$WHEEL/g")
fi
STEPS_GROUPS=$(for ((i = B_GROUPADD; i <= B_USERMOD; i++)); do block "$i"; done)
GROUPS_WANTED=$(block "$B_USERMOD" | grep -oE 'usermod +-aG +[a-z0-9_,-]+' | awk '{print $3}' | tr , ' ')
[ -n "$GROUPS_WANTED" ] || die "README.md: no 'usermod -aG GROUPS' in its block"

# ---- the pristine root: mmdebstrap's, untouched ------------------------------------
if [ -z "$PRINT" ]; then
    need_pkgs qemu-user-static mmdebstrap arch-test
    ROOT=$DIR/root
    want="$SUITE arm64: Debian's default package set + python3 sudo"
    if [ -n "$FRESH" ] || [ "$(cat "$DIR/root.complete" 2>/dev/null)" != "$want" ]; then
        say "mmdebstrap $SUITE arm64 (Debian's default package set + python3, sudo) into $ROOT, 5-15 minutes"
        rm -rf "$ROOT"
        suite_sources "$SUITE" "$DIR/sources"
        aptopt=()
        case $(apt-config dump Acquire::Check-Valid-Until) in
        *'"false"'*) aptopt=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
        esac
        # binfmt_misc of the machine (Debian's entry) for mmdebstrap's own chroot calls
        [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || binfmt_aarch64
        mmdebstrap --arch=arm64 --include=python3,sudo "${aptopt[@]}" "$SUITE" "$ROOT" "$DIR/sources" \
            >"$DIR/mmdebstrap.log" 2>&1 ||
            { tail -20 "$DIR/mmdebstrap.log" >&2; die "mmdebstrap failed (see $DIR/mmdebstrap.log)"; }
        echo "$want" >"$DIR/root.complete"
        say "root ready: $(du -sm "$ROOT" | cut -f1) MB"
    fi
fi

# ---- a run: the overlay, the user namespace, the steps as the user ---------------------
UPPER=$DIR/upper WORK=$DIR/work MNT=$DIR/mnt BFM=$DIR/binfmt
rm -rf "$UPPER" "$WORK"
mkdir -p "$UPPER" "$WORK" "$MNT" "$BFM"
HOMEDIR=/home/$USERNAME
# What the user runs: each step as a login shell's script, commands echoed with the
# seconds since the step began (bash -x), stdin answering yes (apt's question).
mkdir -p "$DIR/steps"
step_script() {  # NAME TEXT: DIR/steps/NAME.sh
    { echo 'PS4='"'"'+ [${SECONDS}s] '"'"
      echo 'set -ex'
      echo 'cd ~'
      printf '%s\n' "$2"; } >"$DIR/steps/$1.sh"
}
# A line that runs one of the examples: there is no Pi here, so it must end at korvane's
# RuntimeError saying so (no board it knows, or no GPIO chip), and nothing else
# A line that runs `korvane doctor`: with no Pi it reports problems (status 1) and says so
no_pi='doctor_here() { local out rc=0; out=$("$@" 2>&1) || rc=$?; printf "%s\n" "$out"
    { [ $rc = 0 ] || [ $rc = 1 ]; } && printf "%s\n" "$out" | grep -qE "^(korvane can do everything here|[0-9]+ problems?.*: korvane cannot do everything here)" ||
    { echo "[readme-steps] expected korvane doctor'"'"'s report, got status $rc"; return 1; }; }
no_pi_here() { local out rc=0; out=$("$@" 2>&1) || rc=$?; printf "%s\n" "$out"
    [ $rc = 1 ] && printf "%s\n" "$out" | grep -qE "^RuntimeError: (board model is not recognised|no GPIO chip labelled)" ||
    { echo "[readme-steps] expected korvane'"'"'s RuntimeError for a machine that is not a Pi, got status $rc"; return 1; }; }'
step_script wheel "$no_pi
$(printf '%s\n' "$STEPS_WHEEL" | sed -E 's|^([^#]*bin/korvane doctor)|doctor_here \1|')"
step_script source "$no_pi
mv ~/venv ~/venv-wheel
$(printf '%s\n' "$STEPS_SOURCE" | sed -E 's|^([^#]*python[0-9.]* examples/)|no_pi_here \1|
    s|^([^#]*bin/korvane doctor)|doctor_here \1|
    s|git clone REPOSITORY-URL |git clone ~/korvane-source.bundle |')"
step_script groups "$STEPS_GROUPS"
# the checks after an install: the module is the venv's, it loads, and with no GPIO
# chip (there is none under qemu-user) opening a pin fails with a RuntimeError
cat >"$DIR/steps/check.py" <<'EOF'
import sys, korvane
print("korvane.__file__ =", korvane.__file__)
assert korvane.__file__.startswith(sys.prefix + "/"), "not the venv's korvane"
assert sys.prefix.endswith("/venv"), sys.prefix
print("korvane.Korvane:", korvane.Korvane)
gpio = korvane.Korvane()
try:
    gpio.add_output_pin(25)
except RuntimeError as e:
    print("add_output_pin(25) with no GPIO chip: RuntimeError:", e)
else:
    sys.exit("add_output_pin(25) succeeded with no GPIO chip")
EOF
cat >"$DIR/steps/groups-check.sh" <<EOF
id $USERNAME
for g in $GROUPS_WANTED; do id -nG $USERNAME | tr ' ' '\n' | grep -qx "\$g" || { echo "$USERNAME is not in group \$g"; exit 1; }; done
EOF
if [ -n "$PRINT" ]; then  # what each step would run, and nothing else
    for name in wheel source groups; do echo "==== $name"; cat "$DIR/steps/$name.sh"; done
    exit 0
fi

# compile_memory: until killed, the resident memory of the compilers running in the root
# (qemu-user processes whose program is cc1plus; sampled twice a second): the peak of one
# and the peak of all at once, in MiB, into DIR/compile-memory.txt
compile_memory() {
    local one=0 all=0 n=0 nmax=0 pid rss sum
    while :; do
        sum=0 n=0
        for pid in $(pgrep -f 'cc1plus' 2>/dev/null); do
            case $(readlink "/proc/$pid/exe" 2>/dev/null) in *qemu*|*binfmt*) ;; *) continue ;; esac
            rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null) || continue
            [ -n "$rss" ] || continue
            sum=$((sum + rss)) n=$((n + 1))
            [ "$rss" -le "$one" ] || one=$rss
        done
        [ "$sum" -le "$all" ] || all=$sum
        [ "$n" -le "$nmax" ] || nmax=$n
        echo "one compiler at most $((one / 1024)) MiB; all at once at most $((all / 1024)) MiB ($nmax at most at once)" >"$DIR/compile-memory.txt"
        sleep 0.5
    done
}
RESULTS=()
run_in_root() {  # NAME USER CMD...: CMD as USER (root or the user) in the root, a login's
    # environment; its output also in DIR/NAME.log, its outcome and time in RESULTS
    local name=$1 user=$2; shift 2
    local t0 rc; t0=$(date +%s)
    local envv=(HOME=/root USER=root LOGNAME=root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
    local setpriv=()
    if [ "$user" != root ]; then
        envv=(HOME="$HOMEDIR" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin)
        setpriv=(setpriv --reuid="$user" --regid="$user" --init-groups)
    fi
    envv+=(SHELL=/bin/bash TERM=dumb LANG=C.UTF-8)
    [ -f "$DIR/steps/pip-cert.pem" ] && envv+=(PIP_CERT=/run/readme-steps/pip-cert.pem)
    set +e
    yes | in_root /usr/bin/env -i "${envv[@]}" "${setpriv[@]}" "$@" 2>&1 | tee "$DIR/$name.log"
    rc=${PIPESTATUS[1]}
    set -e
    RESULTS+=("$(printf '%-12s %-12s %5ss' "$name" "$([ "$rc" = 0 ] && echo ok || echo "FAILED ($rc)")" $(($(date +%s) - t0)))")
    return "$rc"
}
# in_root CMD...: CMD chrooted into the overlay of the pristine root, in a mount namespace
# and a UTS one (host name raspberrypi) of its own (the overlay, /proc, a few of /dev, a tmpfs /tmp and /run, the machine's DNS
# settings) and a user namespace of its own.  That one maps every id to itself, so files
# and setuid programs are what they are; its binfmt_misc instance starts empty and gets
# the machine's qemu-aarch64 entry with the flag C added (a setuid program runs with its
# own credentials, not the interpreter's).
cat >"$DIR/ns-mounts.sh" <<'EOF_MOUNTS'
set -e
ROOT=$1 UPPER=$2 WORK=$3 R=$4 DIR=$5; shift 5
hostname raspberrypi
mount -t overlay overlay -o "lowerdir=$ROOT,upperdir=$UPPER,workdir=$WORK" "$R"
mount -t proc proc "$R/proc"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mount -t tmpfs -o mode=755 tmpfs "$R/run"
mkdir -p "$R/run/readme-steps"
mount --bind "$DIR/steps" "$R/run/readme-steps"
for f in null zero full random urandom tty; do
    [ -e "$R/dev/$f" ] || : >"$R/dev/$f"
    mount --bind "/dev/$f" "$R/dev/$f"
done
mkdir -p "$R/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$R/dev/pts"
[ -e "$R/dev/ptmx" ] || : >"$R/dev/ptmx"
mount --bind "$R/dev/pts/ptmx" "$R/dev/ptmx"
[ -e "$R/etc/resolv.conf" ] || : >"$R/etc/resolv.conf"
mount --bind /etc/resolv.conf "$R/etc/resolv.conf"
# (a background job's stdin is /dev/null unless it is given one: the answers to apt)
unshare --user --mount --propagation private -- bash "$DIR/ns-user.sh" "$R" "$DIR" "$@" <&0 &
child=$!
while [ "$(readlink /proc/$child/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.02; done
echo "0 0 4294967295" >/proc/$child/uid_map
echo "0 0 4294967295" >/proc/$child/gid_map
wait $child
EOF_MOUNTS
cat >"$DIR/ns-user.sh" <<'EOF_USER'
set -e
R=$1 DIR=$2; shift 2
until grep -q . /proc/self/uid_map; do sleep 0.02; done
mount -t binfmt_misc binfmt_misc "$DIR/binfmt" ||
    { echo "[readme-steps] no binfmt_misc of a user namespace's own here (Linux 6.7 or newer has it)" >&2; exit 125; }
sed 's/:\([A-Z]*\)$/:\1C/' /usr/lib/binfmt.d/qemu-aarch64.conf >"$DIR/binfmt/register"
exec chroot "$R" "$@"
EOF_USER
in_root() {
    unshare --mount --uts --propagation private -- bash "$DIR/ns-mounts.sh" "$ROOT" "$UPPER" "$WORK" "$MNT" "$DIR" "$@"
}

# ---- the steps --------------------------------------------------------------------------
rm -f "$DIR/steps/pip-cert.pem"
[ -n "${PIP_CERT:-}" ] && [ -f "$PIP_CERT" ] && cp "$PIP_CERT" "$DIR/steps/pip-cert.pem"
say "$SUITE arm64, user $USERNAME, README.md's steps (logs in $DIR)"
# The host name and the first user as Raspberry Pi OS has them (the user in group sudo,
# sudo without a password); the wheels and the sdist copied into the home folder.
run_in_root user root bash -c "echo raspberrypi >/etc/hostname &&
    printf '127.0.1.1\\traspberrypi\\n' >>/etc/hosts &&
    useradd -m -s /bin/bash -G sudo $USERNAME &&
    echo '$USERNAME ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/010_$USERNAME-nopasswd &&
    chmod 0440 /etc/sudoers.d/010_$USERNAME-nopasswd" >/dev/null || die "useradd failed"
for f in "$DIST"/korvane-*.whl ${SDIST:+"$DIST/$SDIST"}; do [ ! -f "$f" ] || cp "$f" "$UPPER$HOMEDIR/"; done
# the repository to clone: the checkout's HEAD
git -C "$REPO" bundle create "$UPPER$HOMEDIR/korvane-source.bundle" HEAD 2>/dev/null || die "git bundle of $REPO failed"
chown "$(stat -c %u:%g "$UPPER$HOMEDIR")" "$UPPER$HOMEDIR"/korvane-* 2>/dev/null ||:
status=0
step() {  # NAME USER CMD...: run_in_root; a failure ends the run (KORVANE_README_KEEP_GOING=1: the
    # next step still runs)
    run_in_root "$@" && return 0
    status=1
    [ -n "${KORVANE_README_KEEP_GOING:-}" ] || return 1
}
steps() {
    if ! skip wheel; then
        say "the wheel ($WHEEL)"
        step wheel "$USERNAME" bash --login /run/readme-steps/wheel.sh || return 1
        step wheel-check "$USERNAME" "$HOMEDIR/venv/bin/python" /run/readme-steps/check.py || return 1
    fi
    if ! skip source; then
        say "the source (a git clone of $(git -C "$REPO" rev-parse --short HEAD); the compile takes 12-17 minutes or more under emulation)"
        [ -d "$UPPER$HOMEDIR/venv" ] || sed -i '/^mv ~\/venv ~\/venv-wheel$/d' "$DIR/steps/source.sh"
        compile_memory &
        local sampler=$!
        step source "$USERNAME" bash --login /run/readme-steps/source.sh || { kill $sampler; return 1; }
        kill $sampler; wait $sampler 2>/dev/null ||:
        say "compilers' memory: $(cat "$DIR/compile-memory.txt" 2>/dev/null)"
        step source-check "$USERNAME" "$HOMEDIR/venv/bin/python" /run/readme-steps/check.py || return 1
    fi
    if ! skip groups; then
        say "the groups"
        step groups "$USERNAME" bash --login /run/readme-steps/groups.sh || return 1
        step groups-check root bash /run/readme-steps/groups-check.sh || return 1
    fi
}
steps ||:
say "done"
printf '  %s\n' "${RESULTS[@]}"
[ "$status" = 0 ] || echo "[readme-steps] FAILED: see the log above and $DIR/*.log" >&2
exit "$status"
