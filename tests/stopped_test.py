# SPDX-License-Identifier: MIT
"""hem's tools, stopped in their middle, end at once and leave nothing behind.

  python3 -B -m pytest tests/stopped_test.py [--hem HEM] [-m bench]
  python3 -B -m pytest tests/stopped_test.py --hem HEM.EXE --wine WINE64 \
      --console-fixture FIXTURE

Each test starts a tool with a /tmp and a home of its own, waits for a
moment of its run (a process of a given command line is running under it),
and stops it as a time-out, a closed terminal or Ctrl-C does: SIGTERM,
SIGHUP or SIGINT to the tool alone. The tool must then end with 128 and the
signal's number, leave no process running (this test is the subreaper of
whatever the tool leaves), and leave nothing in its /tmp and home.

Every tool is stopped while its first child is busy, and while it ignores
the signal: the child is a program of the test's own, found first on PATH.
With --wine the process tests of hem.exe are stopped under Wine; with a
native --hem the tests of docs/scaling.md, and this test itself while it
stops them; -m bench stops bench/run --quick --scale --windows, which needs
the benchmark's tools.
"""
import os
import signal
import stat
import subprocess
import time

import pytest

import places
import tool

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def command_lines_below(pid):
    """{pid: command line} of the living processes below `pid`."""
    found = {}
    for below, state, _ in tool.processes_below(pid):
        try:
            with open(f"/proc/{below}/cmdline", "rb") as f:
                if state != "Z":
                    found[below] = f.read()
        except OSError:  # gone meanwhile
            pass
    return found


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(line.split()[4] for line in f)


def stop(command, moment, signum, visible=(), env=None, private=True, cwd=None):
    """Runs command until a process whose command line holds `moment`
    (bytes) runs under it, then stops it with signum, and checks that
    nothing of it is left."""
    own = places.Places("stopped", visible=visible, private=private)
    mounted = mounts()
    with open(os.path.join(tool.scratch(), "errors"), "wb+") as errors:
        run = subprocess.Popen(command, env=own.environment(env), preexec_fn=own.enter,
                               cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=errors)

        def at_the_moment():
            return run.poll() is not None or any(
                moment in line for line in command_lines_below(run.pid).values())

        try:
            assert wait_for(at_the_moment, 600), f"{moment} never ran"
            if run.poll() is None:
                run.send_signal(signum)
            # A child that ignores the signal gets SIGKILL after the tools'
            # grace; the bound only keeps a fault from hanging the suite.
            run.wait(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        errors.seek(0)
        said = errors.read().decode(errors="replace")
    assert run.returncode == 128 + signum, f"{moment} never ran? It said:\n{said}"
    # What the tool left would now be this process's: it is their subreaper.
    assert wait_for(lambda: not command_lines_below(os.getpid()), 10), \
        f"left running: {command_lines_below(os.getpid())}"
    assert own.left() == [], "left behind"
    assert sorted(set(mounts()) - set(mounted)) == [], "left mounted"


# --- every tool, with a child that is busy or ignores the signal ---

CHILDREN = {
    "busy": "while :; do :; done",
    "ignoring": "trap '' INT TERM HUP; while :; do sleep 0.1; done",
}
# A fresh Debian's debootstrap mounts in the system it makes, as the real one does.
MOUNTS = 'mkdir -p "$3/proc" && mount -t tmpfs tmpfs "$3/proc"\n'

# Each tool, how it is run ("DEB" is a package file), and the first program
# it starts, which the test replaces.
TOOLS = [
    ("scripts/check", ["native"], "cmake"),
    ("scripts/cross", [], "cmake"),
    ("scripts/fresh-debian", ["--release", "bookworm", "true"], "debootstrap"),
    ("scripts/fuzz", ["1"], "cmake"),
    ("scripts/lint", [], "git"),
    ("scripts/package", [], "cmake"),
    ("scripts/reproducible", [], "git"),
    ("scripts/elsewhere", [], "git"),
    ("bench/run", ["--quick"], "cmake"),
    ("tests/installed_package_test", ["DEB"], "apt-get"),
    ("tests/process_test.py", [], "hem"),
    ("tests/scaling_test.py", [], "hem"),
    ("tests/huge_stream_test.py", [], "hem"),
]


@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    """A copy of the tree that counts as a clone."""
    return copy_of_the_tree(clone=True)


def fake_programs(tree, child, name):
    """A folder in the tree with `name`, a program that runs `child`, and
    the cross compiler that scripts/package looks for before it starts."""
    folder = os.path.join(tree, "build", f"fake-{name}-{child}")
    os.makedirs(folder, exist_ok=True)
    for program, text in ((name, (MOUNTS if name == "debootstrap" else "") + CHILDREN[child]),
                          ("x86_64-w64-mingw32-g++", "exit 1")):
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{text}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return folder


@pytest.mark.parametrize("child", CHILDREN)
@pytest.mark.parametrize("entry, args, program", TOOLS, ids=[entry for entry, _, _ in TOOLS])
@pytest.mark.usefixtures("natively")
def test_every_tool_stops_at_once(tree, entry, args, program, child):
    index = [t[0] for t in TOOLS].index(entry) * len(CHILDREN) + list(CHILDREN).index(child)
    signum = STOPS[index % len(STOPS)]
    if entry == "scripts/fresh-debian" and os.geteuid() != 0:
        pytest.skip("scripts/fresh-debian needs root, and would ask sudo")
    fakes = fake_programs(tree, child, program)
    path = os.path.join(tree, entry)
    if entry.endswith(".py"):
        command = [*tool.PYTHON, "-m", "pytest", path, "--hem", os.path.join(fakes, "hem")]
    else:
        deb = os.path.join(tree, "README.md")
        command = [path, *(deb if arg == "DEB" else arg for arg in args)]
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])
    # The fresh system's mounts must not go where this test cannot see them.
    stop(command, fakes.encode(), signum, visible=[tree], env=env, cwd=tree,
         private=entry != "scripts/fresh-debian")
    if entry == "scripts/fresh-debian":
        assert not os.path.exists(os.path.join(tree, "build", "fresh-debian", "bookworm",
                                               "root")), "the system is left"


# --- at moments of the suites and the benchmark ---

@pytest.fixture
def process_test(hem, request):
    """The process tests of hem.exe under Wine (in prefixes of their own)."""
    if not request.config.getoption("wine"):
        pytest.skip("needs --wine: hem.exe under Wine")
    return [*tool.PYTHON, "-m", "pytest", os.path.join(tool.ROOT, "tests", "process_test.py"),
            "--hem", hem, "--wine", request.config.getoption("wine"),
            "--console-fixture", request.config.getoption("console_fixture")]


def test_sigterm_while_wine_makes_its_prefix(process_test):
    stop(process_test, b"wineboot.exe", signal.SIGTERM)


def test_sighup_while_hem_exe_runs(process_test, hem):
    stop(process_test, os.path.basename(hem).encode(), signal.SIGHUP)


def test_sigint_while_hem_exe_runs_on_a_console(process_test, request):
    fixture = request.config.getoption("console_fixture")
    stop(process_test, os.path.basename(fixture).encode(), signal.SIGINT)


@pytest.fixture
def scaling_test(hem, natively):
    return [*tool.PYTHON, "-m", "pytest", os.path.join(tool.ROOT, "tests", "scaling_test.py"),
            "--hem", hem]


def test_sighup_while_sshd_runs(scaling_test):
    stop(scaling_test, b"sshd", signal.SIGHUP)


def test_sigterm_while_parallel_runs(scaling_test):
    stop(scaling_test, b"/parallel\0", signal.SIGTERM)


def test_sigint_while_ssh_runs(scaling_test):
    stop(scaling_test, b"ssh\0-F\0", signal.SIGINT)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_this_test_while_it_waits(hem, natively, signum):
    """This test, stopped while it waits to stop the scaling test."""
    this = [*tool.PYTHON, "-m", "pytest", os.path.abspath(__file__), "--hem", hem,
            "-k", "test_sighup_while_sshd_runs"]
    stop(this, b"scaling_test.py", signum)


BENCH = [*tool.PYTHON, os.path.join(tool.ROOT, "bench", "run"), "--quick", "--scale",
         "--windows"]


@pytest.mark.bench
@pytest.mark.parametrize("moment, signum", [(b"hem.exe", signal.SIGTERM),
                                            (b"callgrind", signal.SIGHUP),
                                            (b"/parallel\0", signal.SIGINT)],
                         ids=["hem.exe", "callgrind", "parallel"])
def test_bench(moment, signum):
    stop(BENCH, moment, signum)

