"""The build itself."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_a_32_bit_build_is_refused_at_configure_time(tmp_path):
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    if not cmake:
        pytest.skip("no cmake")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # the interpreter's sanitizer runtime is not the compiler's
    # -m32 compiles here even without 32-bit libraries; the compiler checks do not link.
    r = subprocess.run([cmake, "-S", ROOT, "-B", str(tmp_path), "-DCMAKE_CXX_FLAGS=-m32",
                        "-DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY", f"-DPython_EXECUTABLE={sys.executable}"],
                       capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode != 0
    assert "korvane builds for 64-bit Linux only" in " ".join(r.stderr.split()), r.stderr


def _configure(tmp_path, *defines):
    """Configures the checkout into tmp_path (no build); returns compile_commands.json."""
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    if not cmake:
        pytest.skip("no cmake")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    r = subprocess.run([cmake, "-S", ROOT, "-B", str(tmp_path), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                        f"-DPython_EXECUTABLE={sys.executable}", *defines],
                       capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(tmp_path / "compile_commands.json") as f:
        return json.load(f)


@pytest.mark.parametrize("defines, werror", [
    ((), False),                        # a user's build: what pip install does with no options
    (("-DKORVANE_WERROR=ON",), True),   # ours (tests/prepare.sh, the wheel, the benchmarks)
])
def test_warnings_are_errors_only_in_our_builds(tmp_path, defines, werror):
    commands = _configure(tmp_path, *defines)
    compiled = {os.path.relpath(c["file"], ROOT): c.get("command") or " ".join(c["arguments"])
                for c in commands}
    # the module's C++ and the pin-function tool's C, each with its warnings on
    assert {"tools/pinfunc/main.c", "src/korvane/module.cpp", "src/korvane_spi/module.cpp"} <= compiled.keys(), sorted(compiled)
    for name, command in compiled.items():
        if name.endswith((".c", ".cpp")):
            flags = command.split()
            assert "-Wall" in flags and "-Wextra" in flags, (name, command)
            assert ("-Werror" in flags) == werror, (name, command)


def test_the_source_distribution_holds_the_build_and_nothing_else(tmp_path):
    """The sdist must build on its own (tests/sdist.sh builds and tests it in the full
    matrix): every source the build reads is in it, and the examples the README's Pi steps
    run after building from it; nothing else of the checkout (tests, the rig's cache, build
    folders, virtualenvs)."""
    for module in ("build", "scikit_build_core"):
        spec = importlib.util.find_spec(module)
        if spec is None or spec.origin is None:  # (None: the checkout's build/ folder)
            pytest.skip(f"no {module} (the arm64 root has no build tools)")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    r = subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(tmp_path / "out"), ROOT],
                       capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    (sdist,) = (tmp_path / "out").glob("korvane-*.tar.gz")
    top = sdist.name[:-len(".tar.gz")]
    with tarfile.open(sdist) as tar:
        names = {os.path.relpath(m.name, top) for m in tar.getmembers() if m.isfile()}
    needed = {"CMakeLists.txt", "pyproject.toml", "README.md", "CHANGELOG.md", "PKG-INFO"}
    for tree in ("src", "tools/pinfunc", "examples"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, tree)):
            dirnames[:] = [d for d in dirnames if d != "__pycache__"]
            needed.update(os.path.relpath(os.path.join(dirpath, f), ROOT) for f in filenames)
    assert {"src/korvane.map", "src/korvane.pyi", "src/korvane_spi.map", "src/korvane_spi.pyi",
            "src/periph/spi_bus.cpp", "src/korvane_spi/module.cpp", "src/periph/pin_tool_image.S",
            "tools/pinfunc/main.c", "examples/blink.py", "examples/adc.py"} <= needed
    assert needed - names == set(), "missing from the sdist"
    assert names - needed == set(), "in the sdist but not needed by the build"
