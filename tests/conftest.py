# SPDX-License-Identifier: MIT
"""What hem's test suites share: the command-line options that name what is
tested, and the run's discipline of tests/harness.py, so that a suite ends
every process it started and removes its scratch folders however it ends,
and a stopped suite exits with 128 and the signal's number. Scratch folders
(tmp_path) are in the run's own folder in TMPDIR, and go with the run.

A suite that tests hem, run without --hem, ends with pytest's usage error
(status 4) and leaves nothing. A test marked needs(FACILITY, ...) skips,
naming it, where this system does not give a facility of
harness.FACILITIES, and one marked packages(PACKAGE, ...) where the build
under test lacks a Debian package.
"""
import os
import shlex
import shutil
import tempfile

import pytest

import harness


def pytest_addoption(parser):
    parser.addoption("--hem", type=harness.existing_file, help="the hem to test")
    parser.addoption("--runner", metavar="COMMAND",
                     help="the emulator, with its options, for a hem built for another "
                     "processor")
    parser.addoption("--wine", metavar="WINE64", type=harness.existing_file,
                     help="--hem is hem.exe, run under Wine's loader WINE64")
    parser.addoption("--console-fixture", metavar="FIXTURE", type=harness.existing_file,
                     help="tests/read_only_console.cpp built for Windows")
    parser.addoption("--build-folder", metavar="FOLDER", default=harness.BUILD,
                     help="where a test may write programs and run them, below scratch/ "
                     "(TMPDIR may be mounted noexec): the build folder of the tests "
                     "(default: build/ of the checkout)")


def pytest_configure(config):
    # Each process of a run starts it as the tools start theirs: pytest-xdist's
    # controller and each of its workers.
    folder = harness.start()
    # pytest makes the folder of tmp_path when a test first asks for one: in
    # the run's own folder, where it goes with the run. (xdist gives each
    # worker one inside its controller's, and a contributor's own --basetemp
    # stays.)
    if not config.option.basetemp:
        config.option.basetemp = os.path.join(folder, "pytest")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # A suite run without the hem it tests has nothing to test: a usage
    # error (status 4), not a pass on skipped tests.
    if not config.getoption("hem"):
        suites = sorted({os.path.relpath(item.path, harness.ROOT) for item in items
                         if "hem" in item.fixturenames})
        if suites:
            raise pytest.UsageError(f"{' '.join(suites)} test{'' if len(suites) > 1 else 's'} "
                                    "a hem: name it with --hem HEM")
    # A test that needs what this system does not give, or a package that
    # a build configured with -DHEM_TESTS_MAY_SKIP=ON lacks (it names them
    # in HEM_MISSING_PACKAGES), is skipped, and the skip names what it lacks.
    lacking_packages = os.environ.get("HEM_MISSING_PACKAGES", "").split()
    for item in items:
        for mark in item.iter_markers("needs"):
            for name in mark.args:
                if not harness.possible(name):
                    item.add_marker(pytest.mark.skip(
                        reason=f"needs {name}, which this run does not have (as in "
                        f"{harness.FACILITIES[name].lacking_in})"))
        for mark in item.iter_markers("packages"):
            if lacking := [name for name in mark.args if name in lacking_packages]:
                item.add_marker(pytest.mark.skip(
                    reason=f"needs {' '.join(lacking)}, which this build lacks "
                    "(HEM_TESTS_MAY_SKIP)"))


def pytest_sessionfinish(session):
    if harness.stopped_by():
        session.exitstatus = 128 + harness.stopped_by()


# First of the hooks: one that writes to an output that is gone (its reader
# stopped with the run) must not keep the run from ending its processes.
@pytest.hookimpl(tryfirst=True)
def pytest_unconfigure(config):
    harness.finish()
    if harness.stopped_by():
        harness.leave(128 + harness.stopped_by())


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
    """A Wine prefix of the run's own (harness.Wine), when --hem is hem.exe;
    else the test is skipped."""
    loader = request.config.getoption("wine")
    if not loader:
        pytest.skip("needs --wine: hem.exe under Wine")
    return harness.Wine(loader)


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
    harness.at_end(lambda: shutil.rmtree(run, ignore_errors=True))
    return lambda name: tempfile.mkdtemp(prefix=f"{name}-", dir=run)
