"""The type stubs (src/korvane.pyi and src/korvane_spi.pyi, each installed beside its module
and as a -stubs package) against the built modules, and the examples against the stubs."""
import glob
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytest.importorskip("mypy", reason="mypy is in tests/requirements.txt (not in the arm64 root)")


def _mypy(*args):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, timeout=300,
                          cwd=ROOT)


MODULES = ["korvane", "korvane_spi"]


@pytest.mark.parametrize("module", MODULES)
def test_stubs_match_the_module(module):
    # Every class, method, argument name, default and kind of the stubs is checked
    # against what the module defines (its text signatures), and nothing is left out.
    r = _mypy("mypy.stubtest", module, "--concise")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("module", MODULES)
def test_installed_stubs_are_the_source(module):
    site = os.path.dirname(__import__(module).__file__)
    with open(os.path.join(ROOT, "src", f"{module}.pyi")) as f:
        source = f.read()
    for installed in (f"{module}.pyi", os.path.join(f"{module}-stubs", "__init__.pyi")):
        with open(os.path.join(site, installed)) as f:
            assert f.read() == source, f"{installed} in {site} is not src/{module}.pyi"


def test_examples_type_check_strictly():
    examples = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))
    r = _mypy("mypy", "--strict", "--no-incremental", *examples)
    assert r.returncode == 0, r.stdout + r.stderr


def test_misuse_is_a_type_error():
    # The stubs say what the module refuses: an int for a PinState, a str pin number,
    # a list for args, and bytes results used as str.
    code = (
        "import korvane\n"
        "k = korvane.Korvane()\n"
        "k.set_output_pin(25, True)\n"
        "k.add_input_pin('17')\n"
        "k.assign_callback(17, print, args=[1])\n"
        "s: str = korvane.I2CManager().read(0x48, 2)\n"
        "korvane.PinState(0)\n"
    )
    r = _mypy("mypy", "--strict", "--no-incremental", "-c", code)
    lines = [line for line in r.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in lines] == [3, 4, 5, 6, 7], r.stdout
