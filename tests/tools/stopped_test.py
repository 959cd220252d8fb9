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
         cwd=None):
    """Runs command, in a process group of its own, until a process whose
    command line holds `moment` (bytes) runs under it, then sends signum to
    it or to its group, and checks that nothing of it is left: no process,
    and nothing in its places and the trees it is given, mounts included.
    The `reachable` paths stay where they are for it, unwatched."""
    own = places.Places("stopped", env=env, trees=trees, reachable=reachable, private=private)
    with open(os.path.join(tool.scratch(), "errors"), "wb+") as errors:
        run = subprocess.Popen(own.wrap(command), env=own.env, cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=errors, start_new_session=True)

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
        errors.seek(0)
        said = errors.read().decode(errors="replace")
    # 128 and the signal's number, or the signal itself, which a shell
    # reports so (CTest ends by it).
    assert run.returncode in (128 + signum, -signum), f"{moment} never ran? It said:\n{said}"
    # What the tool left would now be this process's: it is their subreaper.
    assert wait_for(lambda: not children.living_below(os.getpid()), 10), \
        f"left running: {children.living_below(os.getpid())}"
    left = own.left()
    assert left == [], f"left behind: {left}"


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

