"""The docstrings of the type stubs (src/korvane.pyi, src/korvane_spi.pyi), which editors show for every class
and method: each carries an example, every example runs on the simulated Pi 5 exactly
as doctest reads it and gives back what it set up, and the examples type-check with
mypy --strict. So the names, argument orders, units and results they teach are the
module's own."""
import ast
import doctest
import os
import subprocess
import sys

import pytest

from helpers import button_pressed, i2c_fds, spidev_fds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = {"korvane": os.path.join(ROOT, "src", "korvane.pyi"),
         "korvane_spi": os.path.join(ROOT, "src", "korvane_spi.pyi")}
BUTTON = 17  # the examples' push button, from GPIO 17 to ground
PARSER = doctest.DocTestParser()


def _docstrings():
    """{name: docstring or None} of the stubs' modules, classes and public methods (the
    korvane_spi ones prefixed "korvane_spi."), {name: the 0-based line of its stub where
    that docstring starts}, and {name: its stub}."""
    docs, lines, stubs = {}, {}, {}
    for module, stub in STUBS.items():
        with open(stub) as f:
            tree = ast.parse(f.read())
        prefix = "" if module == "korvane" else module + "."
        nodes = {module: tree}
        for cls in tree.body:
            if isinstance(cls, ast.ClassDef):
                nodes[prefix + cls.name] = cls
                for fn in cls.body:
                    if isinstance(fn, ast.FunctionDef) and not fn.name.startswith("__"):
                        nodes[f"{prefix}{cls.name}.{fn.name}"] = fn
        for name, node in nodes.items():
            docs[name] = ast.get_docstring(node)
            stubs[name] = stub
            if docs[name]:
                lines[name] = node.body[0].lineno - 1
    return docs, lines, stubs


DOCSTRINGS, DOC_LINES, DOC_STUBS = _docstrings()
WITH_EXAMPLES = [name for name, doc in DOCSTRINGS.items() if doc and PARSER.get_examples(doc)]


def test_every_class_and_method_shows_an_example():
    assert {"Korvane.setup_pwm", "PWMManager.get_pulse_width", "I2CManager.read", "korvane_spi",
            "korvane_spi.SPIBus.transfer", "korvane_spi.SPIBus.transfer_segments"} <= DOCSTRINGS.keys()
    missing = [name for name in DOCSTRINGS if name not in WITH_EXAMPLES]
    assert missing == [], f"no docstring with a >>> example: {missing}"


def test_examples_type_check_strictly(tmp_path):
    pytest.importorskip("mypy", reason="mypy is in tests/requirements.txt (not in the arm64 root)")
    files = []
    for name in WITH_EXAMPLES:
        path = tmp_path / f"example_{name.replace('.', '_')}.py"  # not korvane.py: that would be the module
        path.write_text("".join(example.source for example in PARSER.get_examples(DOCSTRINGS[name])))
        files.append(str(path))
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *files],
                       capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


# ---------------------------------------------------------------------- on the board
@pytest.fixture
def button(board):
    """Someone presses the button on GPIO 17 for 0.1 s twice a second."""
    with button_pressed(board, BUTTON):
        yield


@pytest.fixture
def scribbled_registers(board):
    """Registers and pointers of the I2C devices that no example may count on: an example
    reads only what it wrote, as it must on a device that holds other data."""
    for addr in board.i2c_files:
        board.i2c_set(addr, 0, bytes([0xA5]) * 256)
        board.i2c_pointer(addr, 0x99)
    # the sensor's temperature register is read only (the examples' writes to it change
    # nothing, as on the part): the room is as warm as the examples say
    board.temperature(23.25)
    board.i2c_pointer(board.i2c_sensor_addr, 2)


def _held(board):
    """What is still taken: lines of the GPIO chip, exported PWM channels, open I2C buses
    and SPI devices."""
    buses = list(i2c_fds().values())
    channels = [ch for ch in range(board.npwm) if board.pwm_state(ch)["exported"]]
    # (the SPI core holds the chip selects, GPIO 8 and 7, for as long as SPI is on)
    lines = {line: user for line, user in board.lines_in_use().items() if not user.startswith("spi0 CS")}
    return {"lines": lines, "pwm channels": channels, "i2c buses": buses, "spi devices": spidev_fds()}


NOTHING_HELD = {"lines": {}, "pwm channels": [], "i2c buses": [], "spi devices": []}


@pytest.mark.timeout(90)
@pytest.mark.profiles("pi5")
@pytest.mark.parametrize("name", WITH_EXAMPLES)
def test_example_runs_on_the_board(board, button, scribbled_registers, name):
    import korvane

    assert _held(board) == NOTHING_HELD, "an earlier test left these taken"
    test = PARSER.get_doctest(DOCSTRINGS[name], {}, name, DOC_STUBS[name], DOC_LINES[name])
    report = []
    try:
        result = doctest.DocTestRunner(verbose=False).run(test, out=report.append)
        left = _held(board)
    finally:  # whatever the example left, so that the next one starts clean
        korvane.Korvane().cleanup()
        korvane.PWMManager().cleanup()
        try:
            korvane.I2CManager().close()
        except RuntimeError:
            pass
    assert result.failed == 0, "".join(report)
    assert left == NOTHING_HELD, f"the example of {name} does not give back what it set up"
