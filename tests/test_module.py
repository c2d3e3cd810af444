"""The module as Python sees it: classes, docstrings, text signatures, sharing."""
import glob
import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvane

MANAGERS = ["Korvane", "PWMManager", "I2CManager"]
ENUMS = ["InternPullResistorState", "PinState", "LogicLevel", "TriggerEdge"]

KORVANE_DOC = (
    "Korvane provides methods to manage GPIO pins and register callbacks.\n\nExample usage in Python:\n\n\n"
    "```manager = korvane.Korvane()```\n\n"
    "```manager.add_input_pin(18, korvane.IPinState.PULLUP)```\n\n"
    "```manager.assign_callback(18, korvane.TriggerEdge.FALLING, button_callback)```\n\n"
    "```manager.set_output_pin(25, korvane.OPinState.HIGH)```\n"
)
PWM_DOC = (
    "PWMManager provides methods to manage PWM channels.\n\nExample usage in Python:\n\n```python\n"
    "pwm_manager = pwm_manager.PWMManager()\n"
    "pwm_manager.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=0.5, polarity=pwm_manager.PWMPolarity.NORMAL)\n"
    "pwm_manager.set_duty_cycle(0, 0.75)\npwm_manager.stop_pwm_channel(0)\npwm_manager.remove_pwm_channel(0)\n```"
)
I2C_DOC = (
    "I2CManager provides methods to manage I2C communication.\n\nExample usage in Python:\n\n```python\n"
    "i2c_manager = i2c_manager.I2CManager()\ni2c_manager.open(bus=1)\ni2c_manager.write_byte(0x20, 0xFF)\n"
    "data = i2c_manager.read_byte(0x20)\ni2c_manager.close()\n```"
)

# (method, text signature, docstring or None for an empty one), in method-table order.
KORVANE_METHODS = [
    ("add_input_pin", "($self, pin_num, pull_resistor_state=..., logic_level=...)",
     "Sets up an input pin but does not assign a callback yet.\n\nParameters:\n- ```pin_num``` (int): The GPIO pin "
     "to configure as input.\n\nExample usage:\n```manager.add_input_pin(18)```\n"),
    ("assign_callback",
     "($self, pin_num, callback, trigger_edge=..., debounce_time_ms=2, args=None, include_trigger_time=False, "
     "include_trigger_edge=False)",
     "Assigns a callback to an input pin, specifying the edge trigger.\n\nParameters:\n"
     "- ```pin_num``` (int): The GPIO pin.\n"
     "- ```trigger_edge``` (str): The edge trigger type (\"rising\", \"falling\", or \"both\").\n"
     "- ```callback``` (function): The callback function to be invoked on pin change.\n"
     "- ```args``` (tuple): The arguments to pass to the callback function.\n"
     "- ```debounce_time_ms``` (int): The debounce time in milliseconds.\n\n"
     "Example usage:\n```manager.assign_callback(18, korvane.TriggerEdge.FALLING, button_callback)```\n"),
    ("add_output_pin", "($self, pin_num, pin_state=..., logic_level=...)",
     "Sets up an output pin.\n\nParameters:\n- ```pin_num``` (int): The GPIO pin to configure as output.\n\n"
     "Example usage:\n```manager.add_output_pin(25)```\n"),
    ("setup_pwm",
     "($self, pin_num, frequency_hz=None, duty_cycle=None, period_ms=None, pulse_width_ms=None, logic_level=...)",
     "Sets up a PWM output pin.\n\nParameters:\n- ```pin_num``` (int): The GPIO pin to configure as output.\n"
     "- ```period_ms``` (int): The period of the PWM signal in milliseconds.\n"
     "- ```pulse_width_us``` (int): The pulse width of the PWM signal in microseconds.\n\n"
     "Example usage:\n```manager.set_pwm(25, 20, 1200)```"),
    ("set_pwm_duty_cycle", "($self, pin_num, duty_cycle=0)", None),
    ("set_pwm_frequency", "($self, pin_num, frequency_hz)", None),
    ("set_pwm_period", "($self, pin_num, period_ms)", None),
    ("set_pwm_pulse_width", "($self, pin_num, pulse_width_ms)", None),
    ("start_pwm", "($self, pin_num)", None),
    ("stop_pwm", "($self, pin_num)", None),
    ("set_output_pin", "($self, pin_num, pin_state)",
     "Sets the state of an output pin.\n\nParameters:\n- ```pin_num``` (int): The GPIO pin.\n"
     "- ```state``` (bool): The desired state (True for high, False for low).\n\n"
     "Example usage:\n```manager.set_output_pin(25, True)```"),
    ("get_pin", "($self, pin_num)",
     "Polls the current state of an input pin.\n\nParameters:\n- ```pin_num``` (int): The GPIO pin to poll.\n\n"
     "Returns:\n- ```bool```: The current state of the pin (True for high, False for low).\n\n"
     "Example usage:\n```state = manager.poll_pin(18)```\n"),
    ("unassign_callbacks", "($self, pin_num)",
     "Unassigns a callback from an input pin.\n\nParameters:\n"
     "- ```pin_num``` (int): The GPIO pin whose callback is to be reset.\n\n"
     "Example usage:\n```state = manager.poll_pin(18)```\n"),
    ("unassign_callback", "($self, pin_num, callback)", None),
    ("wait_for_edge", "($self, pin_num, trigger_edge=..., timeout_ms=None)", "wait for an edge on the assigned pin"),
    ("reset_pin", "($self, pin_num)", "Reset the gpio_pin allowing it to be remapped to input or output"),
    ("cleanup", "($self)",
     "Cleanup the GPIO pins by setting all outputs to low and clearing all interrupts"),
]


def test_module_surface():
    assert korvane.__all__ == MANAGERS + ENUMS
    assert korvane.__doc__ == ""
    public = {name for name in dir(korvane) if not name.startswith("_")}
    assert public == set(MANAGERS + ENUMS)
    # besides the module's dunders, only the gpiozero factory's private hooks
    private = {name for name in dir(korvane) if name.startswith("_") and not name.startswith("__")}
    assert private == {"_edge_stamp_ns", "_detach_callbacks"}


def test_reimport_gives_the_same_objects():
    import importlib

    again = importlib.import_module("korvane")
    assert again is korvane
    del sys.modules["korvane"]
    try:
        fresh = importlib.import_module("korvane")
        assert fresh is korvane
        assert fresh.Korvane is korvane.Korvane and fresh.PinState is korvane.PinState
    finally:
        sys.modules["korvane"] = korvane


@pytest.mark.parametrize(
    "name,doc", [("Korvane", KORVANE_DOC), ("PWMManager", PWM_DOC), ("I2CManager", I2C_DOC)]
)
def test_manager_class_docs(name, doc):
    cls = getattr(korvane, name)
    assert cls.__name__ == name
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ == doc


@pytest.mark.parametrize("name", ENUMS)
def test_enum_class_docs(name):
    cls = getattr(korvane, name)
    assert cls.__doc__ == "Enum representing the GPIO pin state types."
    assert cls.__text_signature__ is None


def test_korvane_methods_in_table_order():
    names = [m for m in vars(korvane.Korvane) if not m.startswith("__")]
    assert names == [m for m, _, _ in KORVANE_METHODS]


@pytest.mark.parametrize("method,signature,doc", KORVANE_METHODS, ids=[m[0] for m in KORVANE_METHODS])
def test_korvane_method_signature_and_doc(method, signature, doc):
    fn = getattr(korvane.Korvane, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("cls", MANAGERS)
def test_constructors_take_no_arguments(cls):
    klass = getattr(korvane, cls)
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError, match=rf"^{cls}\(\) takes no arguments$"):
            klass(*args, **kwargs)


def test_import_creates_no_state_and_touches_no_hardware():
    # A fresh interpreter that imports the module opens no device file.
    code = textwrap.dedent(
        """
        import os, korvane
        fds = os.listdir('/proc/self/fd')
        links = [os.readlink('/proc/self/fd/' + f) for f in fds if os.path.exists('/proc/self/fd/' + f)]
        assert not any(l.startswith(('/dev/gpio', '/dev/i2c', '/sys/class/pwm')) for l in links), links
        korvane.Korvane(); korvane.PWMManager(); korvane.I2CManager()
        print('ok')
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# A sub-interpreter that shares the main one's GIL and settings ("legacy", and the one
# _testcapi.run_in_subinterp makes) gets as far as the module's own check. An isolated
# one (the default from 3.12 on) is refused by CPython itself, because the module has
# single-phase initialisation, once the module is loaded; before that, on 3.12, by the
# module's own check.
OWN_CHECK = "korvane does not support sub-interpreters"
SUB_INTERPRETERS = [("legacy", OWN_CHECK), ("run_in_subinterp", OWN_CHECK)]
if sys.version_info >= (3, 12):
    SUB_INTERPRETERS.append(("isolated", f"{OWN_CHECK}|module korvane does not support loading in subinterpreters"))

IMPORT_IN_SUB = """
try:
    import korvane
    print("imported", flush=True)
except ImportError as e:
    print("ImportError:", e, flush=True)
"""


@pytest.mark.parametrize("main_first", [True, False], ids=["main imports first", "sub-interpreter first"])
@pytest.mark.parametrize("config, message", SUB_INTERPRETERS, ids=[c for c, _ in SUB_INTERPRETERS])
def test_sub_interpreter_is_refused(config, message, main_first):
    """Only the main interpreter may import the module, also when a sub-interpreter
    tries first: the dispatch threads call callbacks in the main interpreter."""
    if config == "run_in_subinterp":
        pytest.importorskip("_testcapi")
    if config == "isolated" and os.environ.get("KORVANE_ARM64_USER"):
        # 80 s a case in the arm64 roots; the host's 3.12-3.14 sessions run them
        pytest.skip("an isolated sub-interpreter takes minutes under user-mode emulation")
    code = textwrap.dedent(
        f"""
        import sys
        if {main_first}:
            import korvane
        sub = {IMPORT_IN_SUB!r}
        if {config!r} == "run_in_subinterp":
            import _testcapi
            assert _testcapi.run_in_subinterp(sub) == 0
        else:
            try:
                import _interpreters as interpreters  # 3.13
            except ImportError:
                import _xxsubinterpreters as interpreters
            if sys.version_info >= (3, 13):
                interp = interpreters.create({config!r})
            elif sys.version_info >= (3, 12):
                interp = interpreters.create(isolated={config == "isolated"})
            else:
                interp = interpreters.create()
            failure = interpreters.run_string(interp, sub)
            assert failure is None, failure
            interpreters.destroy(interp)
        import korvane
        korvane.Korvane()
        print("main imported", flush=True)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:1] and re.match(f"ImportError: ({message})", lines[0]), out.stdout
    assert lines[1:] == ["main imported"], out.stdout


@pytest.mark.parametrize("module", ["korvane", "korvane_spi"])
def test_internal_error_class_is_a_base_exception_not_exported(module):
    # Reached through the interpreter's exception hierarchy, not the module.
    mod = importlib.import_module(module)
    internal = [c for c in BaseException.__subclasses__() if c.__module__ == module]
    assert len(internal) == 1
    assert not issubclass(internal[0], Exception)
    assert internal[0].__name__ not in dir(mod)


@pytest.mark.parametrize("cls", MANAGERS)
def test_objects_are_distinct_handles(cls):
    klass = getattr(korvane, cls)
    a, b = klass(), klass()
    assert a is not b and type(a) is klass


def test_first_use_from_many_threads():
    # Several threads creating the first objects at once all succeed.
    code = textwrap.dedent(
        """
        import threading, korvane
        made, errors = [], []
        def make():
            try:
                made.append((korvane.Korvane(), korvane.PWMManager(), korvane.I2CManager()))
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=make) for _ in range(16)]
        [t.start() for t in ts]; [t.join() for t in ts]
        assert not errors and len(made) == 16
        print('ok')
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


def _builds():
    """Each module this interpreter imports, and the aarch64 ones installed from the wheels
    (build/arm64/site*, one per Python) when there are: (module, build, nm command)."""
    import korvane_spi

    out = [pytest.param(m.__name__, m.__file__, "nm", id=f"{m.__name__}-this") for m in (korvane, korvane_spi)]
    arm64 = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "arm64")
    for so in sorted(glob.glob(os.path.join(arm64, "site*", "korvane*.*.so"))):
        name, soabi = os.path.basename(so).split(".")[:2]
        tag = soabi.split("-")[1]  # korvane.cpython-313-...so -> 313
        out.append(pytest.param(name, so, "aarch64-linux-gnu-nm", id=f"{name}-aarch64-wheel-cp{tag}"))
    return out


@pytest.mark.parametrize("module, so, nm", _builds())
def test_only_the_init_function_is_exported(module, so, nm):
    if not shutil.which(nm):
        pytest.skip(f"no {nm} here")
    r = subprocess.run([nm, "-D", "--defined-only", so], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert [line.split()[-1] for line in r.stdout.splitlines()] == [f"PyInit_{module}"], r.stdout


# The decision whether the interpreter lock stays off once the module is imported
# (src/korvane/gil_check.hpp). Only a free-threaded build can run without the lock, and
# none is installed here, so the decision is checked on its own, in a small program:
# (free-threaded build, lock on now, -X gil, PYTHON_GIL) -> refused.
GIL_CASES = [
    (False, True, None, None, False),      # a build with the lock
    (False, True, "0", "0", False),        # ... which has no such setting to honour
    (True, True, None, None, False),       # free-threaded, the lock already on
    (True, True, "0", None, False),        # ... turned on since (a module that needs it)
    (True, False, None, None, False),      # off until this import turns it on
    (True, False, "1", None, False),
    (True, False, "0", None, True),        # forced off
    (True, False, None, "0", True),
    (True, False, None, "1", False),
    (True, False, "1", "0", False),        # -X gil wins over PYTHON_GIL
    (True, False, "0", "1", True),
]
GIL_CHECK = r"""
#include <cstdio>
#include <cstring>
#include "korvane/gil_check.hpp"
int main(int argc, char** argv) {
    for (int i = 1; i + 3 < argc; i += 4) {
        korvane::GilSettings s;
        s.free_threaded_build = argv[i][0] == '1';
        s.enabled_now = argv[i + 1][0] == '1';
        if (std::strcmp(argv[i + 2], "-")) s.xoption = argv[i + 2];
        if (std::strcmp(argv[i + 3], "-")) s.env = argv[i + 3];
        std::printf("%d\n", korvane::gil_stays_off(s));
    }
}
"""


def test_import_is_refused_only_when_the_lock_stays_off(tmp_path):
    if not shutil.which("g++"):
        pytest.skip("no g++ here")
    src, exe = tmp_path / "gil_check.cpp", tmp_path / "gil_check"
    src.write_text(GIL_CHECK)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = subprocess.run(["g++", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(root, "src"),
                            str(src), "-o", str(exe)], capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr
    args = [a if isinstance(a, str) else ("-" if a is None else str(int(a)))
            for case in GIL_CASES for a in case[:4]]
    out = subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(int(case[4])) for case in GIL_CASES]

