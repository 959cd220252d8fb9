# SPDX-License-Identifier: MIT
"""hem.exe under Wine, for the tests and the benchmark. Importing it does
nothing.

  Wine         Windows programs in a Wine prefix of the run's own, with one
               server for the whole run, and Wine's own failure to start a
               program told apart from the program's status.
  retried()    an attempt made again when Wine failed to start a program in
               it, which is said as a warning.
  Console      a pseudo-terminal, which Wine makes the console of a program
               whose standard output it is, and what the console shows.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import termios
import time
import warnings

import tool


class WineFailedToStart(Exception):
    """Wine itself could not start a program, which then never ran."""


class WineRetried(UserWarning):
    """A run was made again because Wine had failed to start a program."""


def retried(attempt, tries=5):
    """attempt(), made again when Wine failed to start a program in it."""
    for tried in range(1, tries + 1):
        try:
            return attempt()
        except WineFailedToStart as failure:
            if tried == tries:
                raise
            warnings.warn(WineRetried(f"Wine failed to start a program, and the run was made "
                                      f"again: {str(failure).strip()}"))


class Wine:
    """Windows programs under Wine, in a prefix of the run's own, with one
    wineserver for the whole run. When the run ends, the server goes with
    every Windows process, and so does the folder that Debian's Wine makes
    for it in /tmp.

    Under load Wine fails, now and then, to map the memory that a new process
    shares with it; it then exits with status 1 without running the program,
    which looks like a failure of the program, or, where the process was one
    of Wine's own, leaves its error on the standard error of a run that went
    well. The error is Wine's, on its err channel, which every run here
    prints: check_started() tells it."""

    STARTUP_ERROR = re.compile(rb":err:virtual:virtual_alloc_first_teb ")

    def __init__(self, loader="wine64"):
        self.loader = shutil.which(loader) or shutil.which(loader, path="/usr/lib/wine")
        if not self.loader:
            raise tool.Failure(f"no {loader}: install Debian's wine64")
        server = os.path.join(os.path.dirname(self.loader), "wineserver")
        self.server = server if os.access(server, os.X_OK) else shutil.which("wineserver")
        prefix = tool.scratch("wineprefix")
        # Wine 10's server fails whenever TMPDIR is set, even to /tmp.
        self.env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        # No menu entries in the home folder, and no installers of Gecko and
        # Mono to wait for.
        self.env.update(WINEPREFIX=prefix, WINESERVER=self.server,
                        WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=")
        self.env = self.environment("-all")  # what every run here gets
        tool.at_end(lambda: self._remove_server_folder(prefix))
        subprocess.run([self.server, "-p"], env=self.env, check=True)
        # The first start makes the prefix and talks about it. Wine's services
        # keep its output open and outlive wineboot: a file, not a pipe.
        log = os.path.join(tool.scratch("wineboot"), "log")
        with open(log, "wb") as out:
            boot = subprocess.run([self.loader, "wineboot.exe", "--init"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if boot.returncode != 0:
            with open(log, errors="replace") as f:
                raise tool.Failure(f"Wine cannot start here:\n{f.read()}")

    def environment(self, channels):
        """The prefix's environment with WINEDEBUG set to `channels` (as
        "trace+file"), and to the error of a failed start."""
        return dict(self.env, WINEDEBUG=channels + ",err+virtual")

    @staticmethod
    def check_started(status, errors):
        """Raises WineFailedToStart when a run that ended with `status` and
        wrote `errors` (bytes) on standard error had Wine fail to start a
        program: its own (status 1), or one of Wine's that it started beside
        it, whose error then stands on the standard error of a run that
        went well (status 0)."""
        if status in (0, 1) and Wine.STARTUP_ERROR.search(errors):
            raise WineFailedToStart(errors.decode(errors="replace"))

    def run(self, program, *args, env=None, **options):
        """subprocess.run of a Windows program, standard error captured;
        raises WineFailedToStart when Wine failed to start it."""
        done = subprocess.run([self.loader, program, *args], env=env or self.env,
                              stderr=subprocess.PIPE, **options)
        self.check_started(done.returncode, done.stderr)
        return done

    @staticmethod
    def _remove_server_folder(prefix):
        # The server, a daemon, has been ended with the run's other processes.
        # Debian's names its folder, /tmp/wine-XXXXXX, in the prefix.
        try:
            with open(os.path.join(prefix, "wineserver")) as f:
                name = f.read().strip()
        except FileNotFoundError:  # no server was started
            return
        if re.fullmatch(r"wine-\w+", name):
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)


# What Wine's console sends a terminal besides the text: control sequences,
# and the CR that the terminal's own line discipline puts before each LF.
CONSOLE_CODES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\r")


class Console:
    """A pseudo-terminal of `rows` and `columns`, which Wine makes the console
    of a program whose standard output it is, and the text that the console
    shows on it."""

    def __init__(self, rows, columns):
        self.master, self.terminal = pty.openpty()
        fcntl.ioctl(self.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.received = b""

    def start(self, command, **options):
        """Starts command (a subprocess.Popen) with the console as its output."""
        process = subprocess.Popen(command, stdout=self.terminal, **options)
        os.close(self.terminal)
        return process

    def text(self):
        return CONSOLE_CODES.sub(b"", self.received)

    def read(self, size=None, seconds=60):
        """Reads until the text is `size` bytes long or longer, or, without a
        size, until the console is closed; returns the text."""
        deadline = time.monotonic() + seconds
        while size is None or len(self.text()) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the console has closed the terminal
                break
            if not chunk:
                break
            self.received += chunk
        return self.text()

    def close(self):
        os.close(self.master)
