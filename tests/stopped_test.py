# SPDX-License-Identifier: MIT
"""hem's tools, stopped in their middle, leave nothing behind.

Each test starts a tool, waits for a moment of its run (a process of a given
command line is running under it), and stops it as a time-out, a closed
terminal or Ctrl-C does: SIGTERM, SIGHUP or SIGINT to the tool alone. The
tool must then end with 128 and the signal's number, leave no process
running (Wine's server and services included: this test is the subreaper
of whatever the tool leaves), and leave nothing new in /tmp, in the TMPDIR
that it was given, in the checkout's build/tmp/ folder or in the home
folder's own folders.

--wine stops the process tests of hem.exe under Wine; --native stops the
tests of docs/scaling.md, and this test itself while it stops them; --bench
stops bench/run --quick --scale --windows, which needs the benchmark's tools.
The parts not asked for are reported as skipped.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tool  # noqa: E402

ARGS = None  # the command line


def command_lines_below(pid):
    """{pid: command line} of the living processes below `pid`."""
    found = {}
    for below, state in tool.processes_below(pid):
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


class StopTestCase(unittest.TestCase):
    def stop(self, command, moment, signum):
        """Runs command until a process whose command line holds `moment`
        (bytes) runs under it, then stops it with signum, and checks that
        nothing of it is left."""
        scratch = tool.scratch("stopped")
        # A TMPDIR of the tool's own, where this run's children have theirs.
        tmp = tempfile.mkdtemp(dir=os.environ["TMPDIR"])
        home = os.path.expanduser("~")
        folders = ("/tmp", os.path.join(tool.BUILD, "tmp"), tmp, home,
                   *(os.path.join(home, name) for name in (".cache", ".config", ".local/share")))
        before = {folder: tool.own_names(folder) for folder in folders}
        with open(os.path.join(scratch, "errors"), "wb+") as errors:
            run = subprocess.Popen(command, env=dict(os.environ, TMPDIR=tmp, TEMP=tmp, TMP=tmp),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors)

            def at_the_moment():
                return run.poll() is not None or any(
                    moment in line for line in command_lines_below(run.pid).values())

            try:
                self.assertTrue(wait_for(at_the_moment, 600), f"{moment} never ran")
                if run.poll() is None:
                    run.send_signal(signum)
                run.wait(timeout=120)
            finally:
                # A stop of this test, too, gives the tool time to clean up.
                if run.poll() is None:
                    run.terminate()
                    try:
                        run.wait(timeout=60)
                    except subprocess.TimeoutExpired:
                        run.kill()
                        run.wait()
            errors.seek(0)
            said = errors.read().decode(errors="replace")
        self.assertEqual(run.returncode, 128 + signum, f"{moment} never ran? It said:\n{said}")
        # What the tool left would now be this process's: it is their subreaper.
        self.assertTrue(wait_for(lambda: not command_lines_below(os.getpid()), 10),
                        f"left running: {command_lines_below(os.getpid())}")
        for folder in folders:
            self.assertEqual(tool.own_names(folder) - before[folder], set(), f"left in {folder}")


@tool.runs_if(lambda: ARGS.wine, "needs --wine")
class WineStopTest(StopTestCase):
    def process_test(self):
        wine, fixture, exe = ARGS.wine
        return [*tool.PYTHON, os.path.join(ROOT, "tests", "process_test.py"),
                "--wine", wine, fixture, exe]

    def test_sigterm_while_wine_makes_its_prefix(self):
        self.stop(self.process_test(), b"wineboot.exe", signal.SIGTERM)

    def test_sighup_while_hem_runs(self):
        self.stop(self.process_test(), os.path.basename(ARGS.wine[2]).encode(), signal.SIGHUP)

    def test_sigint_while_hem_runs_on_a_console(self):
        self.stop(self.process_test(), os.path.basename(ARGS.wine[1]).encode(), signal.SIGINT)


@tool.runs_if(lambda: ARGS.native, "needs --native")
class ScalingStopTest(StopTestCase):
    def scaling_test(self):
        return [*tool.PYTHON, os.path.join(ROOT, "tests", "scaling_test.py"), ARGS.native]

    def test_sighup_while_sshd_runs(self):
        self.stop(self.scaling_test(), b"sshd", signal.SIGHUP)

    def test_sigterm_while_parallel_runs(self):
        self.stop(self.scaling_test(), b"/parallel\0", signal.SIGTERM)

    def test_sigint_while_ssh_runs(self):
        self.stop(self.scaling_test(), b"ssh\0-F\0", signal.SIGINT)


@tool.runs_if(lambda: ARGS.native, "needs --native")
class StoppedStopTest(StopTestCase):
    """This test, stopped while it waits to stop the scaling test."""

    def stopped_test(self):
        return [*tool.PYTHON, os.path.abspath(__file__), "--native", ARGS.native,
                "ScalingStopTest.test_sighup_while_sshd_runs"]

    def test_sigterm_while_it_waits(self):
        self.stop(self.stopped_test(), b"scaling_test.py", signal.SIGTERM)

    def test_sighup_while_it_waits(self):
        self.stop(self.stopped_test(), b"scaling_test.py", signal.SIGHUP)


@tool.runs_if(lambda: ARGS.bench, "needs --bench")
class BenchStopTest(StopTestCase):
    BENCH = [*tool.PYTHON, os.path.join(ROOT, "bench", "run"), "--quick", "--scale",
             "--windows"]

    def test_sigterm_while_hem_exe_runs(self):
        self.stop(self.BENCH, b"hem.exe", signal.SIGTERM)

    def test_sighup_while_callgrind_counts(self):
        self.stop(self.BENCH, b"callgrind", signal.SIGHUP)

    def test_sigint_while_parallel_runs(self):
        self.stop(self.BENCH, b"/parallel\0", signal.SIGINT)


def set_up(args):
    global ARGS
    ARGS = args


if __name__ == "__main__":
    parser = tool.Parser(__doc__)
    parser.add_argument("--wine", nargs=3, metavar=("WINE64", "FIXTURE", "HEM_EXE"),
                        type=tool.existing_file, help="stop tests/process_test.py under Wine")
    parser.add_argument("--native", metavar="HEM", type=tool.existing_file,
                        help="stop tests/scaling_test.py, and this test")
    parser.add_argument("--bench", action="store_true", help="stop bench/run")
    tool.test_main(parser, set_up)
