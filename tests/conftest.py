# SPDX-License-Identifier: MIT
"""What hem's test suites share: the command-line options that name what is
tested, and the run's discipline of scripts/tool.py, so that a suite, like
any tool, ends every process it started and removes its scratch folders
however it ends, and a stopped suite exits with 128 and the signal's number.
Scratch folders (tmp_path) are in TMPDIR beside the run's own folder, and
go with the run.

A suite that tests hem, run without --hem, ends with pytest's usage error
(status 4) and makes nothing. A test marked needs(FACILITY, ...) skips,
naming it, where this system does not give a facility of
places.FACILITIES.
"""
import os
import secrets
import shlex
import shutil
import subprocess
import tempfile

import pytest

import places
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
    parser.addoption("--build-folder", metavar="FOLDER",
                     default=os.path.join(tool.ROOT, "build"),
                     help="where a test may write programs and run them, below scratch/ "
                     "(TMPDIR may be mounted noexec): the build folder of the tests "
                     "(default: build/ of the checkout)")


def distributing(config):
    """Whether this process is pytest-xdist's controller, which collects no
    tests and starts its workers as the session starts."""
    return config.getoption("dist", "no") != "no" and not hasattr(config, "workerinput")


# The folder of tmp_path, when this run chose it.
OWN_BASETEMP = pytest.StashKey[str]()


def start(config):
    """Starts the run of this process as the tools start theirs."""
    tool.start()
    if OWN_BASETEMP in config.stash:
        tool.at_end(lambda: shutil.rmtree(config.stash[OWN_BASETEMP], ignore_errors=True))


def pytest_configure(config):
    # pytest makes the folder of tmp_path when a test first asks for one:
    # beside the run's own folder in TMPDIR, under a name of its own, and it
    # goes with the run. (xdist gives each worker one inside its
    # controller's, and a contributor's own --basetemp stays.)
    if not config.option.basetemp:
        config.stash[OWN_BASETEMP] = config.option.basetemp = os.path.join(
            tempfile.gettempdir(), f"hem-pytest-{secrets.token_hex(8)}")
    if distributing(config):
        start(config)


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # A suite run without the hem it tests has nothing to test: a usage
    # error (status 4), said before the run makes anything, not a pass on
    # skipped tests.
    if not config.getoption("hem"):
        suites = sorted({os.path.relpath(item.path, tool.ROOT) for item in items
                         if "hem" in item.fixturenames})
        if suites:
            raise pytest.UsageError(f"{' '.join(suites)} test{'' if len(suites) > 1 else 's'} "
                                    "a hem: name it with --hem HEM")
    if not distributing(config):
        start(config)
    # A test that needs what this system does not give is skipped, and the
    # skip names the test and what it lacks.
    for item in items:
        for mark in item.iter_markers("needs"):
            for name in mark.args:
                if not places.possible(name):
                    item.add_marker(pytest.mark.skip(
                        reason=f"needs {name}, which this run does not have (as in "
                        f"{places.FACILITIES[name].lacking_in})"))


def pytest_sessionfinish(session):
    if tool.stopped_by():
        session.exitstatus = 128 + tool.stopped_by()


# First of the hooks: one that writes to an output that is gone (its reader
# stopped with the run) must not keep the run from ending its processes.
@pytest.hookimpl(tryfirst=True)
def pytest_unconfigure(config):
    tool.finish()
    if tool.stopped_by():
        tool.leave(128 + tool.stopped_by())


@pytest.fixture(scope="session")
def hem(request):
    """The hem to test, as --hem names it."""
    return request.config.getoption("hem")


@pytest.fixture(scope="session")
def runner(request):
    """What hem runs under: Wine's loader, an emulator, or nothing."""
    if request.config.getoption("wine"):
        return [request.getfixturevalue("wine_prefix").loader]
    return shlex.split(request.config.getoption("runner") or "")


@pytest.fixture(scope="session")
def wine_prefix(request):
    """A Wine prefix of the run's own (wine.Wine), when --hem is hem.exe;
    else the test is skipped."""
    loader = request.config.getoption("wine")
    if not loader:
        pytest.skip("needs --wine: hem.exe under Wine")
    return wine.Wine(loader)


@pytest.fixture(scope="session")
def native_hem(request):
    """Skips the test when the hem under test is hem.exe under Wine, whose
    text mode translates CR LF and Ctrl-Z."""
    if request.config.getoption("wine"):
        pytest.skip("needs a native hem: hem.exe's text mode translates CR LF and Ctrl-Z")


@pytest.fixture(scope="session")
def runnable(request):
    """A function that makes a new folder NAME-... where a test may write
    programs and run them: in scratch/ of --build-folder, as TMPDIR may be
    mounted noexec. The folders go with the run."""
    below = os.path.join(request.config.getoption("build_folder"), "scratch")
    os.makedirs(below, exist_ok=True)
    run = tempfile.mkdtemp(prefix="pytest-", dir=below)
    tool.at_end(lambda: shutil.rmtree(run, ignore_errors=True))
    return lambda name: tempfile.mkdtemp(prefix=f"{name}-", dir=run)


@pytest.fixture(scope="session")
def copy_of_the_tree(runnable):
    """A function that copies the checkout as it is, but for build/ and
    .git/, into a folder of its own where programs may run (`runnable`), and
    returns the copy's path: a tool that goes ahead there writes only there.
    With clone=True the copy is a git repository, as the tools that need a
    clone ask; with `where`, it is in that folder instead."""
    def copy(name="tree", clone=False, where=None):
        folder = tempfile.mkdtemp(prefix=f"{name}-", dir=where) if where else runnable(name)
        tree = os.path.join(folder, "hem")
        shutil.copytree(tool.ROOT, tree, ignore=lambda folder, names: [
            n for n in names if n == "__pycache__" or
            (folder == tool.ROOT and n in ("build", ".git"))])
        if clone:
            subprocess.run(["git", "init", "-q", tree], check=True)
        return tree
    return copy


@pytest.fixture(scope="session")
def ctest_copy():
    """A function that copies the CTest files of a build tree BUILD into
    build/NAME of a scratch tree of its own (NAME is BUILD's own name) and
    returns that tree: CTest run in the copy runs the build's tests, as
    their files name them, but writes its Testing/ folder there, in the
    tree's build/. (CTest, -N included, replaces the LastTest.log of the
    build tree that it runs in, which keeps the output of a failed test of
    the run that this test may be part of.)"""
    def copy(build):
        tree = tool.scratch("ctest")
        for below, _, files in os.walk(build):
            if "CTestTestfile.cmake" in files:
                into = os.path.join(tree, "build", os.path.basename(build),
                                    os.path.relpath(below, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(below, "CTestTestfile.cmake"), into)
        return tree
    return copy


@pytest.fixture(scope="session")
def neighbour():
    """A neighbour on a shared machine, as a command for sh: it keeps making
    and removing files in /tmp and in the home folder's .cache, and keeps
    one of each, named for its process, while it runs. SIGTERM ends it, its
    files removed, without one in the making."""
    return """
        mkdir -p ~/.cache
        touch /tmp/neighbour-stays-$$ ~/.cache/neighbour-stays-$$
        trap 'rm -f "$f" "$g" /tmp/neighbour-stays-$$ ~/.cache/neighbour-stays-$$; exit' TERM
        while :; do
          f=$(mktemp /tmp/neighbour-XXXXXX) && rm -f "$f"
          g=$(mktemp ~/.cache/neighbour-XXXXXX) && rm -f "$g"
          sleep 0.01
        done"""
