"""The build itself."""
import os
import shutil
import subprocess
import sys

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
