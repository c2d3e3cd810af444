"""Sphinx configuration of korvane's documentation (tools/build-docs.sh builds it)."""
import pathlib
import subprocess
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
# The command's reference is rendered from its argument parser: korvane_cli is pure
# Python and imports nothing of the extension module to build it.
sys.path.insert(0, str(ROOT / "src"))

project = "korvane"
author = "the korvane developers"
copyright = "the korvane developers"
release = next(line.split('"')[1] for line in (ROOT / "pyproject.toml").read_text().splitlines()
               if line.startswith("version"))
version = release

extensions = [
    "myst_parser",
    "autoapi.extension",
    "sphinxarg.ext",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["requirements.txt"]
myst_heading_anchors = 3
# (the command reference carries its parser's texts: "--json" must stay two hyphens)
smartquotes = False
myst_enable_extensions = ["colon_fence", "deflist"]

# The API reference comes from the type stubs (src/korvane.pyi, and any other stub of a
# module beside it) and from the gpiozero factory's source, never from the compiled
# module: its runtime docstrings are fixed texts.
autoapi_type = "python"
autoapi_dirs = [str(ROOT / "src")]
autoapi_file_patterns = ["*.pyi", "*.py"]
autoapi_ignore = ["*/korvane_cli/*", "*/python/*", "*/periph/*", "*/common/*"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
autoapi_keep_files = False
autoapi_member_order = "bysource"
autoapi_options = ["members", "undoc-members", "show-module-summary"]
autoapi_python_class_content = "class"

# Every internal reference must resolve (-n); names the stubs use from Python itself
# and from gpiozero are not documented here.
nitpicky = True
nitpick_ignore_regex = [
    ("py:class", r"(int|float|bool|bytes|str|object|None|tuple|list|dict|type)"),
    ("py:class", r"(collections\.abc\.|typing\.)\w+"),
    ("py:class", r"(gpiozero|gpiozero\.\w+)\.\w+"),
    ("py:class", r"(PinError|PinPWMError|LocalPiPin|LocalPiFactory)"),
    # the stubs' private type aliases (korvane_spi's _Data: a buffer or ints), which the
    # API page describes in words
    ("py:class", r"_\w+"),
    ("py:obj", r"(collections\.abc\.|typing\.)\w+"),
]

highlight_language = "text"  # a block that names no language is shown as it is
html_theme = "furo"
html_title = f"korvane {release}"
html_static_path = []


def _wiring(app):
    # The recipes' wiring pictures, drawn by our own script at every build.
    subprocess.run([sys.executable, str(DOCS / "wiring.py"), str(DOCS / "recipes" / "wiring")], check=True)


def setup(app):
    app.connect("builder-inited", _wiring)
