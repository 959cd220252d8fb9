# SPDX-License-Identifier: MIT
"""What hem's test suites share: the command-line options that name what is
tested, and the run's discipline of scripts/tool.py, so that a suite, like
any tool, ends every process it started and removes its scratch folders
however it ends, and a stopped suite exits with 128 and the signal's number.
Scratch folders (tmp_path) are in the run's own folder, in TMPDIR.
"""
import os
import shlex
import shutil
import subprocess

import pytest

import tool
import wine


def pytest_addoption(parser):
    parser.addoption("--hem", type=tool.existing_file, help="the hem to test")
    parser.addoption("--runner", metavar="COMMAND",
                     help="the emulator, with its options, for a hem built for another "
                     "processor")
    parser.addoption("--wine", metavar="WINE64", type=tool.existing_file,
                     help="--hem is hem.exe, run under Wine's loader WINE64")
    parser.addoption("--console-fixture", metavar="FIXTURE", type=tool.existing_file,
                     help="tests/read_only_console.cpp built for Windows")


def pytest_configure(config):
    tool.start()
    # xdist's workers find their folders in the one that their controller gave.
    if not hasattr(config, "workerinput") and not config.option.basetemp:
        config.option.basetemp = tool.scratch("pytest")


def pytest_sessionfinish(session):
    if tool.stopped_by():
        session.exitstatus = 128 + tool.stopped_by()


def pytest_unconfigure(config):
    tool.finish()


@pytest.fixture(scope="session")
def hem(request):
    """The hem to test, as --hem names it."""
    path = request.config.getoption("hem")
    if not path:
        pytest.skip("needs --hem")
    return path


@pytest.fixture(scope="session")
def runner(request):
    """What hem runs under: Wine's loader, an emulator, or nothing."""
    if request.config.getoption("wine"):
        return [request.getfixturevalue("windows").loader]
    return shlex.split(request.config.getoption("runner") or "")


@pytest.fixture(scope="session")
def windows(request):
    """A Wine prefix of the run's own, when --hem is hem.exe; else the test
    is skipped."""
    loader = request.config.getoption("wine")
    if not loader:
        pytest.skip("needs --wine: hem.exe under Wine")
    return wine.Wine(loader)


@pytest.fixture(scope="session")
def natively(request):
    """Skips a test that needs a hem without Windows text mode."""
    if request.config.getoption("wine"):
        pytest.skip("Windows text mode translates CR LF and Ctrl-Z")


@pytest.fixture(scope="session")
def copy_of_the_tree():
    """A function that copies the checkout as it is, but for build/ and
    .git/, into a scratch folder of its own, and returns the copy's path:
    a tool that goes ahead there writes only there. With clone=True the copy
    is a git repository, as the tools that need a clone ask."""
    def copy(name="tree", clone=False):
        tree = os.path.join(tool.scratch(name), "hem")
        shutil.copytree(tool.ROOT, tree, ignore=lambda folder, names: [
            n for n in names if n == "__pycache__" or
            (folder == tool.ROOT and n in ("build", ".git"))])
        if clone:
            subprocess.run(["git", "init", "-q", tree], check=True)
        return tree
    return copy


@pytest.fixture(scope="session")
def neighbour():
    """A neighbour on a shared machine, as a command for sh: it keeps making
    and removing files in /tmp and in the home folder's .cache, and keeps
    one of each."""
    return """
        mkdir -p ~/.cache
        touch /tmp/neighbour-stays ~/.cache/neighbour-stays
        while :; do
          f=$(mktemp /tmp/neighbour-XXXXXX) && rm -f "$f"
          g=$(mktemp ~/.cache/neighbour-XXXXXX) && rm -f "$g"
          sleep 0.01
        done"""
