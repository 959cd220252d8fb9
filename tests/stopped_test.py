# SPDX-License-Identifier: MIT
"""A process test stopped in its middle leaves nothing behind.

Usage: stopped_test.py PROCESS_TEST [ITS ARGUMENTS...]
Starts PROCESS_TEST (tests/process_test.py) with its arguments and a Wine
prefix and a TMPDIR of its own, waits until hem runs, and stops it the way a
time-out or a closed terminal does, by a signal to the test alone. Then no
process may be left that runs in that prefix or folder (Wine's server and
services included), and nothing of the test's own may be left in the folder.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

COMMAND = []  # PROCESS_TEST and its arguments
HEM_NAME = b""  # the file name of the hem that PROCESS_TEST runs, its last argument


def processes_with(text):
    """The ids of this user's processes whose environment holds text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:  # gone, or another user's
            pass
    return found


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class StoppedTest(unittest.TestCase):
    def stop_in_the_middle(self, stop):
        scratch = tempfile.mkdtemp(prefix="hem-stopped-")
        self.addCleanup(shutil.rmtree, scratch)
        tmp = os.path.join(scratch, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp, WINEPREFIX=os.path.join(scratch, "wineprefix"))
        test = subprocess.Popen([sys.executable, *COMMAND], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marker = "TMPDIR=" + tmp + "\0"

        def hem_runs():
            for pid in processes_with(marker):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if pid != test.pid and HEM_NAME in f.read():
                            return True
                except OSError:
                    pass
            return False

        try:
            self.assertTrue(wait_for(hem_runs, 120), "hem never ran")
            test.send_signal(stop)
            test.wait(timeout=60)
        finally:
            if test.poll() is None:
                test.kill()
                test.wait()
        self.assertNotEqual(test.returncode, 0)
        self.assertTrue(wait_for(lambda: not processes_with(marker), 10),
                        f"left running: {processes_with(marker)}")
        # Wine keeps its server's socket directory, wine-*, as after any run.
        self.assertEqual([name for name in os.listdir(tmp) if not name.startswith("wine-")], [])

    def test_sigterm(self):
        self.stop_in_the_middle(signal.SIGTERM)

    def test_sighup(self):
        self.stop_in_the_middle(signal.SIGHUP)


if __name__ == "__main__":
    COMMAND = sys.argv[1:]
    HEM_NAME = os.path.basename(COMMAND[-1]).encode()
    del sys.argv[1:]
    unittest.main()
