"""The pins' recording (tests/rig/pintrace.py): a program's pins recorded from the kernel's
trace events on the board, drawn in the terminal and written as a Value Change Dump.

The dumps are read back with the small VCD reader below, as a viewer would read them."""
import json
import os
import re
import statistics
import subprocess
import sys
import time

import pytest

from rig import pintrace
from rig.plugin import RIG_DIR

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PINTRACE = os.path.join(RIG_DIR, "pintrace.py")


# ---------------------------------------------------------------------- a VCD reader
def read_vcd(text):
    """{name: (type, [(t, value), ...])} of a VCD file, times in its timescale; values are
    '0'/'1'/'x' for wires, floats for reals.  Raises on anything malformed."""
    head, sep, body = text.partition("$enddefinitions $end")
    assert sep, "no $enddefinitions"
    assert re.search(r"\$timescale\s+1ns\s+\$end", head), "timescale is not 1 ns"
    by_id = {}
    for kind, size, ident, name in re.findall(r"\$var\s+(\w+)\s+(\d+)\s+(\S+)\s+(\S+)\s+\$end", head):
        assert ident not in by_id, f"identifier {ident} used twice"
        by_id[ident] = (kind, name)
    signals = {name: (kind, []) for kind, name in by_id.values()}
    assert len(signals) == len(by_id), "two variables of the same name"
    t, last_t = None, -1
    for tok in re.findall(r"#\d+|r\S+ \S+|[01xz]\S+|\$\w+", body):
        if tok.startswith("#"):
            t = int(tok[1:])
            assert t >= last_t, f"time goes back at {tok}"
            last_t = t
        elif tok.startswith("$"):
            continue
        else:
            assert t is not None, "a value before the first time"
            if tok.startswith("r"):
                value, ident = tok[1:].split(" ")
                value = float(value)
            else:
                value, ident = tok[0], tok[1:]
            kind, name = by_id[ident]
            assert (kind == "real") == isinstance(value, float), f"{name}: {tok}"
            signals[name][1].append((t, value))
    return signals, last_t


def edges(changes):
    """(rising times, falling times) of a wire."""
    rises = [t for (t, v), (_pt, pv) in zip(changes[1:], changes) if v == "1" and pv == "0"]
    falls = [t for (t, v), (_pt, pv) in zip(changes[1:], changes) if v == "0" and pv == "1"]
    return rises, falls


def high_times(changes):
    """[(rise, high time)] of each pulse of a wire."""
    out, up = [], None
    for t, v in changes:
        if v == "1" and up is None:
            up = t
        elif v != "1" and up is not None:
            out.append((up, t - up))
            up = None
    return out


# ---------------------------------------------------------------------- recordings made up here
BASE = 512


def recording(events, start=None, written=None, profile="pi5", echo=()):
    """A recording as pintrace.py record writes it: ``events`` are (µs, name, args)."""
    start = start or {n: [0, 0] for n in range(28)}
    head = {"profile": profile, "gpio_base": BASE, "pwm_chip": "pwmchip0",
            "start": {str(k): v for k, v in start.items()}, "echo": list(echo), "notes": []}
    n = len(events)
    lines = [pintrace.HEADER + json.dumps(head), "# tracer: nop", "#",
             f"# entries-in-buffer/entries-written: {n}/{written or n}   #P:1", "#"]
    for t, name, args in events:
        lines.append(f"          python-99      [000] .....  {t // 1_000_000:5d}.{t % 1_000_000:06d}: {name}: {args}")
    return "\n".join(lines) + "\n"


def out_line(off, t, v):
    return (t, "gpio_value", f"{BASE + off} set {v}")


def direction(off, t, d):
    return (t, "gpio_direction", f"{BASE + off} {d:>3} (0)")


def pull(off, t, v):
    return (t, "pull", f"(gpio_sim_apply_pull+0x0/0x1a0 [gpio_sim]) offset={off} value={v}")


def config(off, t):
    return (t, "config", f"(gpio_sim_set_config+0x4/0x50 [gpio_sim]) offset={off}")


def free(off, t):
    return (t, "free", f"(gpio_sim_free+0x4/0x70 [gpio_sim]) offset={off}")


def wire(off, t, v):
    return (t, "wire", f"(gpio_sim_wire_level+0x0/0x120 [gpio_sim]) offset={off} value={v}")


def drive(off, t, v):
    return (t, "drive", f"(gpio_sim_part_drive+0x0/0x40 [gpio_sim]) offset={off} drive={v}")


def apply(ch, t, period, duty, enabled, polarity=0, err=0):
    return (t, "pwm_apply", f"pwmchip0.{ch}: period={period} duty_cycle={duty} polarity={polarity} "
                            f"enabled={int(enabled)} err={err}")


def marker(t, what):
    return (t, "tracing_mark_write", f"pintrace {what}")


T0 = 10_000_000  # µs


def program(echo=(24,)):
    """A made-up run: GPIO 12 a 200 Hz output at 25 %; a button on GPIO 17 (pressed once
    before the program asks for its pull-up, which makes it read high, twice after; a
    callback's set-up just before a release); channel 2 (GPIO 18, claimed as a line too,
    as gpiozero does) at 1 kHz, 30 % then 60 %, then off; GPIO 5 pressed by someone but
    never used; the ranger's echo on GPIO 24, an input of the program."""
    ev = [marker(T0, "start"), drive(17, T0 + 1000, 0), drive(17, T0 + 2000, -1), drive(5, T0 + 3000, 0),
          config(17, T0 + 10_000), config(17, T0 + 10_010), pull(17, T0 + 10_020, 1), wire(17, T0 + 10_021, 1),
          direction(17, T0 + 10_030, "in"), direction(24, T0 + 10_040, "in"),
          config(12, T0 + 20_000), out_line(12, T0 + 20_010, 0), direction(12, T0 + 20_020, "out"),
          direction(18, T0 + 20_030, "out")]
    for k in range(40):
        t = T0 + 100_000 + k * 5000
        ev += [out_line(12, t, 1), out_line(12, t + 1250, 0)]
    ev += [pull(12, T0 + 150_500, 0),  # an outside pull does not move an output
           drive(17, T0 + 150_000, 0), wire(17, T0 + 150_001, 0),
           config(17, T0 + 179_990),  # a debounce set up: not a bias, not a press
           drive(17, T0 + 180_000, -1), wire(17, T0 + 180_001, 1),
           drive(17, T0 + 250_000, 0), wire(17, T0 + 250_001, 0), drive(17, T0 + 260_000, -1),
           wire(17, T0 + 260_001, 1),
           drive(24, T0 + 300_000, 1), wire(24, T0 + 300_000, 1), drive(24, T0 + 301_000, 0),
           wire(24, T0 + 301_000, 0),
           apply(2, T0 + 400_000, 1_000_000, 0, False), apply(2, T0 + 400_100, 1_000_000, 300_000, True),
           apply(2, T0 + 400_200, 1_000_000, 2_000_000, True, err=-22),   # refused: changes nothing
           apply(2, T0 + 410_000, 1_000_000, 600_000, True), apply(2, T0 + 419_300, 1_000_000, 600_000, False),
           direction(12, T0 + 500_000, "in"), free(12, T0 + 500_010),
           direction(17, T0 + 500_020, "in"), free(17, T0 + 500_030), wire(17, T0 + 500_031, 0),
           pull(17, T0 + 550_000, 0),  # after the program let go
           marker(T0 + 600_000, "end")]
    return recording(ev, echo=echo)


def test_dump_holds_each_traced_level_and_the_hardware_pwm_as_applied():
    cap = pintrace.parse(program())
    sig, end = read_vcd(pintrace.vcd(cap))
    assert set(sig) == {"gpio12", "gpio17", "gpio18", "gpio24", "gpio18_pwm2", "gpio18_pwm2_period_ns",
                        "gpio18_pwm2_duty_ns"}
    assert end == 600_000_000

    # software PWM: every traced level, at its time in ns from the start
    g12 = sig["gpio12"][1]
    rises, falls = edges(g12)
    assert g12[0] == (0, "0")
    assert rises == [100_000_000 + k * 5_000_000 for k in range(40)]
    assert falls == [r + 1_250_000 for r in rises]

    # the button: every press of its switch, also the one before the program's pull-up;
    # the level: high from the pull-up on, low while pressed, low again once the line is let go
    assert [(t - T0, p) for t, p in cap.presses[17]] == [(1000, True), (2000, False), (150_000, True),
                                                         (180_000, False), (250_000, True), (260_000, False)]
    assert sig["gpio17"][1] == [(0, "0"), (10_021_000, "1"), (150_001_000, "0"), (180_001_000, "1"),
                                (250_001_000, "0"), (260_001_000, "1"), (500_031_000, "0")]
    assert 24 not in cap.presses and 5 not in cap.presses  # the echo is no button; 5 was never used

    # hardware PWM: a square wave of the applied period and duty, periods from the enable on,
    # a new duty from the next period, cut where the channel is disabled; the refused state
    # changes nothing
    pulses = high_times(sig["gpio18_pwm2"][1])
    assert [w for _t, w in pulses] == [300_000] * 10 + [600_000] * 9 + [200_000]
    assert [t for t, _w in pulses] == [400_100_000 + k * 1_000_000 for k in range(20)]
    assert sig["gpio18_pwm2"][1][-1] == (419_300_000, "0")
    assert sig["gpio18_pwm2_duty_ns"][1] == [(0, 0.0), (400_100_000, 300_000.0), (410_100_000, 600_000.0),
                                             (419_300_000, 0.0)]
    assert sig["gpio18_pwm2_period_ns"][1][1] == (400_100_000, 1_000_000.0)


@pytest.mark.parametrize("polarity, duty, pulses, wave", [
    (0, 250_000, [(100_000 + k * 1_000_000, 250_000) for k in range(10)], None),
    # inversed: low for the duty cycle, high for the rest (the last one still high at the end)
    (1, 250_000, [(350_000 + k * 1_000_000, 750_000) for k in range(9)], None),
    (0, 0, [], [(0, "0")]),                             # 0 %: held low
    (0, 1_000_000, [], [(0, "0"), (100_000, "1")]),     # 100 %: held high
    (1, 1_000_000, [], [(0, "0")]),
    (1, 0, [], [(0, "0"), (100_000, "1")]),
])
def test_hardware_pwm_wave_follows_polarity_and_full_duty(polarity, duty, pulses, wave):
    cap = pintrace.parse(recording([marker(T0, "start"), apply(3, T0 + 100, 1_000_000, duty, True, polarity),
                                    marker(T0 + 10_100, "end")]))
    got = read_vcd(pintrace.vcd(cap))[0]["gpio19_pwm3"][1]
    assert high_times(got) == pulses
    if wave:
        assert got == wave


def test_a_wave_that_needs_too_many_edges_is_unknown_not_truncated():
    states = [(0, 1000, 500, False, True), (1000, 1000, 500, False, False)]
    assert pintrace.pwm_edges(states, 1000, limit=1000) == [(0, "x"), (1_000_000, 0)]
    assert len(pintrace.pwm_edges(states, 1000, limit=2000)) == 2001
    # a duty cycle that changes twice within one period: the later one takes the next period
    states = [(0, 1_000_000, 100_000, False, True), (1500, 1_000_000, 200_000, False, True),
              (1600, 1_000_000, 300_000, False, True)]
    assert pintrace.pwm_edges(states, 4000) == [(0, 1), (100_000, 0), (1_000_000, 1), (1_100_000, 0),
                                                (2_000_000, 1), (2_300_000, 0), (3_000_000, 1), (3_300_000, 0)]


def test_drawing_shows_the_pins_in_use_their_pwm_and_the_presses():
    lines = pintrace.draw(pintrace.parse(program()), width=100, ascii_only=True)
    rows = {line.split()[0] + " " + line.split()[1]: line for line in lines if line.startswith("GPIO")}
    assert set(rows) == {"GPIO 12", "GPIO 17", "GPIO 18", "GPIO 24"}, lines
    assert len([r for r in lines if r.startswith("GPIO 18")]) == 1  # the PWM row alone, no empty line row
    assert rows["GPIO 12"].endswith("level on the pin: output, 200 Hz, duty 25 %")
    assert rows["GPIO 17"].endswith("level on the pin: input, 6 changes, pressed 3 times")
    assert rows["GPIO 24"].endswith("level on the pin: input, 2 changes")
    assert "PWM channel 0 (pwmchip0/pwm2), 1 kHz, duty 30-60 % (0.3-0.6 ms)" in rows["GPIO 18"]
    marks = lines[lines.index(rows["GPIO 17"]) + 1]
    assert marks.endswith("pressed") and marks.count("^") == 3
    # one column per time step across: GPIO 12 toggles in its own stretch only
    cells = rows["GPIO 12"][len("GPIO 12 "):len("GPIO 12 ") + 80]
    assert set(cells) - set("_") and cells.startswith("_") and cells.endswith("_")
    assert cells.index("2") < cells.rindex("2") and "#" not in cells


def test_a_line_a_part_drives_high_is_no_button():
    """The ranger switched on by the command itself is not in the recording's header: its
    echo, driven high and low, is still no button, and the button's presses still count."""
    cap = pintrace.parse(program(echo=()))
    assert 24 not in cap.presses and len([p for _t, p in cap.presses[17] if p]) == 3
    row = next(line for line in pintrace.draw(cap, width=100, ascii_only=True) if line.startswith("GPIO 24"))
    assert row.endswith("level on the pin: input, 2 changes"), row


def test_a_wired_input_shows_what_its_peer_drives():
    ev = [marker(T0, "start"), direction(27, T0 + 10, "in"), out_line(22, T0 + 20, 0), direction(22, T0 + 30, "out"),
          out_line(22, T0 + 1000, 1), wire(27, T0 + 1002, 1), out_line(22, T0 + 2000, 0), wire(27, T0 + 2002, 0),
          wire(22, T0 + 3000, 1),  # a level brought to a line the program drives does not show
          direction(22, T0 + 4000, "in"), free(22, T0 + 4010), marker(T0 + 5000, "end")]
    cap = pintrace.parse(recording(ev))
    assert cap.lines[27] == [(T0, 0), (T0 + 1002, 1), (T0 + 2002, 0)]
    assert cap.lines[22] == [(T0, 0), (T0 + 1000, 1), (T0 + 2000, 0)]


def test_lost_events_are_said():
    text = recording([marker(T0, "start"), out_line(25, T0 + 5, 1), marker(T0 + 10, "end")], written=9)
    cap = pintrace.parse(text)
    assert any("overflowed" in n and "first 6 events" in n for n in cap.notes)
    assert any(line.startswith("note:") for line in pintrace.draw(cap, width=60))


# ---------------------------------------------------------------------- on the board
def record(tmp_path, *command):
    """Runs ``command`` on the board under pintrace.py record; returns (stdout, dump)."""
    out = tmp_path / "pins.trace"
    p = subprocess.run([sys.executable, PINTRACE, "record", str(out), "--", *command], cwd=ROOT,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and not p.stderr, p.stdout + p.stderr
    return p.stdout, read_vcd(pintrace.vcd(pintrace.parse(out.read_text())))[0]


def fade_faults(sig):
    """What the dump of examples/pwm_fade.py shows wrong, if anything."""
    if [n for n in sig if n.startswith("gpio")] != ["gpio12"]:
        return [f"signals {sorted(sig)}"]
    wave = sig["gpio12"][1]
    faults = [] if wave[0][1] == "0" and wave[-1][1] == "0" else ["GPIO 12 not low at both ends"]
    rises, _falls = edges(wave)
    # 200 Hz: the kernel's timestamps of the edges, whatever the guest's load did to single periods
    period = statistics.median(b - a for a, b in zip(rises, rises[1:]))
    if abs(period - 5_000_000) > 250_000:
        faults.append(f"median period {period} ns")
    # the share of time high over 60 ms windows goes 0 -> 100 % -> 0 twice
    shares, i, level = [], 0, "0"
    for start in range(wave[0][0], wave[-1][0], 60_000_000):
        high, t = 0, start
        while i < len(wave) and wave[i][0] < start + 60_000_000:
            if level == "1":
                high += wave[i][0] - t
            t, level = max(t, wave[i][0]), wave[i][1]
            i += 1
        high += start + 60_000_000 - t if level == "1" else 0
        shares.append(high / 60_000_000)
    peaks, low = 0, True
    for s in shares:
        if low and s > 0.8:
            peaks, low = peaks + 1, False
        elif not low and s < 0.2:
            low = True
    if peaks != 2:
        faults.append(f"{peaks} peaks: {[round(s, 2) for s in shares]}")
    return faults


@pytest.mark.timeout(200)
@pytest.mark.profiles("pi5")
def test_dump_of_pwm_fade_shows_200_hz_fading_up_and_down_twice(board, tmp_path):
    # software PWM in a busy guest can miss its times: a run that shows that is recorded
    # again (up to three runs); a wrong dump is wrong every time
    for _ in range(3):
        out, sig = record(tmp_path, sys.executable, "examples/pwm_fade.py")
        assert "faded twice" in out
        faults = fade_faults(sig)
        if not faults:
            break
    assert not faults


@pytest.mark.timeout(150)
@pytest.mark.profiles("pi5")
def test_dump_of_servo_shows_50_hz_and_its_three_pulse_widths(board, tmp_path):
    out, sig = record(tmp_path, sys.executable, "examples/servo.py")
    assert "90.0 degrees" in out
    # (but the last, which the example's reset may cut short wherever it is)
    pulses = high_times(sig["gpio18_pwm2"][1])[:-1]
    # 20 ms apart and 1, 2, 1.5 ms wide, in that order, every pulse whole: exact to the
    # trace's microsecond
    widths = [w for _t, w in pulses]
    assert list(dict.fromkeys(widths)) == [1_000_000, 2_000_000, 1_500_000]
    starts = [t for t, w in pulses if w == 1_000_000]
    assert {(b - a) % 20_000_000 for a, b in zip(starts, starts[1:])} == {0}
    assert widths.count(2_000_000) >= 20 and widths.count(1_500_000) >= 20  # half a second each
    assert {v for _t, v in sig["gpio18_pwm2_period_ns"][1]} == {0.0, 20_000_000.0}


# These boot a VM of their own, on the host (marked like board tests, as in test_rig.py).
@pytest.mark.board
@pytest.mark.timeout(300)
def test_runner_draws_and_writes_the_dump(tmp_path):
    dump = tmp_path / "servo.vcd"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # A sanitizer build's runtime goes to the guest's interpreter only (KORVANE_PRELOAD, as the rig does).
    preload = ["env", "LD_PRELOAD=" + env["KORVANE_PRELOAD"]] if env.get("KORVANE_PRELOAD") else []
    p = subprocess.run([os.path.join(RIG_DIR, "run-in-vm.sh"), "--profile", "pi5", "--draw", "--vcd", str(dump),
                        *preload, sys.executable, "examples/servo.py", "90"], cwd=ROOT, env=env, capture_output=True,
                       text=True, timeout=280)
    assert p.returncode == 0, p.stdout + p.stderr
    row = [line for line in p.stdout.splitlines() if line.startswith("GPIO 18")]
    assert len(row) == 1 and "PWM channel 0 (pwmchip0/pwm2), 50 Hz, duty 7.5 % (1.5 ms)" in row[0], p.stdout
    sig, _end = read_vcd(dump.read_text())
    # (the last pulse may be cut short: the program's reset disables the channel wherever it is)
    assert set(w for _t, w in high_times(sig["gpio18_pwm2"][1])[:-1]) == {1_500_000}


BUTTON_PROGRAM = """
import sys, threading, time
import korvane
from korvane import InternPullResistorState, LogicLevel, TriggerEdge
gpio = korvane.Korvane()
gpio.add_input_pin(17, InternPullResistorState.PULLUP, LogicLevel.LOW)
seen = []
gpio.assign_callback(17, lambda: seen.append(1), TriggerEdge.RISING, debounce_time_ms=5)
print("ready", flush=True)
sys.stdin.readline()  # the presses are over
time.sleep(0.3)
print("seen", len(seen), flush=True)
gpio.cleanup()
"""


@pytest.mark.timeout(150)
@pytest.mark.profiles("pi5")
def test_a_recorded_run_marks_every_press_and_only_presses(board, tmp_path):
    """The button held down while the program starts and sets its callback up, then let
    go and pressed three times: the drawing counts the three presses of the switch and
    marks nothing else (the callback's set-up is no press, nor is the first release)."""
    out = tmp_path / "pins.trace"
    board.press(17)
    p = subprocess.Popen([sys.executable, PINTRACE, "record", str(out), "--", sys.executable, "-c", BUTTON_PROGRAM],
                         cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert p.stdout.readline() == "ready\n"
        board.release(17)
        for _ in range(3):
            time.sleep(0.15)
            board.press(17)
            time.sleep(0.15)
            board.release(17)
        rest = p.communicate("\n", timeout=60)[0]
    finally:
        if p.poll() is None:
            p.stdin.close()  # the program reads its end: it lets go of the pin
            p.kill()
    assert p.returncode == 0 and rest == "seen 3\n", rest
    cap = pintrace.parse(out.read_text())
    assert [pressed for _t, pressed in cap.presses[17]] == [True, False] * 3
    lines = pintrace.draw(cap, width=100, ascii_only=True)
    row = next(line for line in lines if line.startswith("GPIO 17"))
    assert "level on the pin: input" in row and row.endswith("pressed 3 times"), lines
