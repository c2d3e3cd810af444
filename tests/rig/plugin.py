"""pytest plugin of the simulated board; tests/conftest.py loads it.

Tests that use the ``board`` fixture are board tests.  Each is parametrized over the rig
profiles (pi5 and pi4 on x86_64; pi5-aarch64 and pi5-aarch64-trixie: a Pi 5 board on an
aarch64 kernel with the cross-built wheel, in a Debian bookworm root (Python 3.11) and a
trixie root (3.13); ``@pytest.mark.profiles("pi5")`` narrows that to the Pi 5 boards) and
marked ``board``, so ``-m board`` / ``-m "not board"`` select them.

On the host, pytest runs every other test itself.  For the board tests it boots one VM
per profile (tests/rig/run-in-vm.sh; tests/rig/arm64/run-arm64-vm.sh for the aarch64 ones,
whose guest runs its arm64 root's Python and the aarch64 wheel installed for it), in the background while
the host tests run (at most as many VMs at once as the machine has cores), and
runs pytest in there on exactly those tests; the guest writes each test's reports to a
file in the shared checkout and the host reports them as its own (outcome, failure text,
captured output, duration).  A test that hangs in the VM is stopped by a per-test time
limit; a VM that dies takes its running test with it, and the tests after that one get a
fresh VM.

In the VM (KORVANE_RIG_PROFILE set by run-in-vm.sh) the plugin keeps the tests of that
profile, gives them the ``board`` fixture (rig.board.Board, reset after each test) and
records the results when the host asked for them.

Settings (option / environment variable):
  --rig-profiles pi5,pi4,pi5-aarch64,pi5-aarch64-trixie
                             KORVANE_RIG_PROFILES       profiles board tests run on (default all;
                                                        x86_64 only for a sanitizer build)
  --rig-lean pi5-aarch64     KORVANE_RIG_LEAN           profiles that run only the board tests marked
                                                        all_boards (threads, exit, fork, the machine's
                                                        own code), where another board of the same
                                                        architecture runs everything
  --rig-test-timeout 60      KORVANE_RIG_TEST_TIMEOUT   seconds per test in the VM (0: none;
                                                        a test's @pytest.mark.timeout(N) wins)
  --rig-vm-timeout S         KORVANE_RIG_VM_TIMEOUT     seconds per VM (default 300 + 15 per test)
                             KORVANE_RIG_KEEP=1         keep the run folder (logs) after success
                             KORVANE_RIG_PARALLEL=N     VMs running at once, one vCPU each (default:
                                                        the number of cores; 0 or 1: one after the other)
                             KORVANE_RIG_GUEST_NO_PLUGINS  pytest plugins not loaded in the VM
                                                        (default hypothesispytest,benchmark)
"""

import faulthandler
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

# Rig profiles: the board profile, "-aarch64" for the aarch64 VM (the others are x86_64) and,
# after that, the Debian release of its root when it is not bookworm (tests/rig/arm64/common.sh).
PROFILES = ("pi5", "pi4", "pi5-aarch64", "pi5-aarch64-trixie")
ARM64_FLOOR_SUITE = "bookworm"
RIG_DIR = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(RIG_DIR, "run-in-vm.sh")
ARM64_RUNNER = os.path.join(RIG_DIR, "arm64", "run-arm64-vm.sh")
SETUP_HINT = "run tests/rig/setup.sh (as root; about a minute, downloads Debian's kernel)"
ARM64_SETUP_HINT = ("run tests/rig/arm64/setup-cross.sh, setup-root.sh, setup-vm.sh (as root; "
                    "about 15 minutes) and tests/rig/arm64/build-wheel.sh (./run-tests does all that)")
MAX_BOOTS = 3  # per profile: a VM whose test process died is followed by one for the rest
# pytest plugins not loaded in the VM: hypothesis's takes 20 s to import there, and a
# benchmark under emulation measures nothing
GUEST_NO_PLUGINS = "hypothesispytest,benchmark"

__all__ = ["board", "pytest_addoption", "pytest_configure", "pytest_generate_tests", "pytest_collection_finish"]


def _cache_dir():
    return os.environ.get("RIG_CACHE") or os.path.join(RIG_DIR, ".cache")


def _arm64_cache_dir():
    return os.environ.get("ARM64_CACHE") or os.path.join(RIG_DIR, ".cache", "arm64")


def _arm64_suffix(suite):
    """The bookworm root's files keep the names they had before there were several roots."""
    return "" if suite == ARM64_FLOOR_SUITE else "-" + suite


def _arm64_root(suite):
    return os.path.join(_arm64_cache_dir(), "root" + _arm64_suffix(suite))


def _arm64_site(suite):
    """Where build-wheel.sh installed the wheel for that root's Python (as common.sh says)."""
    if os.environ.get("KORVANE_ARM64_SITE") and suite == os.environ.get("KORVANE_ARM64_SUITE", ARM64_FLOOR_SUITE):
        return os.environ["KORVANE_ARM64_SITE"]
    return os.path.join(os.path.dirname(os.path.dirname(RIG_DIR)), "build", "arm64", "site" + _arm64_suffix(suite))


def board_profile(profile):
    """The board a rig profile simulates: "pi5" for "pi5-aarch64" and "pi5-aarch64-trixie"."""
    return profile.split("-")[0]


def is_aarch64(profile):
    return "-aarch64" in profile


def arm64_suite(profile):
    """The Debian release of an aarch64 profile's root: "trixie" for "pi5-aarch64-trixie"."""
    parts = profile.split("-")
    return parts[2] if len(parts) > 2 else ARM64_FLOOR_SUITE


def _guest_profile():
    """In a VM: the rig profile it is (its board profile, its architecture, its root's release)."""
    p = os.environ.get("KORVANE_RIG_PROFILE")
    if p and platform.machine() == "aarch64":
        p += "-aarch64" + _arm64_suffix(os.environ.get("KORVANE_ARM64_SUITE") or ARM64_FLOOR_SUITE)
    return p


def _setting(config, option, env, default):
    value = config.getoption(option, default=None)
    if value is None:
        value = os.environ.get(env) or default
    return value


def _selected_profiles(config):
    # A sanitizer build (its runtime preloaded) exists for x86_64 only; an aarch64 board
    # runs by default when its release's root is among KORVANE_ARM64_ROOTS (./run-tests
    # sets it; bookworm alone when pytest runs without it).
    roots = (os.environ.get("KORVANE_ARM64_ROOTS") or ARM64_FLOOR_SUITE).split()
    default = [p for p in PROFILES
               if not (is_aarch64(p) and (os.environ.get("KORVANE_PRELOAD") or arm64_suite(p) not in roots))]
    text = _setting(config, "rig_profiles", "KORVANE_RIG_PROFILES", ",".join(default))
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in PROFILES]
    if unknown:
        raise pytest.UsageError(f"unknown board profile(s) {unknown}: known are {list(PROFILES)}")
    return [p for p in PROFILES if p in names]


def pytest_collection_finish(session):
    # ./run-tests asks which boards a test selection needs before it prepares them: the
    # profiles of the selected board tests, one a line, into the file this names.
    path = os.environ.get("KORVANE_RIG_PROFILES_OF_SELECTION")
    if path:
        with open(path, "w") as f:
            f.writelines(p + "\n" for p in PROFILES if any(item_profile(i) == p for i in session.items))


def item_profile(item):
    """The board profile a test item runs on, or None for a host test."""
    callspec = getattr(item, "callspec", None)
    if callspec is not None and "board" in getattr(item, "fixturenames", ()):
        return callspec.params.get("board")
    return None


# ---------------------------------------------------------------------- shared hooks
def pytest_addoption(parser):
    group = parser.getgroup("korvane-rig", "simulated board (tests/rig)")
    group.addoption("--rig-profiles", dest="rig_profiles", default=None,
                    help="board profiles to run board tests on, comma-separated (default all: "
                         + ",".join(PROFILES) + ")")
    group.addoption("--rig-lean", dest="rig_lean", default=None,
                    help="board profiles, comma-separated, that run only the tests marked all_boards")
    group.addoption("--rig-test-timeout", dest="rig_test_timeout", default=None, type=float,
                    help="seconds a board test may take in the VM (default 60, 0 for no limit)")
    group.addoption("--rig-vm-timeout", dest="rig_vm_timeout", default=None, type=float,
                    help="seconds a VM may run (default 300 + 15 per test)")


def pytest_configure(config):
    config.addinivalue_line("markers", "board: runs on the simulated board in a VM "
                                       "(set on every test that uses the board fixture)")
    config.addinivalue_line("markers", "profiles(*names): run this board test only on these board profiles")
    config.addinivalue_line("markers", "all_boards: run this board test on lean boards too (--rig-lean): "
                                       "what the interpreter's threads, exit and fork or the machine's "
                                       "own code can change")
    if not config.pluginmanager.hasplugin("timeout"):
        config.addinivalue_line("markers", "timeout(seconds): time limit of this board test in the VM")
    profile = _guest_profile()
    if getattr(config, "workerinput", None) is not None:
        return  # an xdist worker: the controller is in charge
    if profile:
        plugin = GuestRig(config, profile)
    else:
        plugin = HostRig(config)
    config._korvane_rig = plugin
    config.pluginmanager.register(plugin, "korvane-rig")


def pytest_generate_tests(metafunc):
    if "board" not in metafunc.fixturenames:
        return
    selected = _selected_profiles(metafunc.config)
    guest_profile = _guest_profile()
    if guest_profile in PROFILES and guest_profile not in selected:
        selected = [p for p in PROFILES if p in selected or p == guest_profile]
    marker = metafunc.definition.get_closest_marker("profiles")
    if marker is not None:
        boards = {board_profile(p) for p in PROFILES}
        unknown = [p for p in marker.args if p not in PROFILES and p not in boards]
        if unknown or not marker.args:
            raise pytest.UsageError(f"{metafunc.definition.nodeid}: profiles{marker.args}: "
                                    f"name one or more of {sorted(boards | set(PROFILES))}")
        # a board profile names that board on every architecture
        selected = [p for p in selected if p in marker.args or board_profile(p) in marker.args]
    lean = _setting(metafunc.config, "rig_lean", "KORVANE_RIG_LEAN", "")
    if lean and metafunc.definition.get_closest_marker("all_boards") is None:
        lean_profiles = {p.strip() for p in lean.split(",")}
        selected = [p for p in selected if p not in lean_profiles]
    metafunc.parametrize("board", [pytest.param(p, id=p, marks=pytest.mark.board) for p in selected],
                         indirect=True)


@pytest.fixture
def board(request):
    """The simulated board (rig.board.Board) of the VM the test runs in; reset after the test."""
    plugin = getattr(request.config, "_korvane_rig", None)
    if not isinstance(plugin, GuestRig):
        pytest.fail("the board fixture exists only in the VM; on the host the rig plugin runs board "
                    "tests there (is tests/rig/plugin.py loaded by tests/conftest.py?)", pytrace=False)
    b = plugin.get_board()
    wanted = getattr(request, "param", plugin.profile)
    if wanted != plugin.profile:
        pytest.skip(f"board test for {wanted}, this VM is a {plugin.profile}")
    yield b
    b.reset()


# ---------------------------------------------------------------------- guest side
class GuestRig:
    def __init__(self, config, profile):
        self.config = config
        self.profile = profile
        self._board = None
        select = os.environ.get("KORVANE_RIG_SELECT")
        self.select = None
        if select:
            with open(select) as f:
                self.select = {line.rstrip("\n") for line in f if line.strip()}
        self.report_path = os.environ.get("KORVANE_RIG_REPORT")
        self._report = open(self.report_path, "a", buffering=1) if self.report_path else None
        timeout = _setting(config, "rig_test_timeout", "KORVANE_RIG_TEST_TIMEOUT", 60)
        self.timeout = float(timeout)

    def get_board(self):
        if self._board is None:
            from .board import Board
            try:
                self._board = Board()
            except FileNotFoundError as e:
                pytest.fail(f"this VM has no board profile ({e.filename} missing): "
                            "run-in-vm.sh --profile pi5|pi4", pytrace=False)
            self._board.reset()
        return self._board

    def pytest_report_header(self, config):
        return f"korvane rig: in the VM, board profile {self.profile}, " \
               f"{'no time limit' if not self.timeout else f'{self.timeout:g} s per test'}"

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, session, config, items):
        keep, drop = [], []
        for item in items:
            p = item_profile(item)
            if (p is not None and p != self.profile) or (self.select is not None and item.nodeid not in self.select):
                drop.append(item)
            else:
                keep.append(item)
        if drop:
            config.hook.pytest_deselected(items=drop)
            items[:] = keep

    # results for the host, one JSON object per line, written as they happen
    def _emit(self, record):
        if self._report is not None:
            self._report.write(json.dumps(record, default=str) + "\n")
            os.fsync(self._report.fileno())  # to the host now, even through a caching share

    def pytest_collectreport(self, report):
        if report.failed:
            self._emit({"type": "collect-error", "nodeid": report.nodeid, "text": str(report.longrepr)})

    def pytest_runtest_logstart(self, nodeid, location):
        self._emit({"type": "start", "nodeid": nodeid})

    def pytest_runtest_logreport(self, report):
        data = self.config.hook.pytest_report_to_serializable(config=self.config, report=report)
        self._emit({"type": "report", "nodeid": report.nodeid, "data": data})

    def pytest_runtest_logfinish(self, nodeid, location):
        self._emit({"type": "finish", "nodeid": nodeid})

    def pytest_sessionfinish(self, session, exitstatus):
        self._emit({"type": "session-finish", "exitstatus": int(exitstatus)})

    def _time_limit(self, item):
        marker = item.get_closest_marker("timeout")
        if marker is not None and marker.args:
            return float(marker.args[0])
        if self.config.pluginmanager.hasplugin("timeout"):
            for value in (self.config.getoption("timeout", default=None), self.config.getini("timeout")):
                if value not in (None, ""):
                    return float(value)
        return self.timeout

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        """Time limit: SIGALRM fails the test where it hangs (pytest-timeout does that
        instead where it is installed); if that does not bring it back (stuck in C code),
        faulthandler prints all stacks and ends the process 30 s later."""
        timeout = self._time_limit(item)
        if timeout <= 0 or threading.current_thread() is not threading.main_thread():
            return (yield)
        own = not self.config.pluginmanager.hasplugin("timeout")

        def expired(signum, frame):
            pytest.fail(f"Timeout: the test ran longer than {timeout:g} s in the VM", pytrace=True)

        if own:
            previous = signal.signal(signal.SIGALRM, expired)
            signal.setitimer(signal.ITIMER_REAL, timeout)
        faulthandler.dump_traceback_later(timeout + 30, exit=True)
        try:
            return (yield)
        finally:
            faulthandler.cancel_dump_traceback_later()
            if own:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)


# ---------------------------------------------------------------------- host side
class ProfileRun:
    """The board tests of one profile, run in one VM (or more, if one dies)."""

    def __init__(self, rig, profile, items):
        self.rig = rig
        self.profile = profile
        self.nodeids = [item.nodeid for item in items]
        self.files = sorted({str(item.path) for item in items})
        self.reports = {}        # nodeid -> [serialized report]
        self.finished = set()
        self.missing = {}        # nodeid -> why there is no result
        self.collect_errors = {}
        self.cond = threading.Condition()
        self.done = False
        self.stopping = False
        self.proc = None
        self.boots = []          # (tests asked for, wall seconds, runner's timing line)
        self.crashes = []        # why a VM's pytest ended badly outside any test (with its output)

    # -- called from the main thread
    def wait(self, nodeid):
        with self.cond:
            while nodeid not in self.finished and nodeid not in self.missing and not self.done:
                self.cond.wait(0.2)
            reports = self.reports.get(nodeid, [])
            if nodeid in self.finished:
                return reports, None
            return reports, self.missing.get(nodeid, "the VM run ended without a result for this test")

    def stop(self):
        """Stops the VM if one runs (from the main thread)."""
        self.stopping = True
        proc = self.proc
        if proc is not None and proc.poll() is None:
            proc.terminate()  # the runner kills qemu and exits
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()

    # -- the VM thread
    def run(self):
        try:
            remaining = list(self.nodeids)
            for attempt in range(1, MAX_BOOTS + 1):
                if not remaining or self.stopping:
                    break
                again = self._boot(remaining, attempt)
                remaining = [n for n in remaining if n not in self.finished and n not in self.missing]
                if not again:
                    break
            with self.cond:
                for n in remaining:
                    self.missing.setdefault(n, f"not run: {MAX_BOOTS} VMs in a row ended before this test")
        except BaseException as e:  # never leave the main thread waiting
            with self.cond:
                for n in self.nodeids:
                    self.missing.setdefault(n, f"the rig plugin failed: {e!r}")
        finally:
            with self.cond:
                self.done = True
                self.cond.notify_all()

    def _boot(self, nodeids, attempt):
        base = os.path.join(self.rig.run_dir, f"{self.profile}-{attempt}")
        select, report, out_path = base + ".select", base + ".jsonl", base + ".out"
        with open(select, "w") as f:
            f.write("".join(n + "\n" for n in nodeids))
        config = self.rig.config
        # A sanitizer runtime is preloaded into the interpreter alone (KORVANE_PRELOAD);
        # the runner is a shell script, which it must not reach.
        preload = os.environ.get("KORVANE_PRELOAD")
        if is_aarch64(self.profile):  # the arm64 root's Python, the wheel on its PYTHONPATH
            runner, python = [ARM64_RUNNER, "--suite", arm64_suite(self.profile)], ["python3"]
        else:
            runner = [RUNNER]
            python = ["env", f"LD_PRELOAD={preload}", sys.executable] if preload else [sys.executable]
        cmd = [*runner, "--profile", board_profile(self.profile), "--", *python, "-m", "pytest",
               "-p", "no:cacheprovider", "-q", "-rfE", "--continue-on-collection-errors",
               "--rootdir", str(config.rootpath)]
        if config.inipath:
            cmd += ["-c", str(config.inipath)]
        if config.getoption("confcutdir", default=None):
            cmd += ["--confcutdir", str(config.getoption("confcutdir"))]
        if config.pluginmanager.hasplugin("timeout") and not (
                config.getoption("timeout", default=None) or config.getini("timeout")):
            cmd += [f"--timeout={self.rig.test_timeout:g}"]  # pytest-timeout keeps the limit
        importmode = config.getoption("importmode", default="prepend")
        if importmode != "prepend":
            cmd += [f"--import-mode={importmode}"]
        for name in filter(None, os.environ.get("KORVANE_RIG_GUEST_NO_PLUGINS", GUEST_NO_PLUGINS).split(",")):
            cmd += ["-p", f"no:{name.strip()}"]
        cmd += self.files
        if shutil.which("setpriv"):  # the runner gets SIGTERM if pytest dies, and stops qemu
            cmd = ["setpriv", "--pdeathsig", "TERM", "--"] + cmd
        env = dict(os.environ)
        env.update(KORVANE_RIG_SELECT=select, KORVANE_RIG_REPORT=report,
                   KORVANE_RIG_PROFILES=",".join(self.rig.profiles),
                   KORVANE_RIG_TEST_TIMEOUT=f"{self.rig.test_timeout:g}",
                   VM_TIMEOUT=str(int(self.rig.vm_timeout(len(nodeids)))),
                   VM_CONSOLE_LOG=base + ".console.log", VM_VERBOSE="1",
                   VM_SHARE=":".join(filter(None, [self.rig.run_dir, os.environ.get("VM_SHARE")])))
        env.pop("KORVANE_RIG_PROFILE", None)
        env.pop("LD_PRELOAD", None)
        open(report, "w").close()
        started = time.monotonic()
        with open(out_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env=env, cwd=str(config.invocation_params.dir), start_new_session=True)
            if self.stopping:  # stop() came while this VM was being started
                self.proc.terminate()
            offset, active, session_done, finished_before = 0, None, False, set(self.finished)
            while True:
                rc = self.proc.poll()
                offset, active, session_done = self._read_records(report, offset, active, session_done)
                if rc is not None:
                    break
                time.sleep(0.1)
        wall = time.monotonic() - started
        timing = ""
        text = _read_tail(out_path, 200_000)
        m = re.search(r"\[rig\] profile=[^\n]*", text)
        if m:
            timing = m.group(0)
        self.boots.append((len(nodeids), wall, timing))
        finished_here = self.finished - finished_before
        progressed = bool(finished_here)
        tail = _tail_lines(text, 60)
        with self.cond:
            if not self.stopping:
                crash = self._crash_outside_tests(rc, active, session_done, finished_here)
                if crash:
                    self.crashes.append(f"{crash} (runner exit status {rc}); end of its output ({out_path}):\n{tail}")
            if active is not None and active not in self.finished:
                self.missing[active] = (
                    f"the test process in the VM ended during this test (runner exit status {rc}); "
                    f"end of its output ({out_path}):\n{tail}")
                progressed = True
            if not self.stopping and (session_done or not progressed):
                # nothing more will come of another boot for the rest
                for n in nodeids:
                    if n not in self.finished and n not in self.missing:
                        err = next((t for k, t in self.collect_errors.items() if n.startswith(k)), None)
                        if err:
                            self.missing[n] = f"collecting this test in the VM failed:\n{err}"
                        elif session_done:
                            self.missing[n] = (f"pytest in the VM did not run this test (runner exit status {rc}); "
                                               f"end of its output ({out_path}):\n{tail}")
                        else:
                            self.missing[n] = (f"the VM for {self.profile} failed before running this test "
                                               f"(runner exit status {rc}); end of its output ({out_path}):\n{tail}")
            self.cond.notify_all()
        # another VM for the rest when this one got somewhere but its pytest did not finish
        return progressed and not session_done

    def _crash_outside_tests(self, rc, active, session_done, finished_here):
        """Why the VM's pytest ended badly while no test was running, or None.

        Such an end belongs to no test: a sanitizer's report at exit, or a process killed
        between two tests. It must still fail the session."""
        if rc == 0 or not finished_here:
            return None  # a clean end, or a VM that ran nothing (its tests say why)
        if not session_done:
            if active is None:
                last = max(finished_here, key=self.nodeids.index)
                return f"the test process in the VM ended between tests, after {last}"
            return None  # the test that was running failed with the reason
        failed = any(d.get("outcome") == "failed" for n in finished_here for d in self.reports.get(n, []))
        if rc == 1 and failed:
            return None  # pytest's status for failed tests
        return "pytest in the VM ended with a failure after its last test"

    def _read_records(self, path, offset, active, session_done):
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except FileNotFoundError:
            return offset, active, session_done
        end = chunk.rfind(b"\n") + 1
        if not end:
            return offset, active, session_done
        with self.cond:
            for line in chunk[:end].splitlines():
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                kind, nodeid = rec.get("type"), rec.get("nodeid")
                if kind == "start":
                    active = nodeid
                elif kind == "report":
                    self.reports.setdefault(nodeid, []).append(rec["data"])
                elif kind == "finish":
                    self.finished.add(nodeid)
                    active = None
                elif kind == "collect-error":
                    self.collect_errors[nodeid] = rec.get("text", "")
                elif kind == "session-finish":
                    session_done = True
            self.cond.notify_all()
        return offset + end, active, session_done


def _read_tail(path, size):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def _tail_lines(text, n):
    return "\n".join(text.splitlines()[-n:])


class HostRig:
    def __init__(self, config):
        self.config = config
        self.profiles = _selected_profiles(config)
        self.test_timeout = float(_setting(config, "rig_test_timeout", "KORVANE_RIG_TEST_TIMEOUT", 60))
        vm_timeout = _setting(config, "rig_vm_timeout", "KORVANE_RIG_VM_TIMEOUT", None)
        self._vm_timeout = float(vm_timeout) if vm_timeout else None
        self.runs = {}
        self.run_dir = None
        self.problem = None      # no board test can run
        self.problems = {}       # profile -> why its board tests cannot run
        self._threads = []
        parallel = os.environ.get("KORVANE_RIG_PARALLEL", "")
        self.max_vms = max(1, int(parallel) if parallel.isdigit() else (os.cpu_count() or 1))

    def vm_timeout(self, ntests):
        return self._vm_timeout or 300 + 15 * ntests

    def _check_ready(self):
        if os.environ.get("KORVANE_RIG_VM"):
            return "this is a VM without a board profile (run-in-vm.sh --profile none): board tests cannot run here"
        return None

    def _check_profile_ready(self, profile):
        if is_aarch64(profile):
            arm64 = _arm64_cache_dir()
            suite = arm64_suite(profile)
            if not (os.path.exists(os.path.join(arm64, "vm", "kernel.version"))
                    and os.path.exists(os.path.join(_arm64_root(suite), ".complete"))):
                return f"the aarch64 board ({suite} root) is not set up: {ARM64_SETUP_HINT}"
            site = _arm64_site(suite)
            names = os.listdir(site) if os.path.isdir(site) else []
            if not any(n.startswith("korvane.") and n.endswith(".so") for n in names):
                return f"no aarch64 module installed in {site}: run tests/rig/arm64/build-wheel.sh"
        elif not os.path.exists(os.path.join(_cache_dir(), "kernel.version")):
            return f"the simulated board is not set up: {SETUP_HINT}"
        return None

    def pytest_report_header(self, config):
        ready = self._check_ready() or "; ".join(
            f"{p}: {why}" for p in self.profiles for why in [self._check_profile_ready(p)] if why)
        return (f"korvane rig: board profiles {', '.join(self.profiles) or 'none'}; "
                f"{'VM ready' if not ready else ready}")

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, session, config, items):
        # Board tests go last, grouped by profile, so that their results come in the order
        # the VMs produce them while the host tests run first.
        host = [i for i in items if item_profile(i) is None]
        board = [i for p in PROFILES for i in items if item_profile(i) == p]
        items[:] = host + board

    @pytest.hookimpl(wrapper=True)
    def pytest_runtestloop(self, session):
        if not session.config.option.collectonly:
            self._start(session.items)
        try:
            result = yield
        except BaseException:  # interrupted: stop the VMs now
            self._stop_all()
            raise
        if session.shouldfail or session.shouldstop:
            self._stop_all()
        else:  # the VMs are powering off after their last test: let them
            deadline = time.monotonic() + 60
            for t in self._threads:
                t.join(max(0.0, deadline - time.monotonic()))
            self._stop_all()
        # A VM whose pytest ended badly outside any test fails the session too.
        session.testsfailed += sum(len(run.crashes) for run in self.runs.values())
        return result

    def _stop_all(self):
        for run in self.runs.values():
            run.stop()
        for t in self._threads:
            t.join(60)

    def _start(self, items):
        by_profile = {}
        for item in items:
            p = item_profile(item)
            if p is not None:
                by_profile.setdefault(p, []).append(item)
        if not by_profile:
            return
        self.problem = self._check_ready()
        if self.problem:
            return
        for p in list(by_profile):
            why = self._check_profile_ready(p)
            if why:
                self.problems[p] = why
                del by_profile[p]
        if not by_profile:
            return
        base = os.path.join(_cache_dir(), "runs")
        os.makedirs(base, exist_ok=True)
        for old in sorted(os.listdir(base))[:-9]:  # keep the logs of the last few sessions
            shutil.rmtree(os.path.join(base, old), ignore_errors=True)
        self.run_dir = tempfile.mkdtemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), dir=base)
        for p in PROFILES:
            if p in by_profile:
                self.runs[p] = ProfileRun(self, p, by_profile[p])
        # Each VM has one vCPU: more VMs than cores at once only slow each other down.
        slots = threading.BoundedSemaphore(self.max_vms)

        def run_one(run):
            with slots:
                if not run.stopping:
                    run.run()
                    return
            with run.cond:
                run.done = True
                run.cond.notify_all()
        self._threads = [threading.Thread(target=run_one, args=(run,), name=f"korvane-rig-{run.profile}",
                                          daemon=True) for run in self.runs.values()]
        for t in self._threads:
            t.start()

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        profile = item_profile(item)
        if profile is None:
            return None
        ihook = item.ihook
        ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        run = self.runs.get(profile)
        if run is None:
            reports, why = [], self.problem or self.problems.get(profile) or "no VM was started for this test"
        else:
            reports, why = run.wait(item.nodeid)
        reports = [self._report_from(data, item) for data in reports]
        if why is not None:  # the test did not finish in the VM: what came, then the failure
            reports += self._failure_reports(item, why, {r.when for r in reports})
        for rep in reports:
            ihook.pytest_runtest_logreport(report=rep)
        ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    # pytest-timeout (where installed) must not time the host's wait for a board test's
    # result: the test has its time limit in the VM
    @pytest.hookimpl(optionalhook=True, tryfirst=True)
    def pytest_timeout_set_timer(self, item, settings):
        return True if item_profile(item) is not None else None

    @pytest.hookimpl(optionalhook=True, tryfirst=True)
    def pytest_timeout_cancel_timer(self, item):
        return True if item_profile(item) is not None else None

    def _report_from(self, data, item):
        rep = self.config.hook.pytest_report_from_serializable(config=self.config, data=data)
        rep.location = tuple(rep.location) if rep.location else item.location
        if rep.skipped and isinstance(rep.longrepr, list):
            rep.longrepr = tuple(rep.longrepr)
        return rep

    @staticmethod
    def _failure_reports(item, why, seen):
        """Reports that complete the phases ``seen`` so far with a failure carrying ``why``."""
        from _pytest.reports import TestReport
        keywords = {k: 1 for k in item.keywords}

        def report(outcome, longrepr, when):
            return TestReport(item.nodeid, item.location, keywords, outcome, longrepr, when)
        text = f"[korvane rig] {why}"
        if "call" in seen:  # the test body ended; its teardown did not
            return [report("failed", text, "teardown")]
        out = [] if "setup" in seen else [report("passed", None, "setup")]
        return out + [report("failed", text, "call"), report("passed", None, "teardown")]

    def pytest_terminal_summary(self, terminalreporter, exitstatus):
        if not self.runs and not self.problem and not self.problems:
            return
        tr = terminalreporter
        tr.section("korvane rig", sep="-")
        if self.problem:
            tr.write_line(f"board tests not run: {self.problem}")
        for p, why in self.problems.items():
            tr.write_line(f"{p}: board tests not run: {why}")
        ok = True
        for p, run in self.runs.items():
            wall = sum(b[1] for b in run.boots)
            ready = [float(m.group(1)) for b in run.boots for m in [re.search(r"board=([\d.]+)", b[2])] if m]
            detail = f"; board ready {ready[0]:.1f} s after boot" if ready else ""
            tr.write_line(f"{p}: {len(run.nodeids)} tests in {len(run.boots)} VM "
                          f"boot{'s' if len(run.boots) != 1 else ''}, {wall:.1f} s{detail}")
            ok = ok and not run.missing and len(run.boots) == 1 and not run.crashes
            for crash in run.crashes:
                tr.write_line(f"{p}: FAILED outside any test: {crash}", red=True)
        keep = os.environ.get("KORVANE_RIG_KEEP") == "1" or not ok or exitstatus != 0
        if self.run_dir and keep:
            tr.write_line(f"VM logs: {self.run_dir}")
        elif self.run_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)
