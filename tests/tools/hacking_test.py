# SPDX-License-Identifier: MIT
"""HACKING.md, a contributor's way in, and docs/tools.md, the tools', hold
to the tree: docs/tools.md names every step that scripts/check runs and
every preset that cmake lists, each as `name`, and every facility that a
check may need, so that a new one cannot go undocumented; each selection of
tests in either builds its preset first, runs as written, with a python3
first on PATH that has no pytest, and selects some tests, those that its
pattern names; no line of either is too long for a source package; and each
test file says how to run it with Debian's Python.

  /usr/bin/python3 -B -m pytest tests/tools/hacking_test.py

A selection needs the build that it names: those of the wine preset run in
its suite (-k wine). The builds' LastTest.log stays as it was.
"""
import ast
import os
import re
import shutil
import subprocess

import pytest

import check
import harness
import tool

HACKING = os.path.join(tool.ROOT, "HACKING.md")
TOOLS = os.path.join(tool.ROOT, "docs", "tools.md")


@pytest.fixture(scope="module")
def named():
    with open(TOOLS, encoding="utf-8") as f:
        return set(re.findall(r"`([^`\s]+)`", f.read()))


def test_every_step(named):
    steps = [step.name for step in check.steps()]
    assert len(steps) > 1
    assert sorted(set(steps) - named) == [], "steps missing in docs/tools.md"


def test_every_preset(named):
    presets = re.findall(r'^  "([^"]+)"', tool.output_of("cmake", "--list-presets=all",
                                                          cwd=tool.ROOT), re.M)
    assert len(presets) > 1
    assert sorted(set(presets) - named) == [], "presets missing in docs/tools.md"


def test_every_facility():
    """Each facility that a check may need has its row in the table of what
    a machine may lack."""
    with open(TOOLS, encoding="utf-8") as f:
        rows = re.findall(r"^\| ([^|`]+?) \|", f.read(), re.M)
    assert sorted(set(harness.FACILITIES) - set(rows)) == [], \
        "facilities missing in docs/tools.md"


@pytest.mark.parametrize("path", [HACKING, TOOLS], ids=["HACKING.md", "docs/tools.md"])
def test_no_line_is_too_long_for_a_source_package(path):
    """lintian names a line of more than 512 characters in a source package."""
    with open(path, encoding="utf-8") as f:
        long = [number for number, line in enumerate(f, 1) if len(line.rstrip("\n")) > 512]
    assert long == [], f"lines longer than 512 characters: {long}"


def anchor(heading):
    """The anchor of a Markdown heading, as the Markdown pages of forges make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_the_documents_links_lead_somewhere():
    """Each link of the Markdown documents to a file of the tree, and to a
    heading of it, leads to one: a document that moves a section keeps its
    readers."""
    pages = [os.path.join(tool.ROOT, name) for name in ("README.md", "HACKING.md",
                                                         "CHANGELOG.md")]
    pages += [os.path.join(tool.ROOT, "docs", name)
              for name in os.listdir(os.path.join(tool.ROOT, "docs")) if name.endswith(".md")]
    broken = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            links = re.findall(r"\]\(([^)\s]+)\)", f.read())
        for link in links:
            if re.match(r"\w+:", link):  # another site
                continue
            target, _, heading = link.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), target)) \
                if target else page
            if not os.path.exists(path):
                broken.append(f"{os.path.relpath(page, tool.ROOT)}: {link}")
            elif heading:
                with open(path, encoding="utf-8") as f:
                    anchors = {anchor(line.lstrip("#")) for line in f if line.startswith("#")}
                if heading not in anchors:
                    broken.append(f"{os.path.relpath(page, tool.ROOT)}: {link}")
    assert broken == [], "links that lead nowhere"


def commands_in(path):
    """Every line of the code blocks of the Markdown file at path, a command
    continued by backslashes joined into one, without its comment."""
    with open(path, encoding="utf-8") as f:
        blocks = re.findall(r"^```sh\n(.*?)^```", f.read(), re.M | re.S)
    joined = "\n".join(blocks).replace("\\\n", "")
    return [re.sub(r"\s+#.*$", "", " ".join(line.split())) for line in joined.splitlines()]


def selection(command):
    """The selection of tests that a command ends in: a ctest command that
    names tests with -R or -E, or a pytest command that picks them with -k;
    None for another command."""
    last = command.split(" && ")[-1]
    if re.match(r"ctest .* -[RE] ", last) or re.match(r"/usr/bin/python3 -B -m pytest .* -k ",
                                                      last):
        return last
    return None


# The documents' commands that select tests, as written.
SELECTIONS = sorted({command for path in (HACKING, TOOLS) for command in commands_in(path)
                     if selection(command)})


def built_preset(command):
    """The preset whose build the selection runs: --preset NAME of ctest, or
    the build/NAME/ of the hem that pytest is given."""
    found = re.search(r"--preset (\S+)", selection(command)) or \
        re.search(r"--hem build/([^/]+)/", selection(command))
    return found[1]


@pytest.mark.parametrize("command", SELECTIONS)
def test_a_selection_builds_first(command):
    """CTest and pytest run what is built: a selection that does not build
    its preset first would pass on the hem of an earlier build."""
    preset = built_preset(command)
    builds = command.split(" && ")[:-1]
    assert f"cmake --build --preset {preset}" in builds or \
        f"cmake --workflow --preset {preset}" in builds, \
        f"it does not build the {preset} preset first"


def test_the_documents_show_selections():
    assert len(SELECTIONS) > 1


def test_the_tests_name_debians_python():
    """Each test file's own command runs pytest on Debian's Python, as the
    test command does: a python3 first on PATH (a venv's, pyenv's) has no
    pytest."""
    for folder in ("tests", "tests/tools"):
        for name in sorted(os.listdir(os.path.join(tool.ROOT, folder))):
            if name.endswith("_test.py"):
                with open(os.path.join(tool.ROOT, folder, name)) as f:
                    text = ast.get_docstring(ast.parse(f.read())) or ""
                runs = re.findall(r"^ *(\S*python3\S*) -B -m pytest ", text, re.M)
                assert runs, f"{folder}/{name} does not say how it is run"
                assert set(runs) == {"/usr/bin/python3"}, name


@pytest.fixture(scope="module")
def listing_tree(ctest_copy):
    """Copies of the presets' test files that are built (conftest.ctest_copy),
    with the presets beside them, where `ctest --preset NAME ... -N` lists
    the tests as in the checkout, without replacing the build's LastTest.log."""
    tree = tool.scratch("listing")
    for name in ("CMakePresets.json", "cmake/base-presets.json", "cmake/linux-presets.json"):
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy(os.path.join(tool.ROOT, name), os.path.join(tree, name))
    builds = os.path.join(tool.ROOT, "build")
    for build in os.listdir(builds) if os.path.isdir(builds) else []:
        if os.path.exists(os.path.join(builds, build, "CTestTestfile.cmake")):
            shutil.copytree(os.path.join(ctest_copy(os.path.join(builds, build)), "build"),
                            os.path.join(tree, "build"), dirs_exist_ok=True)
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
        return set(re.findall(r"^\s*Test\s+#\d+: (\S+)(?: \(Disabled\))?$", done.stdout, re.M))
    return {line for line in done.stdout.splitlines() if "::" in line}


@pytest.fixture
def python3_without_pytest(runnable):
    """The environment of a contributor whose python3 first on PATH, a venv's
    or pyenv's, has no pytest."""
    folder = runnable("python3")
    python3 = os.path.join(folder, "python3")
    with open(python3, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n')  # -S: no site packages
    os.chmod(python3, 0o755)
    return dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}")


@pytest.mark.parametrize("command", SELECTIONS)
def test_a_selection_runs_as_written_and_selects_what_it_names(command, python3_without_pytest,
                                                               listing_tree):
    """The command's selection lists some of the tests, those that its
    pattern names, with a python3 first on PATH that has no pytest."""
    command = selection(command)
    preset = re.search(r"--preset (\S+)", command)
    for path in re.findall(r"build/\S+", command) + \
            ([f"build/{preset[1]}/CTestTestfile.cmake"] if preset else []):
        if not os.path.exists(os.path.join(tool.ROOT, path)):
            pytest.skip(f"the command needs {path}, which is not built")
    if command.startswith("ctest "):
        every = selected(f"ctest --preset {preset[1]}", python3_without_pytest, listing_tree)
        pattern = re.search(r" -([RE]) (\S+)", command)
        wanted = {name for name in every
                  if bool(re.search(pattern[2].strip("'\""), name)) == (pattern[1] == "R")}
    else:
        every = selected(re.sub(r" -k \S+", "", command), python3_without_pytest, listing_tree)
        word = re.search(r" -k (\S+)", command)[1]
        wanted = {name for name in every if word.lower() in name.lower()}
    assert set() < wanted < every, "it selects no test, or every test"
    assert selected(command, python3_without_pytest, listing_tree) == wanted
