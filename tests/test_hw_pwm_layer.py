"""The sysfs PWM channel layer's pure parts, on the host (tests/periph/pwm_channel_check.cpp):
finding the chip by its device, the conversion of seconds to whole nanoseconds and the
parsing of the kernel's counts."""
import math
import os
import shutil
import subprocess
from fractions import Fraction

import pytest

from test_pinfunc import ROOT, _build

OVERLAY = "enable it with 'dtoverlay=pwm-2chan' in /boot/firmware/config.txt (channels 0 (GPIO 18) and 1 (GPIO 19)) and reboot"


@pytest.fixture(scope="module")
def check():
    if not shutil.which("g++"):  # the arm64 root that runs the host tests under emulation
        pytest.skip("no C++ compiler on this machine to build the check program")
    src = os.path.join(ROOT, "src", "periph")
    return _build("pwm_channel_check", "g++",
                  [os.path.join(ROOT, "tests", "periph", "pwm_channel_check.cpp"),
                   os.path.join(src, "pwm_channel.cpp"), os.path.join(src, "pwm_channel.hpp"),
                   os.path.join(src, "private_fd.cpp"), os.path.join(src, "private_fd.hpp"),
                   os.path.join(src, "board.hpp"), os.path.join(ROOT, "src", "common", "result.hpp")],
                  ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "src")])


def _run(check, *args):
    return subprocess.run([check, *map(str, args)], capture_output=True, text=True, check=True).stdout.strip()


def _class_dir(tmp_path, chips):
    """A /sys/class/pwm look-alike: pwmchipN -> a folder whose `device` links to `name`."""
    for n, name in chips.items():
        dev = tmp_path / "devices" / name
        dev.mkdir(parents=True)
        chip = tmp_path / "class" / f"pwmchip{n}"
        chip.mkdir(parents=True)
        (chip / "device").symlink_to(dev)
    (tmp_path / "class").mkdir(exist_ok=True)
    return tmp_path / "class"


@pytest.mark.parametrize("chips, model, channel, found", [
    ({0: "fe20c800.pwm", 1: "fe20c000.pwm"}, "pi4", 1, "pwmchip1 1"),      # audio block first
    ({0: "107d517a80.pwm", 2: "1f00098000.pwm", 6: "1f0009c000.pwm"}, "pi5", 0, "pwmchip2 2"),  # 6.6 numbering
    ({0: "1f0009c000.pwm", 1: "1f00098000.pwm"}, "pi5", 1, "pwmchip1 3"),
    ({0: "3f20c000.pwm"}, "pi3", 0, "pwmchip0 0"),
    ({3: "2020c000.pwm"}, "pi0", 1, "pwmchip3 1"),
])
def test_chip_found_by_device(check, tmp_path, chips, model, channel, found):
    d = _class_dir(tmp_path, chips)
    assert _run(check, "find", d, model, channel) == f"{d}/{found}"


def test_no_chip(check, tmp_path):
    d = _class_dir(tmp_path, {})
    assert _run(check, "find", d, "pi5", 0) == \
        f"error: no PWM chip in {d}: the PWM block 1f00098000.pwm is not enabled; {OVERLAY}"
    d = _class_dir(tmp_path / "x", {1: "fe20c800.pwm"})
    assert _run(check, "find", d, "pi4", 0) == \
        f"error: no PWM chip on fe20c000.pwm in {d} (there are pwmchip1 on fe20c800.pwm); {OVERLAY}"


@pytest.mark.parametrize("chips, model, channel", [
    ({0: "fe20c800.pwm"}, "pi4", 0),                        # only the audio block, at the usual number
    ({0: "fe20c800.pwm", 1: "other.pwm"}, "pi4", 1),
    ({0: "107d517a80.pwm", 2: "1f0009c000.pwm"}, "pi5", 0),  # the fan and the other block
])
def test_no_chip_taken_by_its_number(check, tmp_path, chips, model, channel):
    # The chip at the usual number drives other pins (or a fan) without the overlay.
    d = _class_dir(tmp_path, chips)
    out = _run(check, "find", d, model, channel)
    assert out.startswith("error: no PWM chip on ") and out.endswith(OVERLAY), out


@pytest.mark.parametrize("seconds, ns", [
    ("0", 0), ("-0", 0), ("0.02", 20000000), ("0.0015", 1500000), ("1e-9", 1), ("0.333333333", 333333333),
    ("0.0009765625", 976562), ("0.0029296875", 2929688),    # exact halves: to the even neighbour
    ("5e-10", 1), ("2.5e-9", 3),                            # not halves: the binary values lie above
    ("17179869184", 17179869184000000000), ("18446744073.70955", 18446744073709548950),
    ("18446744073.709552", None), ("-1e-300", None), ("nan", None), ("inf", None), ("1e300", None),
])
def test_seconds_to_ns(check, seconds, ns):
    """The nearest nanosecond to the double's exact value (ties to even), as exact
    rational arithmetic gives it; nothing below 0 or from 2^64 ns on."""
    value = float(seconds)
    expected = None
    if math.isfinite(value) and value >= 0:
        exact = round(Fraction(value) * 10**9)  # a Fraction rounds half to even
        expected = exact if exact < 2**64 else None
    if ns is not None:
        assert expected == ns  # the table agrees with the reference
    assert _run(check, "ns", seconds) == ("none" if expected is None else str(expected))


@pytest.mark.parametrize("text, ns", [("20000000\n", 20000000), ("0", 0), ("x", 0), ("", 0),
                                      ("18446744073709551615", 18446744073709551615),
                                      ("18446744073709551616", 0), ("12a", 0)])
def test_parse_ns(check, text, ns):
    assert int(_run(check, "parse", text)) == ns
