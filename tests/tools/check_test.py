# SPDX-License-Identifier: MIT
"""scripts/check: a step fails when it leaves a file in its /tmp, its home
or the checkout outside build/, and names it; what a neighbour writes
meanwhile does not count; a step past its time limit is ended, with all it
started, and named with the command that it was in and that command's last
lines; a fresh Debian step runs from a clone of the last commit in its own
/tmp; a failed step stops the run, naming what did not run, or with
--keep-going the others run and every failure is named; the last line says
"all" only when no step was left out; root is asked of sudo the way that
serves every user whom sudo serves.

  /usr/bin/python3 -B -m pytest tests/tools/check_test.py

The steps here are planted ones, run by scripts/check's own code in a scratch
copy of the tree.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import textwrap

import pytest

import places
import tool

# Runs the planted step STEP (a command for sh) as scripts/check runs steps,
# as a fresh Debian step when the first argument is "fresh", with a
# NEIGHBOUR (another command for sh) running meanwhile, if given, and prints
# after what the step printed whether it passed and what it left, a line each.
PLANTED = textwrap.dedent("""
    import subprocess, sys
    sys.path.insert(0, sys.argv[1])
    import check, tool

    def body():
        neighbour = subprocess.Popen(["sh", "-c", sys.argv[4]]) if sys.argv[4:] else None
        passed, left = check.run_step(check.Step("planted", "", (), (("sh", "-c", sys.argv[3]),),
                                                 fresh=sys.argv[2] == "fresh", limit=60))
        if neighbour:
            neighbour.terminate()
        print("== verdict", passed, *left, sep="\\n")

    tool.main(body)
""")


@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    return copy_of_the_tree()


def planted(tree, command, tmp_path, *neighbour, fresh=False):
    script = tmp_path / "planted.py"
    script.write_text(PLANTED)
    own = places.Places("planted", trees=[tree], visible=[str(tmp_path)])
    done = subprocess.run(own.wrap([*tool.PYTHON, str(script), os.path.join(tree, "scripts"),
                                    "fresh" if fresh else "plain", command, *neighbour]),
                          env=own.env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    passed, *left = done.stdout.split("== verdict\n")[1].splitlines()
    return passed == "True", left


@pytest.mark.parametrize("command, named", [
    pytest.param("mkdir -p ~/.cache/planted", "~/.cache", id="in the home"),
    pytest.param("touch \"$TMPDIR/planted\"", "planted", id="in TMPDIR"),
    pytest.param("touch planted-beside-the-sources", "planted-beside-the-sources",
                 id="beside the sources"),
    pytest.param("echo planted >> src/main.cpp", "src/main.cpp", id="a source changed"),
])
def test_a_step_that_leaves_a_file_fails_and_names_it(tree, tmp_path, command, named):
    passed, left = planted(tree, command, tmp_path)
    assert not passed
    assert len(left) == 1 and left[0].endswith(named), left
    for path in left:  # what was planted in the tree, made or changed
        if path.startswith(tree + "/"):
            os.remove(path)
            original = os.path.join(tool.ROOT, os.path.relpath(path, tree))
            if os.path.exists(original):
                shutil.copy(original, path)


@pytest.mark.needs("a /tmp of its own")
def test_a_file_written_into_tmp_by_name_is_found(tree, tmp_path):
    passed, left = planted(tree, "touch /tmp/planted-by-name", tmp_path)
    assert (passed, left) == (False, ["/tmp/planted-by-name"])


def test_a_neighbour_meanwhile_does_not_count(tree, tmp_path, neighbour):
    passed, left = planted(tree, "for i in $(seq 50); do x=$(mktemp); rm $x; done; sleep 0.5",
                           tmp_path, neighbour)
    assert (passed, left) == (True, [])


# What a fresh Debian step's command writes where scripts/fresh-debian keeps
# its log: where it runs, and the last commit there.
WHERE = ("mkdir -p build/fresh-debian/planted && { pwd; git log -1 --format=%s; } "
         "> build/fresh-debian/planted/log")


@pytest.mark.needs("a /tmp of its own", "programs in TMPDIR")
def test_a_fresh_step_runs_from_a_clone_in_its_own_tmp(copy_of_the_tree, tmp_path):
    """As a newcomer's clone that `mktemp -d` made, but in the tree's build/
    where /tmp is in memory; what the command left for scripts/fresh-debian's
    log comes back to the checkout's build/, and the clone goes."""
    tree = copy_of_the_tree("fresh", commit="the planted last commit")
    passed, left = planted(tree, WHERE, tmp_path, fresh=True)
    assert (passed, left) == (True, [])
    with open(os.path.join(tree, "build", "fresh-debian", "planted", "log")) as f:
        where, commit = f.read().splitlines()
    in_memory = tool.output_of("stat", "--file-system", "--format=%T", tmp_path) == "tmpfs\n"
    folder = re.escape(os.path.join(tree, "build")) if in_memory else "/tmp"
    assert re.fullmatch(folder + r"/tmp\.\w+/hem", where), where
    assert commit == "the planted last commit"
    assert os.listdir(os.path.join(tree, "build")) == ["fresh-debian"], \
        "the clone is left"


def stopped_once_started(own, command):
    """Runs command in the places `own` until it says "started", then stops
    it with SIGTERM, which must end it with 143: what it said."""
    run = subprocess.Popen(own.wrap(command), env=own.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        said = ""
        while "started\n" not in said:
            line = run.stdout.readline()
            assert line, said
            said += line
        os.kill(own.pid(run), signal.SIGTERM)
        said += run.communicate(timeout=60)[0]
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 128 + signal.SIGTERM, said
    return said


@pytest.mark.needs("a /tmp of its own", "programs in TMPDIR")
def test_a_stopped_fresh_step_brings_back_its_log(copy_of_the_tree, tmp_path):
    tree = copy_of_the_tree("stopped-fresh", commit="the planted last commit")
    script = tmp_path / "planted.py"
    script.write_text(PLANTED)
    own = places.Places("planted", trees=[tree], visible=[str(tmp_path)])
    logs = ("mkdir -p build/fresh-debian/planted && echo logged > build/fresh-debian/planted/log "
            "&& echo started && while :; do sleep 0.1; done")
    stopped_once_started(own, [*tool.PYTHON, str(script), os.path.join(tree, "scripts"), "fresh",
                               logs])
    with open(os.path.join(tree, "build", "fresh-debian", "planted", "log")) as f:
        assert f.read() == "logged\n"
    assert os.listdir(os.path.join(tree, "build")) == ["fresh-debian"], "the clone is left"


# Runs scripts/check's own course over planted steps, each a name and its
# commands for sh, a line each, given as NAME=COMMANDS; HOW it runs is
# --stop, --keep-going, --stop-without-bubblewrap (as in a chroot), or
# --named, as the steps that a contributor names. A step named beside_...
# runs beside the others, as the fresh Debian steps do: as `scripts/check
# NAME` of the tree, which the test's tree has replaced with a program that
# runs the planted command. One named clone_... needs a git clone, which the
# tree is not, and one named limited_... has a time limit of a second.
COURSE = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import check, tool
    from tool import harness

    how = sys.argv[2]
    if how == "--stop-without-bubblewrap":
        possible = harness.possible
        harness.possible = lambda name: name != "a /tmp of its own" and possible(name)

    steps = []
    for name, commands in (arg.split("=", 1) for arg in sys.argv[3:]):
        os.environ[f"PLANTED_{name}"] = commands
        steps.append(check.Step(name, "", (), tuple(("sh", "-c", command)
                                                    for command in commands.splitlines()),
                                fresh=name.startswith("beside_"),
                                needs_clone=name.startswith("clone_"),
                                limit=1 if name.startswith("limited_") else 30))
    tool.main(lambda: check.check(steps, keep_going=how == "--keep-going",
                                  every=how != "--named"))
""")
BESIDE = '#!/bin/sh\nexec sh -c "$(printenv "PLANTED_$1")"\n'


@pytest.fixture(scope="module")
def course_tree(copy_of_the_tree):
    tree = copy_of_the_tree("course")
    with open(os.path.join(tree, "scripts", "check"), "w") as f:
        f.write(BESIDE)
    return tree


# Each course: the planted steps, how the run goes (as COURSE takes it), its
# status, how its output ends, and whether the step that passes ran.
COURSES = [
    pytest.param(["first=exit 3", "passes=true", "second=exit 4"], "--stop", 1,
                 "== FAILED: first\n   not run: passes\n   not run: second\n", False,
                 id="stops at the first"),
    pytest.param(["first=exit 3", "passes=true", "second=exit 4"], "--keep-going", 1,
                 "== FAILED: first second\n", True, id="--keep-going"),
    pytest.param(["killed=kill -KILL $$", "passes=true"], "--stop", 1,
                 "== FAILED: killed\n   not run: passes\n", False, id="killed by a signal"),
    pytest.param(["killed=kill -KILL $$", "passes=true"], "--stop-without-bubblewrap", 1,
                 "== FAILED: killed\n   not run: passes\n", False,
                 id="killed by a signal, without bubblewrap"),
    pytest.param(["beside_fails=exit 5", "passes=true"], "--stop", 1,
                 "== FAILED: beside_fails\n", True, id="a step beside the others fails"),
    pytest.param(["beside_killed=kill -TERM $$", "passes=true"], "--stop", 1,
                 "== FAILED: beside_killed\n", True, id="a step beside the others is killed"),
    # Another program removes the step's own home while it runs.
    pytest.param(["gone=rm -rf \"$HOME\"", "passes=true"], "--stop", 1,
                 " is gone (No such file or directory): another program removed it while the "
                 "step ran\n== FAILED: gone\n   not run: passes\n", False,
                 id="a folder of the step's own is removed"),
    # The second command sleeps past the step's limit: the message names it,
    # with its own output, not the first's.
    pytest.param(["limited_sleeps=echo first\necho before the sleep; sleep 300", "passes=true"],
                 "--stop", 1,
                 "== limited_sleeps: stopped at its time limit of 1 s, in sh -c 'echo before "
                 "the sleep; sleep 300'; its last output:\n   before the sleep\n"
                 "== FAILED: limited_sleeps\n   not run: passes\n", False,
                 id="a step past its time limit"),
    # Past its limit, a command that ignores SIGTERM, and its child, which
    # the next step finds ended, reaped.
    pytest.param(["limited_ignores=mkdir -p build; trap '' TERM; sleep 300 & "
                  "echo $! > build/ignores; wait",
                  "passes=! kill -0 $(cat build/ignores)"], "--keep-going", 1,
                 "== FAILED: limited_ignores\n", True,
                 id="a step past its time limit that ignores the stop"),
    # A daemon, which left its parent before the limit, is ended with it.
    pytest.param(["limited_daemon=mkdir -p build; sh -c 'sleep 300 & echo $! > build/daemon'; "
                  "sleep 300",
                  "passes=! kill -0 $(cat build/daemon)"], "--keep-going", 1,
                 "== FAILED: limited_daemon\n", True,
                 id="a step past its time limit with a daemon"),
    pytest.param(["beside_passes=true", "passes=true"], "--stop", 0,
                 "== all 2 steps passed\n", True, id="all pass"),
    pytest.param(["clone_needed=true", "passes=true"], "--stop", 0,
                 "== 1 step passed; left out, as this run cannot give what they need: "
                 "clone_needed\n", True, id="a step left out"),
    pytest.param(["passes=true", "also=true"], "--named", 0,
                 "== 2 steps passed: passes also, as named; the other steps did not run\n",
                 True, id="the steps named"),
]


@pytest.mark.parametrize("steps, how, status, said, ran", COURSES)
def test_failed_steps_are_named(course_tree, tmp_path, steps, how, status, said, ran):
    script = tmp_path / "course.py"
    script.write_text(COURSE)
    own = places.Places("course", trees=[course_tree], visible=[str(tmp_path)])
    done = subprocess.run(own.wrap([*tool.PYTHON, str(script), os.path.join(course_tree, "scripts"),
                                    how, *steps]),
                          env=own.env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stdout + done.stderr
    assert done.stdout.endswith(said), done.stdout
    assert ("== done in" in done.stdout) == ran, "the passing step ran, or did not"


def test_a_stopped_step_shows_what_its_command_said_last(course_tree, tmp_path):
    """The run, stopped while a step runs, shows what the step's command says
    as the stop ends it."""
    script = tmp_path / "course.py"
    script.write_text(COURSE)
    own = places.Places("course", trees=[course_tree], visible=[str(tmp_path)])
    words = "trap 'echo its last words; exit 1' TERM; echo started; while :; do sleep 0.1; done"
    said = stopped_once_started(own, [*tool.PYTHON, str(script),
                                      os.path.join(course_tree, "scripts"), "--stop",
                                      f"words={words}"])
    assert "\nits last words\n" in said, said


# sudo as the test plays it: how it answers `sudo -n true` and `sudo -v`,
# and what it logs of each call.
SUDO = "#!/bin/sh\necho \"$*\" >>{log}\ncase $* in '-n true') exit {n_true} ;; -v) exit {v} ;; esac\n"


@pytest.mark.parametrize("n_true, v, terminal, outcome, asked", [
    pytest.param(0, 1, False, ("sudo", "-n"), ["-n true"], id="nopasswd"),  # where -v would ask
    pytest.param(1, 0, False, "sudo asks for a password, which needs a terminal", ["-n true"],
                 id="password-without-terminal"),
    pytest.param(1, 0, True, ("sudo", "-n"), ["-n true", "-v"], id="password-on-a-terminal"),
    pytest.param(1, 1, True, "which sudo did not give", ["-n true", "-v"], id="refused"),
    pytest.param(None, None, True, "there is no sudo", [], id="no-sudo"),
])
def test_root_is_asked_of_sudo(monkeypatch, runnable, n_true, v, terminal, outcome, asked):
    """tool.as_root in this process, as an ordinary user whose PATH finds
    the test's sudo first, or none at all."""
    folder = runnable("sudo")
    log = os.path.join(folder, "sudo.log")
    open(log, "w").close()
    if n_true is None:
        monkeypatch.setenv("PATH", folder)
    else:
        sudo = os.path.join(folder, "sudo")
        with open(sudo, "w") as f:
            f.write(SUDO.format(log=shlex.quote(log), n_true=n_true, v=v))
        os.chmod(sudo, 0o755)
        monkeypatch.setenv("PATH", f"{folder}:{os.environ['PATH']}")
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    monkeypatch.setattr(tool, "on_a_terminal", lambda: terminal)
    monkeypatch.setattr(tool, "_sudo_given", [])
    if isinstance(outcome, tuple):
        assert tool.as_root("the test needs") == outcome
    else:
        with pytest.raises(tool.Failure, match=outcome):
            tool.as_root("the test needs")
    with open(log) as f:
        assert f.read().splitlines() == asked
