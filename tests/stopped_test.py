# SPDX-License-Identifier: MIT
"""A process test stopped in its middle leaves nothing behind.

Usage: stopped_test.py PROCESS_TEST [ITS ARGUMENTS...]
Starts PROCESS_TEST (tests/process_test.py) with its arguments, a Wine prefix
and a temporary folder of its own, waits until hem runs, and stops it the way
a time-out or a closed terminal does, by a signal to the test alone. Then no
process that it started may be left (Wine's server and services included),
and nothing may be left in the folder.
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
        # Python takes its temporary folder from TEMP when TMPDIR is unset,
        # which Wine ignores: Wine 10's server fails whenever TMPDIR is set.
        # Every process that the test starts inherits the marker.
        marker = f"HEM_STOPPED_TEST={scratch}\0"
        env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        env.update(TEMP=tmp, HEM_STOPPED_TEST=scratch,
                   WINEPREFIX=os.path.join(scratch, "wineprefix"))
        test = subprocess.Popen([sys.executable, *COMMAND], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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
        self.assertEqual(os.listdir(tmp), [])

    def test_sigterm(self):
        self.stop_in_the_middle(signal.SIGTERM)

    def test_sighup(self):
        self.stop_in_the_middle(signal.SIGHUP)


if __name__ == "__main__":
    COMMAND = sys.argv[1:]
    HEM_NAME = os.path.basename(COMMAND[-1]).encode()
    del sys.argv[1:]
    unittest.main()
