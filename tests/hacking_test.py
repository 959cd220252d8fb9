# SPDX-License-Identifier: MIT
"""HACKING.md names every step that scripts/check runs and every preset that
cmake lists, each as `name`, and every facility that a check may need, so
that a new one cannot go undocumented; its selections of single tests run
as written, with a python3 first on PATH that has no pytest, and select
by name what its text says they select.

  /usr/bin/python3 -B -m pytest tests/hacking_test.py

The selections need the builds that they name: the check preset's, and for
the one under Wine the wine preset's, whose suite runs that one
(-k "under Wine"). The check preset's LastTest.log stays as it was.
"""
import os
import re
import shutil
import subprocess

import pytest

import check
import places
import tool


@pytest.fixture(scope="module")
def named():
    with open(os.path.join(tool.ROOT, "HACKING.md"), encoding="utf-8") as f:
        return set(re.findall(r"`([^`\s]+)`", f.read()))


def test_every_step(named):
    steps = [step.name for step in check.steps()]
    assert len(steps) > 1
    assert sorted(set(steps) - named) == [], "steps missing in HACKING.md"


def test_every_preset(named):
    presets = re.findall(r'^  "([^"]+)"', tool.output_of("cmake", "--list-presets=all",
                                                          cwd=tool.ROOT), re.M)
    assert len(presets) > 1
    assert sorted(set(presets) - named) == [], "presets missing in HACKING.md"


def test_every_facility():
    """Each facility that a check may need has its row in the table of what
    a machine may lack."""
    with open(os.path.join(tool.ROOT, "HACKING.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| ([^|`]+?) \|", f.read(), re.M)
    assert sorted(set(places.FACILITIES) - set(rows)) == [], "facilities missing in HACKING.md"


# The selections of "One test" as HACKING.md writes them, each with the tests
# that its text says it selects, out of every test that the check preset
# lists (for ctest) or that pytest collects (for pytest).
PROCESS = "process_test.py::"  # as pytest names them from tests/, its rootdir
SELECTIONS = [
    pytest.param("ctest --preset check -R process", lambda every: {"process"}, id="ctest -R"),
    pytest.param("ctest --preset check -E huge_streams",
                 lambda every: every - {"huge_streams"}, id="ctest -E"),
    pytest.param("/usr/bin/python3 -B -m pytest tests/process_test.py --hem build/check/hem "
                 "-k closed_pipe -v",
                 lambda every: {f"{PROCESS}TestPosixStatus::test_closed_pipe_with_sigpipe_ignored",
                                f"{PROCESS}TestPosixStatus::"
                                "test_closed_pipe_with_default_sigpipe_ends_by_signal"},
                 id="pytest -k"),
    pytest.param("/usr/bin/python3 -B -m pytest tests/process_test.py --hem build/wine/hem.exe "
                 "--wine /usr/lib/wine/wine64 --console-fixture "
                 "build/wine/tests/read_only_console.exe -k console",
                 lambda every: {f"{PROCESS}TestDevice::{name}" for name in (
                     "test_console_shows_each_line_when_it_is_complete",
                     "test_failing_console_write[no final LF]",
                     "test_failing_console_write[final LF]")},
                 id="pytest -k under Wine"),
]


def commands_in_hacking():
    """Every line of HACKING.md's code blocks, a command continued by
    backslashes joined into one."""
    with open(os.path.join(tool.ROOT, "HACKING.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```", f.read(), re.M | re.S)
    joined = "\n".join(blocks).replace("\\\n", "")
    return {re.sub(r"\s+#.*$", "", " ".join(line.split())) for line in joined.splitlines()}


@pytest.fixture(scope="module")
def listing_tree(ctest_copy):
    """A copy of the check preset's test files (conftest.ctest_copy) with the
    presets beside it, where `ctest --preset check ... -N` lists the tests as
    in the checkout, without replacing build/check's LastTest.log."""
    tree = ctest_copy(os.path.join(tool.ROOT, "build", "check"))
    for name in ("CMakePresets.json", "cmake/base-presets.json", "cmake/linux-presets.json"):
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy(os.path.join(tool.ROOT, name), os.path.join(tree, name))
    return tree


def selected(command, env, listing_tree):
    """The names of what command selects, as ctest -N (in listing_tree) or
    pytest --collect-only lists them."""
    ctest = command.startswith("ctest ")
    # pytest lists test ids, one a line, at a verbosity of -1 alone.
    listing = " -N" if ctest else " --collect-only" + " -q" * (command.split().count("-v") + 1)
    done = subprocess.run(["sh", "-c", command + listing], env=env,
                          cwd=listing_tree if ctest else tool.ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    if ctest:
        return set(re.findall(r"^\s*Test\s+#\d+: (\S+)$", done.stdout, re.M))
    return {line for line in done.stdout.splitlines() if "::" in line}


@pytest.fixture
def python3_without_pytest():
    """The environment of a contributor whose python3 first on PATH, a venv's
    or pyenv's, has no pytest."""
    folder = tool.scratch("python3", runnable=True)
    python3 = os.path.join(folder, "python3")
    with open(python3, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n')  # -S: no site packages
    os.chmod(python3, 0o755)
    return dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}")


@pytest.mark.parametrize("command, expected", SELECTIONS)
def test_a_selection_selects_what_the_text_says(command, expected, python3_without_pytest,
                                                listing_tree):
    assert command in commands_in_hacking(), "not in HACKING.md as written here"
    for path in re.findall(r"build/\S+", command):
        if not os.path.exists(os.path.join(tool.ROOT, path)):
            pytest.skip(f"the command names {path}, which is not built")
    everything = "ctest --preset check" if command.startswith("ctest ") else \
        re.sub(r" -k \S+", "", command)
    every = selected(everything, python3_without_pytest, listing_tree)
    wanted = expected(every)
    assert wanted <= every, "the text names tests that there are not"
    assert selected(command, python3_without_pytest, listing_tree) == wanted
