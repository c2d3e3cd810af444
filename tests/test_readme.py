"""README.md's table of the API names exactly the classes and methods of the type stubs
(a method renamed, added or removed in one shows here), and every file it links to
exists."""
import ast
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def stub_api(text):
    """{class: set of its public methods and members} of a stub's source."""
    api = {}
    for node in ast.parse(text).body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    names.add(item.target.id)
            api[node.name] = {n for n in names if not n.startswith("_")}
    return api


def readme_api(text):
    """{class: set of names} of the README's table "The API at a glance": a row's first
    cell names a class, the second its methods; the row "values" names each value class
    with its members in brackets."""
    section = re.search(r"^## The API at a glance\n(.*?)(?=^## )", text, re.M | re.S)
    assert section, "README.md has no section 'The API at a glance'"
    rows = [line for line in section.group(1).splitlines() if line.startswith("| ")][2:]
    assert rows, "the section has no table"
    api = {}
    for row in rows:
        first, second = [cell.strip() for cell in row.strip("|").split(" | ")][:2]
        if first == "values":
            for cls, members in re.findall(r"`(\w+)` \(([^)]*)\)", second):
                api[cls] = set(re.findall(r"`(\w+)`", members.split(":")[0]))
        else:
            cls = re.match(r"`(?:\w+\.)?(\w+)", first).group(1)
            api[cls] = set(re.findall(r"`(\w+)`", second))
    return api


def differences(readme, stub):
    listed = {f"{c}.{m}" for c, ms in readme.items() for m in ms} | {c for c in readme}
    present = {f"{c}.{m}" for c, ms in stub.items() for m in ms} | {c for c in stub}
    return present - listed, listed - present


@pytest.mark.parametrize("readme, stub, missing, extra", [
    # a stub method the table lacks, a table method the stub lacks, a value member
    ("| `A` | `f`, `g` (Hz) |", "class A:\n    def f(self): ...\n    def g(self): ...\n    def h(self): ...",
     {"A.h"}, set()),
    ("| `A` (one) | `f`, `gone` |", "class A:\n    def f(self): ...", set(), {"A.gone"}),
    ("| values | `V` (`ON`, `OFF`: both) |", "class V:\n    ON: int\n    OFF: int\n    def __int__(self): ...",
     set(), set()),
])
def test_the_comparison_sees_a_difference(readme, stub, missing, extra):
    table = f"## The API at a glance\n\n| class | methods |\n| --- | --- |\n{readme}\n\n## More\n"
    assert differences(readme_api(table), stub_api(stub)) == (missing, extra)


def test_the_readme_names_every_class_and_method_of_the_stub_and_no_other():
    stubs = {**stub_api(read("src/korvane.pyi")), **stub_api(read("src/korvane_spi.pyi"))}
    missing, extra = differences(readme_api(read("README.md")), stubs)
    assert not extra, f"README.md names what the stubs do not have: {sorted(extra)}"
    assert not missing, f"README.md's API table lacks: {sorted(missing)}"


def test_the_readme_links_to_files_that_exist():
    links = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", read("README.md"))
    local = [link for link in links if not re.match(r"[a-z]+:", link)]
    assert local, "README.md links to nothing"
    assert [link for link in local if not os.path.exists(os.path.join(ROOT, link))] == []


@pytest.mark.parametrize("suite, wheel_tag", [("trixie", "cp313"), ("bookworm", "cp311")])
def test_the_pi_steps_checker_finds_its_blocks(suite, wheel_tag):
    """tests/rig/arm64/readme-steps.sh runs the commands of README.md and of the
    getting-started page as a Pi user would; it finds them by their fenced blocks, so an
    edit of a page that loses one stops it (which otherwise shows only in its slow run)."""
    r = subprocess.run(["bash", os.path.join(ROOT, "tests/rig/arm64/readme-steps.sh"), "--print-steps",
                        "--suite", suite], capture_output=True, text=True, timeout=180,
                       env={**os.environ, "KORVANE_README_DIST": "/nonexistent"})
    assert r.returncode == 0, r.stdout + r.stderr
    steps = dict(re.findall(r"^==== (\w+)\n(.*?)(?=^==== |\Z)", r.stdout, re.M | re.S))
    assert set(steps) == {"wheel", "source", "groups"}, r.stdout
    wheel, source, groups = steps["wheel"], steps["source"], steps["groups"]
    assert re.search(rf"^python3 -m venv --system-site-packages ~/venv && ~/venv/bin/pip install "
                     rf"korvane-\S+-{wheel_tag}-{wheel_tag}-manylinux_\S+_aarch64\.whl$", wheel, re.M), wheel
    # the source: apt with git, the clone (of the checkout's bundle), the same kind of venv, the build,
    # the doctor and the example, each of those two run by the checker's wrapper for a machine with no Pi
    for line in [r"sudo apt update && sudo apt install git g\+\+ cmake python3-dev python3-venv",
                 r"git clone ~/korvane-source\.bundle korvane && cd korvane\b.*",
                 r"python3 -m venv --system-site-packages ~/venv\b.*",
                 r"~/venv/bin/pip install -v \.\s.*",
                 r"doctor_here ~/venv/bin/korvane doctor\b.*",
                 r"no_pi_here ~/venv/bin/python examples/blink\.py\b.*"]:
        assert re.search(rf"^{line}$", source, re.M), (line, source)
    assert re.search(r"^sudo groupadd ", groups, re.M) and re.search(r"^sudo usermod -aG gpio,i2c ", groups, re.M), groups
