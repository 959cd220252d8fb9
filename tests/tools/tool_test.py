# SPDX-License-Identifier: MIT
"""What every tool shares, in scripts/tool.py and tests/harness.py: a run that
ends, however it ends and whatever its child does, leaves no process and no
scratch folder; Places tell what a child left in /tmp and its home, and
nothing else; Wine's own failure to start a program is told apart from the
program's status and tried again.

  /usr/bin/python3 -B -m pytest tests/tools/tool_test.py
"""
import os
import shlex
import signal
import subprocess
import textwrap
import time

import pytest

import children
import harness
import places
import tool

# A tool that makes a scratch folder and a daemon (a process that has left
# its parent and its session), says where both are, and, once it has read a
# line, runs its CHILD, a command for sh, with tool.run; "exit 3" ends it at
# once. The folder's path may hold spaces: it comes last.
TOOL = textwrap.dedent("""
    import subprocess, sys
    sys.path.insert(0, sys.argv[1])
    import tool

    def body():
        folder = tool.scratch()
        daemon = subprocess.run(
            ["sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"],
            capture_output=True, text=True).stdout.strip()
        tool.at_end(lambda: print("undone", flush=True))
        print(daemon, folder, flush=True)
        sys.stdin.readline()
        tool.run("sh", "-c", sys.argv[2])

    tool.main(body)
""")

# What a tool's child may be doing when the tool is stopped.
CHILDREN = {
    **children.CHILDREN,
    "in its own session": "exec setsid sh -c 'trap \"\" INT TERM HUP; sleep 300'",
    "inside namespaces": "exec unshare --user --map-root-user --mount --pid --fork "
                         "sh -c 'trap \"\" INT TERM HUP; sleep 300'",
    # Its first thread has ended, and it is a zombie, but another thread
    # lives on and ignores the signal, as a Wine service's may.
    "a zombie whose thread lives": "exec " + shlex.join([*tool.PYTHON, "-c", (
        "import ctypes, signal, threading, time\n"
        "for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):\n"
        "    signal.signal(stop, signal.SIG_IGN)\n"
        "threading.Thread(target=time.sleep, args=(300,)).start()\n"
        "ctypes.CDLL(None).pthread_exit(None)\n")]),
}

STARTUP_ERROR = (b"0024:err:virtual:virtual_alloc_first_teb failed to map the shared user data: "
                 b"c0000018\n")


def alive(pid):
    """Whether the process, which this test would inherit, has not ended."""
    return int(pid) in children.living_below()


def start(tmp_path, child):
    script = tmp_path / "tool.py"
    script.write_text(TOOL)
    run = subprocess.Popen([*tool.PYTHON, str(script), os.path.join(tool.ROOT, "scripts"), child],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    daemon, folder = run.stdout.readline().rstrip("\n").split(" ", 1)
    alive_then = os.path.isdir(folder), alive(daemon)
    run.stdin.write("go\n")  # the tool runs its child now
    run.stdin.close()
    if alive_then != (True, True):
        run.wait()  # so that no later test finds it
        pytest.fail(f"the folder and the daemon were not there: {alive_then}")
    return run, folder, daemon


def assert_nothing_left(run, folder, daemon):
    assert run.stdout.read() == "undone\n"
    assert not os.path.exists(folder), "the scratch folder is left"
    assert not alive(daemon), "the daemon is left"
    assert harness.processes_below() == [], "processes are left"


@pytest.mark.parametrize("command, said", [
    pytest.param("exit 3", "failed with status 3", id="status 3"),
    pytest.param("kill -TERM $$", "was ended by SIGTERM", id="SIGTERM"),
    pytest.param("kill -KILL $$", "was ended by SIGKILL", id="SIGKILL"),
])
def test_a_command_that_fails_or_is_killed_is_a_failure(command, said):
    with pytest.raises(tool.Failure, match=said):
        tool.run("sh", "-c", command)


def test_an_ended_run_leaves_nothing(tmp_path):
    run, folder, daemon = start(tmp_path, "exit 3")
    assert run.wait(timeout=60) == 1  # tool.run names the failed command and exits with 1
    assert "failed with status 3" in run.stderr.read()
    assert_nothing_left(run, folder, daemon)


# A tool that says a line, with flush=True as the tools say theirs.
SAYS = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import tool

    tool.main(lambda: print("a line", flush=True))
""")


def test_a_run_whose_reader_has_gone_ends_quietly(tmp_path):
    """As scripts/check | head once head has gone: no traceback, the status
    of a filter that SIGPIPE ends, and nothing left."""
    script = tmp_path / "says.py"
    script.write_text(SAYS)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([*tool.PYTHON, str(script), os.path.join(tool.ROOT, "scripts")],
                              stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ, TMPDIR=str(scratch)), timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (128 + signal.SIGPIPE, "")
    assert list(scratch.iterdir()) == [], "the run left its folder"


@pytest.mark.parametrize("stop, child", [
    pytest.param(stop, child, id=f"{stop.name}-{child}",
                 marks=[pytest.mark.needs("user namespaces", "a /tmp of its own")]
                 if child == "inside namespaces" else [])
    for stop, child in [(signal.SIGINT, "busy"), (signal.SIGTERM, "busy"),
                        (signal.SIGHUP, "busy"), (signal.SIGTERM, "ignoring the signal"),
                        (signal.SIGHUP, "in its own session"),
                        (signal.SIGINT, "inside namespaces"),
                        (signal.SIGTERM, "a zombie whose thread lives")]])
def test_a_stopped_run_ends_its_child_and_leaves_nothing(tmp_path, stop, child):
    run, folder, daemon = start(tmp_path, CHILDREN[child])
    time.sleep(0.3)  # the child runs
    run.send_signal(stop)
    # A child that ignores the signal gets SIGKILL after tool.GRACE seconds;
    # the bound here only keeps a fault from hanging the suite.
    assert run.wait(timeout=30) == 128 + stop
    assert f"stopped by {stop.name}" in run.stderr.read()
    assert_nothing_left(run, folder, daemon)


# A child that writes into /tmp by name, whatever TMPDIR says (where /tmp
# is its own), into TMPDIR and into its home, and reads a file of a folder
# that stays visible.
LEAVES = ("[ \"$TMPDIR\" != /tmp ] || touch /tmp/left-in-tmp; touch \"$TMPDIR/left-in-tmpdir\"; "
          "mkdir -p ~/.cache/left; cat {seen}")
PLACES = [pytest.param(True, id="private-tmp", marks=pytest.mark.needs("a /tmp of its own")),
          pytest.param(False, id="tmpdir-only")]


@pytest.mark.parametrize("private", PLACES)
def test_places_name_what_the_child_left_and_nothing_else(tmp_path, private):
    seen = tmp_path / "visible" / "file"
    seen.parent.mkdir()
    seen.write_text("still here\n")
    own = places.Places("places", visible=[str(seen.parent)], private=private)
    assert own.private == private

    def neighbour():
        (tmp_path / "neighbour").write_text("made meanwhile")
    neighbour()
    done = subprocess.run(own.wrap(["sh", "-c", LEAVES.format(seen=seen)]), env=own.env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "still here\n"), done.stderr
    expected = ["/tmp/left-in-tmp", "/tmp/left-in-tmpdir"] if private else \
        [os.path.join(own.folder, "left-in-tmpdir")]
    assert own.left() == [*expected, "~/.cache"]
    # What the child wrote into its own /tmp went nowhere else.
    assert not os.path.exists("/tmp/left-in-tmp")


# A child that reads a file in the first folder of PATH and one in the
# folder that LOCPATH names, and may then make a file in both, or change the
# file that it read.
READS = 'first=${PATH%%:*}; cat "$first/here" "$LOCPATH/here"'
PLANTED = {"reads": ("", []), "makes": (' && touch "$first/planted" "$LOCPATH/planted"',
                                        ["planted"]),
           "changes": (' && echo changed | tee -a "$first/here" >> "$LOCPATH/here"', ["here"])}


@pytest.mark.parametrize("private", PLACES)
@pytest.mark.parametrize("planted", PLANTED)
def test_places_keep_what_the_environment_names_reachable_and_watched(tmp_path, private,
                                                                     planted):
    if not str(tmp_path).startswith("/tmp/"):
        pytest.skip(f"the run's TMPDIR is not in /tmp, which a child's own /tmp would hide: "
                    f"{tmp_path}")
    folders = [tmp_path / "bin", tmp_path / "locales"]
    for folder in folders:
        folder.mkdir()
        (folder / "here").write_text(f"{folder.name}\n")
    env = dict(os.environ, PATH=f"{folders[0]}:{os.environ['PATH']}", LOCPATH=str(folders[1]))
    own = places.Places("places", env=env, private=private)
    command, left = PLANTED[planted]
    done = subprocess.run(own.wrap(["sh", "-c", READS + command]), env=own.env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "bin\nlocales\n", "")
    assert own.left() == [str(folder / name) for folder in folders for name in left]


def test_places_of_a_child_that_leaves_nothing_are_empty(tmp_path):
    own = places.Places("places", visible=[str(tmp_path)])
    subprocess.run(own.wrap(["sh", "-c", "x=$(mktemp); rm \"$x\"; ls / >/dev/null"]),
                   env=own.env, check=True)
    assert own.left() == []


@pytest.mark.parametrize("suite", ["process_test.py", "huge_stream_test.py", "scaling_test.py",
                                   "documents_test.py", "tools/stopped_test.py"])
def test_a_suite_without_its_hem_is_a_usage_error(tmp_path, suite):
    """It names the option and makes nothing, where skipping every test
    would pass."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    done = subprocess.run([*tool.PYTHON, "-m", "pytest", os.path.join(tool.ROOT, "tests", suite)],
                          env=dict(os.environ, TMPDIR=str(scratch)), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert done.returncode == 4, done.stdout + done.stderr
    assert f"tests/{suite} tests a hem: name it with --hem HEM" in done.stderr
    assert list(scratch.iterdir()) == [], "it made a folder"


class TestWineStart:
    @staticmethod
    def attempts(outcomes):
        """harness.retried() over runs that end as `outcomes` say, in turn:
        (the number of runs made, the status of the last)."""
        made = []

        def attempt():
            status, errors = outcomes[len(made)]
            made.append(status)
            harness.Wine.check_started(status, errors)
            return status
        try:
            last = harness.retried(attempt, tries=3)
        except harness.WineFailedToStart:
            last = None
        return len(made), last

    def test_a_failed_start_is_tried_again_and_said(self):
        with pytest.warns(harness.WineRetried, match="Wine failed to start a program"):
            assert self.attempts([(1, STARTUP_ERROR), (0, b"")]) == (2, 0)

    def test_a_failed_start_beside_a_run_that_went_well_is_too(self):
        with pytest.warns(harness.WineRetried):
            assert self.attempts([(0, STARTUP_ERROR), (0, b"")]) == (2, 0)

    def test_the_programs_own_status_1_is_not(self):
        assert self.attempts([(1, b""), (0, b"")]) == (1, 1)
        assert self.attempts([(2, STARTUP_ERROR), (0, b"")]) == (1, 2)

    def test_tries_end(self):
        with pytest.warns(harness.WineRetried):
            assert self.attempts([(1, STARTUP_ERROR)] * 3) == (3, None)
