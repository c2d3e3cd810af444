"""The release's own files agree with each other: the workflow that publishes runs only the
command the suite runs, one version is named everywhere, and the release command refuses a
tag that is not that version before it builds anything."""
import os
import re
import signal
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def version():
    (v,) = re.findall(r'^version = "([^"]+)"$', read("pyproject.toml"), re.M)
    return v


def test_the_release_workflow_runs_only_what_the_suite_runs_and_publishes_without_a_token():
    workflow = read(".github/workflows/release.yml")
    runs = re.findall(r"^\s*(?:- )?run:\s*(.+?)\s*$", workflow, re.M)
    assert runs, "the workflow runs nothing"
    run_tests = read("run-tests")
    for command in runs:
        assert re.search(rf"^\s*{re.escape(command)}\s*$", run_tests, re.M), \
            f"the release workflow runs {command!r}, which ./run-tests does not"
    uses = {u.split("@")[0] for u in re.findall(r"^\s*(?:- )?uses:\s*(\S+)", workflow, re.M)}
    assert uses <= {"actions/checkout", "actions/upload-artifact", "actions/download-artifact",
                    "pypa/gh-action-pypi-publish"}, uses
    assert re.search(r"^\s*tags:\s*\[\"v\*\"\]", workflow, re.M), "not started by a version tag"
    assert re.search(r"^\s*id-token:\s*write\s*$", workflow, re.M), "no OIDC token: not trusted publishing"
    assert not re.search(r"password|api[-_]token|secrets\.", workflow, re.I), "a PyPI secret in the workflow"


@pytest.mark.parametrize("name, pattern", [
    ("README.md", r"korvane-(\d+\.\d+\.\d+[^-\s]*?)(?:-cp\d+|\.tar\.gz)"),
    ("docs/getting-started-pi.md", r"korvane-(\d+\.\d+\.\d+[^-\s]*?)(?:-cp\d+|\.tar\.gz)"),
    ("CHANGELOG.md", r"^## (\d+\.\d+\.\d+\S*)\s*$"),
])
def test_the_version_is_the_one_in_pyproject(name, pattern):
    found = re.findall(pattern, read(name), re.M)
    assert found, f"{name} names no version"
    if name == "CHANGELOG.md":  # the newest section first
        assert found[0] == version(), found
    else:
        assert set(found) == {version()}, found


def test_the_release_command_refuses_a_tag_that_is_not_the_version(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["KORVANE_RELEASE_TAG"] = "v" + version() + ".post1"
    # its own process group: one that went on to build is stopped with all it started
    p = subprocess.Popen(["bash", os.path.join(ROOT, "tools", "release.sh"), str(tmp_path / "out")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        pytest.fail("tools/release.sh went on to build with a tag that is not the version")
    assert p.returncode != 0
    assert f"the tag v{version()}.post1 is not v{version()}" in err, err
    assert not (tmp_path / "out").exists(), "it went on to make the release files"
