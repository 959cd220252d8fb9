# SPDX-License-Identifier: MIT
"""What every tool shares, in scripts/tool.py: a run that ends, however it
ends, leaves no process and no scratch folder, and Wine's own failure to
start a program is told apart from the program's status and tried again.
"""
import os
import signal
import subprocess
import sys
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tool  # noqa: E402

# A tool that makes a scratch folder and a daemon (a process that has left
# its parent and its session), says where both are, and then waits to be
# stopped, or ends at once with status 3 when given "end". The folder's path
# may hold spaces: it comes last.
TOOL = textwrap.dedent("""
    import os, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    import tool

    def body():
        folder = tool.scratch()
        daemon = subprocess.run(
            ["sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"],
            capture_output=True, text=True).stdout.strip()
        tool.at_end(lambda: print("undone", flush=True))
        print(daemon, folder, flush=True)
        if sys.argv[2] == "end":
            return 3
        time.sleep(300)

    tool.main(body)
""")

STARTUP_ERROR = (b"0024:err:virtual:virtual_alloc_first_teb failed to map the shared user data: "
                 b"c0000018\n")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


class RunTest(unittest.TestCase):
    def start(self, how):
        script = os.path.join(tool.scratch(), "tool.py")
        with open(script, "w") as f:
            f.write(TOOL)
        run = subprocess.Popen([*tool.PYTHON, script, os.path.join(ROOT, "scripts"), how],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        daemon, folder = run.stdout.readline().rstrip("\n").split(" ", 1)
        self.assertTrue(os.path.isdir(folder))
        self.assertTrue(alive(daemon))
        return run, folder, daemon

    def assert_nothing_left(self, run, folder, daemon):
        self.assertEqual(run.stdout.read(), "undone\n")
        self.assertFalse(os.path.exists(folder), "the scratch folder is left")
        self.assertFalse(alive(daemon), "the daemon is left")

    def test_an_ended_run_leaves_nothing(self):
        run, folder, daemon = self.start("end")
        self.assertEqual(run.wait(timeout=60), 3)
        self.assert_nothing_left(run, folder, daemon)

    def test_a_stopped_run_leaves_nothing(self):
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop.name):
                run, folder, daemon = self.start("wait")
                run.send_signal(stop)
                self.assertEqual(run.wait(timeout=60), 128 + stop)
                self.assertIn(f"stopped by {stop.name}", run.stderr.read())
                self.assert_nothing_left(run, folder, daemon)


class WineStartTest(unittest.TestCase):
    def attempts(self, outcomes):
        """tool.retried() over runs that end as `outcomes` say, in turn:
        (the number of runs made, the status of the last)."""
        made = []

        def attempt():
            status, errors = outcomes[len(made)]
            made.append(status)
            tool.Wine.check_started(status, errors)
            return status
        try:
            last = tool.retried(attempt, tries=3)
        except tool.WineFailedToStart:
            last = None
        return len(made), last

    def test_a_failed_start_is_tried_again(self):
        self.assertEqual(self.attempts([(1, STARTUP_ERROR), (0, b"")]), (2, 0))

    def test_the_programs_own_status_1_is_not(self):
        self.assertEqual(self.attempts([(1, b""), (0, b"")]), (1, 1))
        self.assertEqual(self.attempts([(2, STARTUP_ERROR), (0, b"")]), (1, 2))

    def test_tries_end(self):
        self.assertEqual(self.attempts([(1, STARTUP_ERROR)] * 3), (3, None))


if __name__ == "__main__":
    tool.test_main(tool.Parser(__doc__))
