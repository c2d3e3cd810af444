"""The `korvane` command (korvane_cli): doctor, pins, i2c scan, watch.

On the simulated board each doctor problem is made on purpose and the doctor must name
it, give its fix and exit 1; on the board as it is, it exits 0."""
import contextlib
import glob
import grp
import json
import os
import platform
import pwd
import re
import signal
import shutil
import subprocess
import sys
import time

import pytest

from rig import gpio_uapi

MAKER = "maker"  # the non-root user of the tests that need one


def cli(*args, user=None, timeout=60):
    cmd = [sys.executable, "-m", "korvane_cli", *args]
    if user:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}", "--init-groups", "--", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd="/")


def doctor_json(user=None):
    r = cli("doctor", "--json", user=user)
    assert r.stderr == "", r.stderr
    report = json.loads(r.stdout)
    assert report["exit"] == r.returncode
    return r.returncode, report


def problems(report):
    return [c for c in report["checks"] if c["status"] == "problem"]


def spi_checks(report):
    return [c for c in report["checks"] if c["section"] == "spi"]


CHIP_SELECTS = ('GPIO 8 and 7 are SPI0\'s chip selects (consumer "spi0 CS0", "spi0 CS1"), held by the '
                "kernel's SPI driver while SPI is on (dtparam=spi=on)")
KEEP_CS = "to use them as GPIO: comment out 'dtparam=spi=on' in /boot/firmware/config.txt and reboot"


def _write(path, text):
    with open(path, "w") as f:
        f.write(str(text))


# ---------------------------------------------------------------------------- host
@pytest.mark.parametrize("command", [[], ["doctor"], ["pins"], ["i2c"], ["i2c", "scan"], ["watch"]])
def test_every_command_has_help_with_an_example(command):
    r = cli(*command, "--help")
    assert r.returncode == 0, r.stderr
    assert "example" in r.stdout and "korvane " + " ".join(command) in r.stdout, r.stdout


def test_off_a_pi_the_commands_point_at_the_simulated_board():
    r = cli("pins")
    assert r.returncode == 1 and r.stderr.startswith("korvane pins: this is not a Raspberry Pi korvane knows"), r.stderr
    assert "./run-demo -- korvane pins" in r.stderr
    _code, report = doctor_json()
    (board,) = [c for c in problems(report) if c["text"].startswith("board: not a Raspberry Pi")]
    assert "./run-demo PROGRAM" in board["fix"], board


def test_the_console_script_runs_main():
    from importlib.metadata import entry_points

    import korvane_cli
    (script,) = [e for e in entry_points(group="console_scripts") if e.name == "korvane"]
    assert script.value == "korvane_cli:main" and script.load() is korvane_cli.main


# ---------------------------------------------------------------------------- doctor
def test_doctor_on_the_board_as_it_is(board):
    code, report = doctor_json()
    assert code == 0 and problems(report) == [] and report["warnings"] == 0, report
    texts = "\n".join(c["text"] for c in report["checks"])
    assert board.model in texts and board.revision in texts
    assert f"\"{board.chip_label}\", {board.num_lines} lines" in texts
    assert f"{board.pwm_chip_path} on {board.pwm_device}" in texts
    # SPI on: its files, root may open them, the chip selects are the SPI driver's
    assert [(c["status"], c["text"], c["fix"]) for c in spi_checks(report)] == [
        ("ok", "SPI device files: " + ", ".join(board.spi_paths), None),
        ("ok", f"SPI: this user can open {board.spi_paths[0]}", None),
        ("ok", CHIP_SELECTS, KEEP_CS)]
    assert "no header pin (GPIO 0-27) is held by anything but SPI" in texts
    r = cli("doctor")
    assert r.returncode == 0 and r.stdout.rstrip().splitlines()[-1] == "korvane can do everything here", r.stdout
    assert f"  ok       {CHIP_SELECTS}\n           note: {KEEP_CS}\n" in r.stdout


def test_doctor_with_spi_off(board):
    with board.spi_off():
        code, report = doctor_json()
    assert code == 0 and problems(report) == [] and report["warnings"] == 0, report
    (off,) = spi_checks(report)
    assert off["status"] == "ok" and off["text"].startswith("SPI is off (no /dev/spidev* device)"), off
    assert "add 'dtparam=spi=on' to /boot/firmware/config.txt" in off["fix"]
    assert any(c["text"] == "no header pin (GPIO 0-27) is held" for c in report["checks"])
    # nor does `korvane pins` name SPI pins then (GPIO 7-11 GPIOs in the registers)
    if board.profile == "pi5":
        for n in range(7, 12):
            board.gpiomem_word(n * 8 + 4, 5)
    else:
        board.gpiomem_word(0x00, 0)
        board.gpiomem_word(0x04, 0)
    with board.spi_off():
        r = cli("pins", "--json")
    assert r.returncode == 0, r.stderr
    rows = json.loads(r.stdout)["pins"]
    assert [(row["spi"], row["used"]) for row in rows[7:12]] == [(None, False)] * 5, rows[7:12]


@contextlib.contextmanager
def _no_i2c_bus_1(board):
    release = platform.release()
    ko = [p for cache in (".cache", ".cache/arm64/vm")
          for p in glob.glob(os.path.join(board.rig_dir, cache, "k", release, "build", "i2c-sim", "i2c-sim.ko"))]
    assert ko, "the i2c-sim module file of this kernel is not in the rig's cache"
    # the arm64 roots have no kmod: busybox's then
    modtool = (lambda name: [name] if shutil.which(name) else ["busybox", name])
    subprocess.run([*modtool("rmmod"), "i2c_sim"], check=True)
    try:
        yield {}
    finally:
        subprocess.run([*modtool("insmod"), ko[0], f"bus={board.i2c_bus}", "addrs=" + ",".join(map(hex, board.i2c_addrs)),
                        f"sensor={board.i2c_sensor_addr:#x}"], check=True)
        for _ in range(100):
            if os.path.exists(board.i2c_path):
                break
            time.sleep(0.05)
        os.chmod(board.i2c_path, 0o666)


@contextlib.contextmanager
def _no_pwm_chip(board):
    driver = "/sys/bus/platform/drivers/pwm-sim"
    _write(f"{driver}/unbind", board.pwm_device)
    try:
        yield {}
    finally:
        _write(f"{driver}/bind", board.pwm_device)


@contextlib.contextmanager
def _channel_running(board):
    ch = 2 if board.profile == "pi5" else 0
    _write(f"{board.pwm_chip_path}/export", ch)
    d = f"{board.pwm_chip_path}/pwm{ch}"
    _write(f"{d}/period", 1000000)
    _write(f"{d}/duty_cycle", 500000)
    _write(f"{d}/enable", 1)
    try:
        yield {"ch": ch, "d": d}
    finally:
        _write(f"{d}/enable", 0)
        _write(f"{board.pwm_chip_path}/unexport", ch)


@contextlib.contextmanager
def _memfd_noexec_2(board):
    _write("/proc/sys/vm/memfd_noexec", 2)
    try:
        yield {}
    finally:
        _write("/proc/sys/vm/memfd_noexec", 0)


HOLDER = """
import korvane, sys
korvane.Korvane().add_input_pin(22)
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def _no_i2c_dev_file(board):
    """Bus 1's adapter without its /dev file, as when i2c-dev is not loaded."""
    st = os.stat(board.i2c_path)
    os.remove(board.i2c_path)
    try:
        yield {}
    finally:
        os.mknod(board.i2c_path, st.st_mode, st.st_rdev)
        os.chmod(board.i2c_path, st.st_mode & 0o7777)


@contextlib.contextmanager
def _pin_held(board):
    p = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "held\n"
        yield {"pid": p.pid}
    finally:
        p.stdin.close()
        p.wait(timeout=30)


@pytest.mark.parametrize("make, text, fix", [
    (_no_i2c_bus_1, "I2C bus 1 (GPIO 2/3) is not enabled", "add 'dtparam=i2c_arm=on' to /boot/firmware/config.txt"),
    (_no_i2c_dev_file, "I2C bus 1 is there but has no device file: the i2c-dev module is not loaded",
     "sudo modprobe i2c-dev && echo i2c-dev | sudo tee -a /etc/modules"),
    (_no_pwm_chip, "hardware PWM: no PWM chip on {board.pwm_device}", "add 'dtoverlay=pwm-2chan' to "),
    (_channel_running, "PWM channel {ch} of {board.pwm_chip_path} (GPIO 18) is exported and running",
     "echo 0 | sudo tee {d}/enable && echo {ch} | sudo tee {board.pwm_chip_path}/unexport"),
    (_memfd_noexec_2, "the pin tool cannot run from memory", "sudo sysctl -w vm.memfd_noexec=0"),
    (_pin_held, "GPIO 22 is held by process {pid} (", "kill {pid}"),
], ids=["no-i2c-bus-1", "no-i2c-dev-file", "no-pwm-chip", "pwm-channel-running", "memfd-noexec-2", "pin-held"])
def test_doctor_names_each_problem_and_its_fix(board, make, text, fix):
    with make(board) as facts:
        code, report = doctor_json()
    (problem,) = problems(report)
    assert code == 1
    assert problem["text"].startswith(text.format(board=board, **facts)), problem
    assert fix.format(board=board, **facts) in problem["fix"], problem


@pytest.fixture
def maker(board):
    """A user who is not root, and groups gpio, i2c and spi (not its own yet); the devices
    are given back as the board has them."""
    if not shutil.which("groupadd"):  # the arm64 roots are Debian's minbase: no passwd package
        pytest.skip("no user tools (groupadd, useradd: Debian's passwd) on this board's root")
    for group in ("gpio", "i2c", "spi"):
        subprocess.run(["groupadd", "-f", group], check=True)
    if subprocess.run(["id", MAKER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-N", "-g", "users", MAKER], check=True)
    for group in ("gpio", "i2c", "spi"):
        subprocess.run(["gpasswd", "-M", "", group], check=True)
    saved = {p: os.stat(p) for p in ("/root", board.chip_path, board.i2c_path, board.gpiomem_path,
                                      f"{board.pwm_chip_path}/export")}
    os.chmod("/root", 0o711)  # the interpreter of the .venv lives there
    try:
        yield MAKER
    finally:
        for p, st in saved.items():
            os.chown(p, st.st_uid, st.st_gid)
            os.chmod(p, st.st_mode & 0o7777)


def test_doctor_as_a_user_outside_gpio_i2c_and_spi(board, maker):
    # as a Pi's udev rules leave them: the GPIO chip and memory for group gpio, the SPI
    # devices for group spi (as the board has them); the I2C bus without a rule (root's
    # alone), as plain Debian has it
    gpio_gid = grp.getgrnam("gpio").gr_gid
    for path in (board.chip_path, board.gpiomem_path):
        os.chown(path, 0, gpio_gid)
        os.chmod(path, 0o660)
    os.chmod(board.i2c_path, 0o600)
    code, report = doctor_json(user=maker)
    assert code == 1
    found = {(c["section"], c["text"].split(":")[0]): c for c in problems(report)}
    export = f"this user ({maker}) cannot export PWM channels ({board.pwm_chip_path}/export"
    assert set(found) == {("gpio", "GPIO"), ("i2c", "I2C"), ("spi", "SPI"), ("pwm", export),
                          ("pin tool", "GPIO memory")}, list(found)
    gpio_problem = found[("gpio", "GPIO")]
    assert f"cannot open {board.chip_path} (mode 0660, owner root, group gpio; not in group 'gpio')" \
        in gpio_problem["text"], gpio_problem
    assert gpio_problem["fix"] == "sudo usermod -aG gpio $USER, then log in again"
    i2c_fix = found[("i2c", "I2C")]["fix"]
    assert "/etc/udev/rules.d/99-gpio-i2c.rules" in i2c_fix and i2c_fix.endswith("sudo usermod -aG i2c $USER, then log in again")
    spi_problem = found[("spi", "SPI")]
    assert f"cannot open {board.spi_paths[0]} (mode 0660, owner root, group spi; not in group 'spi')" \
        in spi_problem["text"], spi_problem
    assert spi_problem["fix"] == "sudo usermod -aG spi $USER, then log in again"

    # the fixes: the rules' groups on the I2C bus and the PWM export, the user in both groups
    os.chown(board.i2c_path, 0, grp.getgrnam("i2c").gr_gid)
    os.chmod(board.i2c_path, 0o660)
    os.chown(f"{board.pwm_chip_path}/export", 0, gpio_gid)
    os.chmod(f"{board.pwm_chip_path}/export", 0o220)
    subprocess.run(["usermod", "-aG", "gpio,i2c,spi", maker], check=True)
    code, report = doctor_json(user=maker)
    # a user cannot see the kernel's holders, yet knows the SPI chip selects by name
    assert code == 0 and problems(report) == [] and report["warnings"] == 0, report
    assert [(c["status"], c["text"]) for c in spi_checks(report)][1:] == [
        ("ok", f"SPI: this user can open {board.spi_paths[0]}"), ("ok", CHIP_SELECTS)]
    pins = {row["gpio"]: row for row in json.loads(cli("pins", "--json", user=maker).stdout)["pins"]}
    assert [(pins[n]["spi"], pins[n]["holder"]) for n in (8, 7)] == [("SPI0 CE0", "kernel"), ("SPI0 CE1", "kernel")]


# ---------------------------------------------------------------------------- i2c scan
def _grid(text):
    """{address: cell} of an i2cdetect-style grid."""
    lines = text.splitlines()
    assert lines[0].split() == [f"{c:x}" for c in range(16)]
    cells = {}
    for row in lines[1:]:
        base = int(row[:2], 16)
        body = row[4:]
        for i in range(16):
            cell = body[i * 3:i * 3 + 2]
            if cell.strip():
                cells[base + i] = cell
    return cells


def test_i2c_scan_finds_exactly_the_devices_and_writes_nothing(board):
    sensor = board.sensor_regs()
    with board.i2c_trace() as transfers:
        r = cli("i2c", "scan")
    assert r.returncode == 0, r.stderr
    cells = _grid(r.stdout)
    assert sorted(cells) == list(range(0x08, 0x78))
    assert {a for a, c in cells.items() if c != "--"} == set(board.i2c_addrs)
    assert all(cells[a] == f"{a:02x}" for a in board.i2c_addrs)
    # every probe: a quick write without data, or a one-byte read where EEPROMs sit
    msgs = [m for t in transfers for m in t.msgs]
    assert sorted({m.addr for m in msgs}) == list(range(0x08, 0x78))
    for m in msgs:
        eeprom = 0x30 <= m.addr <= 0x37 or 0x50 <= m.addr <= 0x5F
        assert (m.read and m.length == 1) if eeprom else (not m.read and m.length == 0), m
    assert all(board.i2c_regs(a) == bytes(256) for a in board.i2c_files)
    assert board.sensor_regs() == sensor


def test_i2c_scan_shows_a_driver_held_address_and_the_other_bus(board):
    new = f"/sys/bus/i2c/devices/i2c-{board.i2c_bus}"
    _write(f"{new}/new_device", "dummy 0x21")
    try:
        scan = cli("i2c", "scan")
    finally:
        _write(f"{new}/delete_device", "0x21")
    assert scan.returncode == 0, (scan.returncode, scan.stdout, scan.stderr)
    cells = _grid(scan.stdout)
    assert cells[0x21] == "UU" and {a for a, c in cells.items() if c not in ("--", "UU")} == set(board.i2c_addrs)
    stub = cli("i2c", "scan", str(board.i2c_stub_bus))
    assert stub.returncode == 0, stub.stderr
    assert {a for a, c in _grid(stub.stdout).items() if c != "--"} == {board.i2c_stub_addr}


# ---------------------------------------------------------------------------- pins
def _snapshot(board):
    with open(board.gpiomem_path, "rb") as f:
        mem = f.read()
    lines = [(i.flags, i.consumer) for i in (board.line_info(n) for n in range(board.num_lines))]
    return mem, lines, [board.pulled(n) for n in range(28)]


def test_pins_agrees_with_the_kernel_and_changes_nothing(board):
    # the registers as after a Pi's boot: every header pin a GPIO; GPIO 14 a UART pin,
    # GPIO 9 SPI0's MISO (10 and 11 left as GPIOs: SPI0's device files tell them)
    if board.profile == "pi5":
        for n in range(28):
            board.gpiomem_word(n * 8 + 4, 5)
        board.gpiomem_word(14 * 8 + 4, 4)
        board.gpiomem_word(9 * 8 + 4, 0)
        uart = "a4"
    else:
        board.gpiomem_word(0x00, 4 << 27)
        board.gpiomem_word(0x04, 4 << 12)
        uart = "a0"
    board.pull(0, 1)
    board.pull(1, 0)
    board.request([5], gpio_uapi.INPUT | gpio_uapi.BIAS_PULL_UP, consumer="rig-in")
    board.request([6], gpio_uapi.OUTPUT, output=1, consumer="rig-out")
    before = _snapshot(board)
    r = cli("pins", "--json")
    assert r.returncode == 0, r.stderr
    assert _snapshot(board) == before
    rows = {row["gpio"]: row for row in json.loads(r.stdout)["pins"]}
    assert sorted(rows) == list(range(28))
    for n, row in rows.items():
        info = board.line_info(n)
        assert row["used"] == info.used and row["consumer"] == (info.consumer if info.used else ""), (n, row)
        for flag, bias in ((gpio_uapi.BIAS_PULL_UP, "pull-up"), (gpio_uapi.BIAS_PULL_DOWN, "pull-down"),
                           (gpio_uapi.BIAS_DISABLED, "none")):
            if info.flags & flag:
                assert row["bias"] == bias, (n, row, info)
        direction = "output" if info.flags & gpio_uapi.OUTPUT else "input"
        assert row["function"] == {14: uart, 9: "a0"}.get(n, direction), (n, row, info)
    me = f"{os.getpid()} "
    assert rows[5]["holder"].startswith(me) and rows[6]["holder"].startswith(me)
    # an output the kernel shows, free inputs as pulled, nothing from a peripheral's pin
    assert [rows[n]["level"] for n in (6, 0, 1, 14, 9, 10, 11)] == [1, 1, 0] + [None] * 4
    spi = {8: "SPI0 CE0", 7: "SPI0 CE1", 9: "SPI0 MISO", 10: "SPI0 MOSI", 11: "SPI0 SCLK"}
    assert {n: row["spi"] for n, row in rows.items() if row["spi"]} == spi
    assert [(rows[n]["consumer"], rows[n]["holder"]) for n in (8, 7)] == \
        [("spi0 CS0", "kernel"), ("spi0 CS1", "kernel")]
    assert rows[17]["pin"] == 11 and rows[26]["pin"] == 37

    table = cli("pins").stdout.splitlines()
    assert table[0].split() == ["GPIO", "PIN", "FUNCTION", "LEVEL", "BIAS", "CONSUMER", "HOLDER"]
    assert table[1 + 6].split()[:6] == ["6", "31", "output", "1", rows[6]["bias"], "rig-out"]
    assert [table[1 + n].split()[:5] for n in (8, 9, 10)] == [
        ["8", "24", "output", "SPI0", "CE0"], ["9", "21", "a0", "SPI0", "MISO"], ["10", "19", "SPI0", "MOSI", "-"]]
    assert "(SPI0 MISO/MOSI/SCLK on GPIO 9-11 from SPI0's device files (/dev/spidev0.*): the GPIO registers " \
        "do not show alt0 there)" in table
    everything = json.loads(cli("pins", "--all", "--json").stdout)["pins"]
    assert [row["gpio"] for row in everything] == list(range(board.num_lines))


# ---------------------------------------------------------------------------- watch
EDGE = re.compile(r"^\s*(\d+\.\d{9})  GPIO (\d+)\s+(rising|falling)\s+(first|\+\d+\.\d{6} s)$")


def test_watch_prints_each_press_with_its_kernel_time_and_ends_on_sigint(board):
    p = subprocess.Popen([sys.executable, "-m", "korvane_cli", "watch", "17", "--pull", "up", "--debounce", "1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().startswith("watching GPIO 17 (pull up, debounce 1 ms); levels now: GPIO 17=1")
        assert board.line_info(17).consumer == "korvane watch"
        t0 = time.monotonic()
        for _ in range(3):  # three presses
            board.pull(17, 0)
            time.sleep(0.05)
            board.pull(17, 1)
            time.sleep(0.05)
        t1 = time.monotonic()
        seen = [EDGE.match(p.stdout.readline()) for _ in range(6)]
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert all(seen), seen
    assert [m.group(3) for m in seen] == ["falling", "rising"] * 3
    times = [float(m.group(1)) for m in seen]
    assert t0 <= times[0] and times == sorted(times) and times[-1] <= t1
    assert seen[0].group(4) == "first"
    for prev, m in zip(times, seen[1:]):  # the time since the pin's last edge
        assert abs(float(m.group(4)[1:-2]) - (float(m.group(1)) - prev)) < 2e-6
    assert p.returncode == 0 and err == ""
    assert out == "6 edges (GPIO 17: 6)\n"
    assert not board.line_info(17).used


@pytest.mark.parametrize("args, message", [
    (["watch", "22"], "korvane watch: GPIO 22 is held by process {pid} ("),
    (["watch", "99"], "korvane watch: GPIO 99 does not exist here (GPIO 0 to {last})"),
    (["i2c", "scan", "9"], "korvane i2c: /dev/i2c-9 does not exist: I2C bus 9 is not enabled\n"),
    (["i2c", "scan", "3"], "korvane i2c: /dev/i2c-3 does not exist: I2C bus 3 is not enabled (enable it with "
                           "'dtoverlay=i2c3' in /boot/firmware/config.txt and reboot)\n"),
])
def test_errors_are_one_line(board, args, message):
    board.request([22], consumer="rig")
    r = cli(*args)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.count("\n") == 1 and r.stderr.startswith(message.format(pid=os.getpid(), last=board.num_lines - 1)), \
        r.stderr
