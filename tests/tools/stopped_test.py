# SPDX-License-Identifier: MIT
"""hem's tools, stopped in their middle, end at once and leave nothing behind.

  /usr/bin/python3 -B -m pytest tests/tools/stopped_test.py --hem HEM
  /usr/bin/python3 -B -m pytest tests/tools/stopped_test.py --hem HEM.EXE --wine WINE64 \
      --console-fixture FIXTURE
  /usr/bin/python3 -B -m pytest tests/tools/stopped_test.py -m bench

Each test starts a tool with a /tmp and a home of its own, in a process
group of its own, waits for a moment of its run (a process of a given
command line is running under it), and stops it as a time-out, a closed
terminal or Ctrl-C does: SIGTERM, SIGHUP or SIGINT to the tool alone, or to
its whole process group, as a terminal and `kill -- -PGID` send it. The tool
must then end with 128 and the signal's number, leave no process running
(this test is the subreaper of whatever the tool leaves), and leave nothing
in its /tmp and home, nor a file or a mount in the tree that it was given:
a neighbour's mounts meanwhile do not count.

Every tool is stopped while its first child is busy, and while it ignores
the signal: the child is a program of the test's own, found first on PATH.
With --wine the process tests of hem.exe are stopped under Wine, run by
pytest and by CTest; with a native --hem the tests of docs/scaling.md, run
by both, and this test itself while it stops them; -m bench stops bench/run
--quick --corpus prose --scale --windows, which needs the benchmark's tools.
"""
import os
import pwd
import re
import shlex
import signal
import stat
import subprocess
import time

import pytest

import children
import places
import tool

def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# Whom a stop is sent to: the run alone, as a supervisor signals the process
# that it started, or its whole process group, as a terminal's Ctrl-C and
# `kill -- -PGID` do, reaching every process of the run at once.
RUN, GROUP = "the run", "its group"


def stop(command, moment, signum, to=RUN, trees=(), reachable=(), env=None, private=True,
         cwd=None, own=None):
    """Runs command, in a process group of its own, until a process whose
    command line holds `moment` (bytes) runs under it, then sends signum to
    it or to its group, and checks that nothing of it is left: no process,
    and nothing in its places and the trees it is given, mounts included.
    The `reachable` paths stay where they are for it, unwatched. `own` are
    the places of an earlier run to run it in, which it must clean.

    A run that SIGKILL ends can clean nothing: then only its processes must
    be gone, and what it left is for the next run in the same places to
    clean. Returns (those places, what the run said)."""
    own = own or places.Places("stopped", env=env, trees=trees, reachable=reachable,
                               private=private)
    with open(os.path.join(tool.scratch(), "said"), "wb+") as output:
        run = subprocess.Popen(own.wrap(command), env=own.env, cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                               start_new_session=True)

        # The moment is a process below the command itself, whose own
        # command line may name it too.
        command_pid = own.pid(run)

        def at_the_moment():
            return run.poll() is not None or any(
                moment in line for line in children.living_below(command_pid).values())

        try:
            assert wait_for(at_the_moment, 600), f"{moment} never ran"
            if run.poll() is None:
                # The command leads its process group, under bubblewrap too.
                (os.killpg if to == GROUP else os.kill)(command_pid, signum)
            # A child that ignores the signal gets SIGKILL after the tools'
            # grace; the bound only keeps a fault from hanging the suite.
            run.wait(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        output.seek(0)
        said = output.read().decode(errors="replace")
    # 128 and the signal's number, or the signal itself, which a shell
    # reports so (CTest ends by it).
    assert run.returncode in (128 + signum, -signum), f"{moment} never ran? It said:\n{said}"
    # What the tool left would now be this process's: it is their subreaper.
    assert wait_for(lambda: not children.living_below(os.getpid()), 10), \
        f"left running: {children.living_below(os.getpid())}"
    if signum != signal.SIGKILL:
        left = own.left()
        assert left == [], f"left behind: {left}"
    return own, said


# --- every tool, with a child that is busy or ignores the signal ---

# A fresh Debian's mmdebstrap mounts in the system it makes, its first
# argument that is an absolute path, as the real one does.
MOUNTS = ('for a; do case $a in /*) mkdir -p "$a/proc" && mount -t tmpfs tmpfs "$a/proc"; '
          'break ;; esac; done\n')

INT, TERM, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP
# Each tool, how it is run ("DEB" is a package file), the first program it
# starts, which the test replaces, and the signals that stop it while that
# child is busy (sent to the tool alone) and while it ignores them (sent to
# the whole group, the child too).
TOOLS = [
    ("scripts/check", ["native"], "cmake", (INT, TERM)),
    ("scripts/cross", [], "cmake", (HUP, INT)),
    ("scripts/fresh-debian", ["--release", "bookworm", "true"], "mmdebstrap", (TERM, HUP)),
    ("scripts/fuzz", ["1"], "cmake", (INT, TERM)),
    ("scripts/lint", [], "git", (HUP, INT)),
    ("scripts/package", [], "cmake", (TERM, HUP)),
    ("scripts/packager", [], "git", (HUP, INT)),
    ("scripts/reproducible", [], "git", (INT, TERM)),
    ("scripts/elsewhere", [], "git", (HUP, INT)),
    ("bench/run", ["--quick"], "cmake", (TERM, HUP)),
    ("tests/installed_package_test", ["DEB"], "apt-get", (INT, TERM)),
    ("tests/process_test.py", [], "hem", (HUP, INT)),
    ("tests/scaling_test.py", [], "hem", (TERM, HUP)),
    ("tests/huge_stream_test.py", [], "hem", (INT, TERM)),
]
TO = dict(zip(children.CHILDREN, (RUN, GROUP)))
# scripts/fresh-debian makes a system as root, in a mount namespace, and
# scripts/packager adds a user; without root they would ask sudo.
NEEDS = {"scripts/fresh-debian": pytest.mark.needs("root", "mount namespaces"),
         "scripts/packager": pytest.mark.needs("root")}
STOPPED_TOOLS = [
    pytest.param(entry, args, program, child, signum,
                 id=f"{entry}-{child}-{signum.name} to {TO[child]}",
                 marks=[NEEDS[entry]] if entry in NEEDS else [])
    for entry, args, program, signals in TOOLS
    for child, signum in zip(children.CHILDREN, signals)]


@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    """A copy of the tree that counts as a clone."""
    return copy_of_the_tree(clone=True)


def fake_programs(tree, child, name):
    """A folder in the tree with `name`, a program that runs `child`, and
    the cross compiler that scripts/package looks for before it starts."""
    folder = os.path.join(tree, "build", f"fake-{name}-{child.split()[0]}")
    os.makedirs(folder, exist_ok=True)
    for program, text in ((name, (MOUNTS if name == "mmdebstrap" else "") +
                           children.CHILDREN[child]),
                          ("x86_64-w64-mingw32-g++", "exit 1")):
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{text}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return folder


@pytest.mark.parametrize("entry, args, program, child, signum", STOPPED_TOOLS)
@pytest.mark.usefixtures("native_hem")
def test_every_tool_stops_at_once(tree, entry, args, program, child, signum):
    fakes = fake_programs(tree, child, program)
    path = os.path.join(tree, entry)
    if entry.endswith(".py"):
        command = [*tool.PYTHON, "-m", "pytest", path, "--hem", os.path.join(fakes, "hem")]
    else:
        deb = os.path.join(tree, "README.md")
        command = [path, *(deb if arg == "DEB" else arg for arg in args)]
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])
    # The fresh system's mounts must not go where this test cannot see them.
    stop(command, fakes.encode(), signum, TO[child], trees=[tree], env=env, cwd=tree,
         private=entry != "scripts/fresh-debian")
    if entry == "scripts/fresh-debian":
        assert not os.path.exists(os.path.join(tree, "build", "fresh-debian", "bookworm",
                                               "root")), "the system is left"


# --- mounts: the tool's own count, a neighbour's do not ---

# A tool that mounts a file system in the tree it is given, and is stopped
# before it unmounts it.
LEAVES_A_MOUNT = ("mkdir -p left-mounted && mount -t tmpfs tmpfs left-mounted || exit 1; "
                  "trap 'kill $!; exit 143' TERM; sleep 300 & wait")


@pytest.mark.needs("root")
def test_a_mount_that_the_tool_leaves_fails(tree):
    try:
        with pytest.raises(AssertionError, match="left-mounted \\(still mounted\\)"):
            stop(["sh", "-c", LEAVES_A_MOUNT], b"sleep\x00300", signal.SIGTERM, trees=[tree],
                 cwd=tree, private=False)
    finally:
        for point in places.mounts_under(os.path.join(tree, "left-mounted")):
            subprocess.run(["umount", point], check=True)
        os.rmdir(os.path.join(tree, "left-mounted"))


# Another program that keeps mounting file systems in /tmp and in TMPDIR,
# beside the places of the tools stopped, and unmounting them again.
MOUNTING_NEIGHBOUR = """
    trap 'umount "$a" "$b" 2>/dev/null; rmdir "$a" "$b"; exit' TERM
    while :; do
      a=$(mktemp -d /tmp/neighbour-XXXXXX) && b=$(mktemp -d "$TMPDIR/neighbour-XXXXXX")
      mount -t tmpfs tmpfs "$a" && mount -t tmpfs tmpfs "$b"
      sleep 0.02
      umount "$a" "$b"; rmdir "$a" "$b"
    done"""


@pytest.mark.needs("root", "a /tmp of its own")
def test_a_neighbours_mounts_do_not_count(tree, hem, request):
    """Stopped tools, while a neighbour mounts and unmounts beside them, in
    the same mount namespace: as a stop test run directly with ctest shares
    the machine's. The two run in places of their own, which end with them."""
    own = places.Places("neighbour", trees=[tree], reachable=[os.path.dirname(hem)])
    stopped = [*tool.PYTHON, "-m", "pytest", __file__, "--hem", hem, *this_build(request), "-v",
               "-k", "lint"]
    script = (f"({MOUNTING_NEIGHBOUR}) & neighbour=$!; {shlex.join(stopped)}; "
              "status=$?; kill $neighbour; wait $neighbour; exit $status")
    done = subprocess.run(own.wrap(["sh", "-c", script]), env=own.env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lint = next(signals for entry, _, _, signals in TOOLS if entry == "scripts/lint")
    for child, signum in zip(children.CHILDREN, lint):
        assert f"[scripts/lint-{child}-{signum.name} to {TO[child]}] PASSED" in done.stdout, \
            done.stdout
    assert own.left() == [], "left behind"


# --- names in a /tmp that others may write ---

# An ordinary user's links, planted for each name that a run made and for
# the same name with each number in it replaced by each of the next pids.
# A run that makes its names with mkstemp or mkdtemp never follows one.
PLANT = """
import os, re, sys
folder, target, first = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
for index, name in enumerate(sys.argv[4:]):
    names = {name} | {re.sub(r"[0-9]+", str(pid), name) for pid in range(first, first + 3000)}
    for planted in names - set(os.listdir(folder)):
        os.symlink(os.path.join(target, f"via-{index}"), planted, dir_fd=folder)
"""


def made_in_tmp(command, own, seconds):
    """Runs command in the places `own` for `seconds`, or to its end, and
    returns the names that it made in its /tmp meanwhile."""
    run = subprocess.Popen(own.wrap(command), env=own.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    made, deadline = set(), time.monotonic() + seconds
    while run.poll() is None and time.monotonic() < deadline:
        made |= set(os.listdir(own.folder))
        time.sleep(0.005)
    if run.poll() is None:
        os.kill(own.pid(run), signal.SIGTERM)
    run.wait(timeout=60)
    return made - {"home"}


@pytest.mark.needs("root", "a /tmp of its own")
@pytest.mark.parametrize("maker", ["the busy neighbour", "the mounting neighbour",
                                   "a suite of hem's"])
def test_no_name_in_a_shared_tmp_can_be_planted(maker, neighbour, hem, native_hem, runnable):
    """A run's names in a /tmp that others may write, without the sticky bit
    (which would make the kernel refuse some links, where
    fs.protected_symlinks is set), cannot be planted: an ordinary user's
    links for each of them, and for the pids to come, lead root nowhere."""
    command = {"the busy neighbour": ["sh", "-c", neighbour],
               "the mounting neighbour": ["sh", "-c", MOUNTING_NEIGHBOUR],
               "a suite of hem's": [*tool.PYTHON, "-m", "pytest",
                                    os.path.join(tool.ROOT, "tests", "process_test.py"),
                                    "--hem", hem, "-k", "byte_exact"]}[maker]
    own = places.Places("shared", reachable=[os.path.dirname(hem)])
    os.chmod(own.folder, 0o777)
    target = runnable("root-only")  # outside /tmp, where the links lead
    names = made_in_tmp(command, own, 1)
    assert names, "the run made no name in /tmp"
    with open("/proc/sys/kernel/ns_last_pid") as f:
        first = int(f.read()) + 1
    folder = os.open(own.folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                        *tool.PYTHON, "-c", PLANT, str(folder), target, str(first), *names],
                       pass_fds=[folder], check=True)
    finally:
        os.close(folder)
    made_in_tmp(command, own, 1)
    assert os.listdir(target) == [], "a name that the run made in /tmp could be planted"


# --- at moments of the suites and the benchmark ---

def this_build(request):
    """The option that gives a pytest run started here this run's build folder."""
    return ["--build-folder", request.config.getoption("build_folder")]


def suite(hem, request, name, options=()):
    """The command that runs the suite `name` on hem, and the trees it is
    run in: pytest on its file ("pytest"), or CTest on its test of the build
    that made hem ("ctest"), in a copy of the build's test files, where
    CTest writes its Testing/ folder (the build's own LastTest.log is the
    one that this test's run writes)."""
    if request.param == "ctest":
        build = os.path.dirname(hem)
        tree = request.getfixturevalue("ctest_copy")(build)
        return ["ctest", "--test-dir", os.path.join(tree, "build", os.path.basename(build)),
                "--tests-regex", f"^{name}$"], [tree]
    return [*tool.PYTHON, "-m", "pytest", os.path.join(tool.ROOT, "tests", f"{name}_test.py"),
            "--hem", hem, *options, *this_build(request)], []


@pytest.fixture
def process_test(hem, request):
    """The process tests of hem.exe under Wine (in prefixes of their own)."""
    if not request.config.getoption("wine"):
        pytest.skip("needs --wine: hem.exe under Wine")
    return suite(hem, request, "process", ["--wine", request.config.getoption("wine"),
                                           "--console-fixture",
                                           request.config.getoption("console_fixture")])


# The moments of each suite, the signal, whom it is sent to, and whether
# pytest or CTest runs the suite.
WINE_MOMENTS = [
    pytest.param(b"wineboot.exe", TERM, RUN, "pytest", id="wineboot-SIGTERM to the run"),
    pytest.param(b"hem.exe", HUP, RUN, "pytest", id="hem.exe-SIGHUP to the run"),
    pytest.param(b"read_only_console.exe", INT, RUN, "pytest",
                 id="console-SIGINT to the run"),
    pytest.param(b"wineboot.exe", INT, GROUP, "pytest", id="wineboot-SIGINT to its group"),
    pytest.param(b"hem.exe", TERM, GROUP, "pytest", id="hem.exe-SIGTERM to its group"),
    pytest.param(b"hem.exe", TERM, GROUP, "ctest", id="hem.exe-SIGTERM to ctest's group"),
]


@pytest.mark.parametrize("moment, signum, to, process_test", WINE_MOMENTS,
                         indirect=["process_test"])
def test_the_wine_suite_at_a_moment(process_test, hem, moment, signum, to):
    command, trees = process_test
    stop(command, moment, signum, to, trees=trees, reachable=[os.path.dirname(hem)])


@pytest.fixture
def scaling_test(hem, native_hem, request):
    return suite(hem, request, "scaling")


SSH = pytest.mark.needs("loopback", "sshd")
SCALING_MOMENTS = [
    pytest.param(b"sshd", HUP, RUN, "pytest", id="sshd-SIGHUP to the run", marks=SSH),
    pytest.param(b"/parallel\0", TERM, RUN, "pytest", id="parallel-SIGTERM to the run"),
    pytest.param(b"ssh\0-F\0", INT, RUN, "pytest", id="ssh-SIGINT to the run", marks=SSH),
    pytest.param(b"sshd", TERM, GROUP, "pytest", id="sshd-SIGTERM to its group", marks=SSH),
    pytest.param(b"/parallel\0", TERM, GROUP, "ctest",
                 id="parallel-SIGTERM to ctest's group"),
    pytest.param(b"sshd", INT, GROUP, "ctest", id="sshd-SIGINT to ctest's group", marks=SSH),
]


@pytest.mark.parametrize("moment, signum, to, scaling_test", SCALING_MOMENTS,
                         indirect=["scaling_test"])
def test_the_scaling_test_at_a_moment(scaling_test, hem, moment, signum, to):
    command, trees = scaling_test
    stop(command, moment, signum, to, trees=trees, reachable=[os.path.dirname(hem)])


@pytest.mark.needs("loopback", "sshd")
@pytest.mark.parametrize("signum, to", [(TERM, RUN), (HUP, GROUP)],
                         ids=["SIGTERM to the run", "SIGHUP to its group"])
def test_this_test_while_it_waits(hem, native_hem, request, signum, to):
    """This test, stopped while it waits to stop the scaling test."""
    this = [*tool.PYTHON, "-m", "pytest", os.path.abspath(__file__), "--hem", hem,
            *this_build(request), "-k", "test_the_scaling_test_at_a_moment and sshd-SIGHUP"]
    stop(this, b"scaling_test.py", signum, to, reachable=[os.path.dirname(hem)])


# --- killed: a run that SIGKILL ends leaves what its next run removes ---

@pytest.fixture(scope="module")
def committed_tree(copy_of_the_tree):
    """A copy of the tree as it is, committed: a clone whose last commit it is."""
    return copy_of_the_tree("committed", commit="the tree as it is")


# Each: the run, the moment that SIGKILL ends it, the moment that SIGTERM
# stops its next run in the same places, and what that next run says it
# removed.
KILLED = [
    pytest.param("scripts/packager", b"/usr/bin/ctest\0", b"dh_auto_configure",
                 r"removed the user (hem-build-\w+), which a run that was killed left",
                 id="scripts/packager in its build's tests",
                 marks=[pytest.mark.needs("root"), pytest.mark.packages("debhelper")]),
    pytest.param("tests/scaling_test.py", b"sshd", b"sshd",
                 r"removed /tmp/(hem-pytest-\w+), which a run that was killed left",
                 id="the scaling test while sshd runs", marks=SSH),
    pytest.param("tests/process_test.py", b"hem.exe", b"hem.exe",
                 r"removed /tmp/(hem-pytest-\w+), which a run that was killed left",
                 id="the Wine suite while hem.exe runs"),
]


@pytest.mark.parametrize("entry, moment, next_moment, removed", KILLED)
def test_a_killed_run_runs_on_nowhere_and_its_next_run_cleans(committed_tree, hem, request,
                                                              entry, moment, next_moment,
                                                              removed):
    """Nothing of a run that SIGKILL ends runs on, its build user, sshd and
    Wine's processes included, and the next run removes what it left, the
    user too, and says so."""
    wine = request.config.getoption("wine")
    if bool(wine) != (entry == "tests/process_test.py"):
        pytest.skip("the Wine suite is killed in the wine step, the others in the native one")
    path = os.path.join(committed_tree, entry)
    under_wine = ["--wine", wine, "--console-fixture",
                  request.config.getoption("console_fixture")] if wine else []
    command = [*tool.PYTHON, "-m", "pytest", path, "--hem", hem, *under_wine,
               *this_build(request)] if entry.endswith(".py") else [path]
    own, _ = stop(command, moment, signal.SIGKILL, trees=[committed_tree], cwd=committed_tree,
                  reachable=[os.path.dirname(hem)])
    _, said = stop(command, next_moment, signal.SIGTERM, own=own, cwd=committed_tree)
    names = re.findall(removed, said)
    assert names, f"the next run did not say what it removed:\n{said}"
    users = {user.pw_name for user in pwd.getpwall()}
    assert not users & set(names), "a user that the killed run added is left"


# One corpus: the later moments come once every corpus is measured.
BENCH = [*tool.PYTHON, os.path.join(tool.ROOT, "bench", "run"), "--quick", "--corpus", "prose",
         "--scale", "--windows"]


@pytest.mark.bench
@pytest.mark.needs("a writable checkout")
@pytest.mark.parametrize("moment, signum", [(b"hem.exe", signal.SIGTERM),
                                            (b"callgrind", signal.SIGHUP),
                                            (b"/parallel\0", signal.SIGINT)],
                         ids=["hem.exe", "callgrind", "parallel"])
def test_bench(moment, signum):
    stop(BENCH, moment, signum)

