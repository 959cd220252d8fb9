# SPDX-License-Identifier: MIT
"""What hem's test suites need beside pytest, in one module of the standard
library alone, which the tools' runs share: a run that ends all it started
however it ends, what this system lets a process do, and hem.exe under Wine.
Importing it does nothing.

  start()        starts the run of this process: it becomes the subreaper of
                 all it starts, daemons too; SIGINT, SIGTERM and SIGHUP raise
                 Stopped where the run is and end every process below it at
                 once (SIGTERM, then SIGKILL after a grace). Its folder is in
                 TMPDIR and its children get a TMPDIR of their own in it. A
                 run that was killed cannot end its processes or remove its
                 folder: the next run of the same user and TMPDIR removes that
                 folder, and says so.
  finish()       ends the run: its processes, what at_end() asked for, its
                 folder. leave() then ends the process with a status.
  end_tree()     ends one child and all below it as a stop would, and the
                 run goes on.
  scratch()      a new folder of the run's own.
  FACILITIES     what some checks need of the system; possible(name) asks
                 once whether a process here has it.
  Wine, Console  Windows programs in a Wine prefix of the run's own, and a
                 pseudo-terminal that Wine makes their console; retried()
                 makes an attempt again when Wine failed to start a program;
                 traced_writes() reads the writes of Wine's traces.
"""
import argparse
import ctypes
import dataclasses
import fcntl
import functools
import glob
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import typing
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Seconds between the SIGTERM that ends a process below a run and the
# SIGKILL that follows when it is still there. Python processes below are
# hem's own tools and test runs, which end their own processes first: they
# get twice as long.
GRACE = 3


class Failure(Exception):
    """A run cannot go on, for the reason that the message gives."""


def existing_file(text):
    """An argument type: the absolute path of a file that exists."""
    if not os.path.isfile(text):
        raise argparse.ArgumentTypeError(f"no such file: {text!r}")
    return os.path.abspath(text)


# --- processes ---

@dataclasses.dataclass(frozen=True)
class Process:
    """A process as /proc showed it."""
    pid: int
    name: str
    zombie: bool
    threads: int
    started: int  # in clock ticks after boot: a later process of this pid starts later
    words: tuple  # its command line, none for a zombie


def _stat(pid):
    """(parent pid, name, zombie, threads, started) of a process; None when it
    has ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The name is in parentheses, and may hold any byte, parentheses too.
    name, fields = stat[stat.index(b"(") + 1:stat.rindex(b")")], stat[stat.rindex(b")") + 2:]
    fields = fields.split()
    return int(fields[1]), name.decode(errors="replace"), fields[0] == b"Z", int(fields[17]), \
        int(fields[19])


def processes_below(pid=None):
    """Every process below `pid` (this one by default), zombies included, as
    Process records, those nearest first; none for a process that has ended."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit() and (stat := _stat(name)):
            stats[int(name)] = stat
    children = {}
    for child, stat in stats.items():
        children.setdefault(stat[0], []).append(child)
    found, reached = [], [pid or os.getpid()]
    while reached:
        for child in sorted(children.get(reached.pop(0), [])):
            if process := _record(child, stats[child]):
                found.append(process)
                reached.append(child)
    return found


def _record(pid, stat):
    """The Process record of `pid`, whose _stat() is `stat`; None when it has
    ended meanwhile."""
    _, name, zombie, threads, started = stat
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = tuple(word.decode(errors="surrogateescape")
                          for word in f.read().split(b"\0")[:-1])
    except OSError:
        return None
    return Process(pid, name, zombie, threads, started, words)


def _signal(process, signum):
    """Sends signum to the process, unless it has ended, and its pid with it."""
    stat = _stat(process.pid)
    if stat and stat[4] == process.started:
        try:
            os.kill(process.pid, signum)
        except ProcessLookupError:
            pass


# --- the run ---

class Stopped(KeyboardInterrupt):
    """SIGINT, SIGTERM or SIGHUP, raised where the run is. It is a
    KeyboardInterrupt so that a test suite stops at it, rather than record
    it as one test's failure and go on with the next."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_at_end = []  # what the run undoes as it ends, newest first
_folder = None  # the run's own folder, in the caller's TMPDIR
_stopped_by = None  # the signal that stopped the run
_ending_since = None  # when the run began to end its processes
_signalled = set()  # (pid, start) of the processes below that have had their SIGTERM
# In a run's folder: the file that its run keeps locked while it lives, and
# the same before it is locked. (flock's lock goes with its process, however
# the process ends.)
LIVE, LOCKING = ".run", ".run-locking"


def at_end(undo):
    """Calls undo() when the run ends, once its processes are ended."""
    _at_end.append(undo)


def stopped_by():
    """The signal that stopped the run, or None."""
    return _stopped_by


def run_folder():
    """The run's own folder, or None before the run starts."""
    return _folder


def _on_stop(signum, _frame):
    global _stopped_by
    if _stopped_by is not None:  # the first is being handled: it ends everything
        return
    _stopped_by = signum
    _begin_ending()
    # Until the run's own clean-up takes over, the timer keeps ending what
    # is below: a wait on a child that ignores SIGTERM must not last.
    signal.setitimer(signal.ITIMER_REAL, 0.25, 0.25)
    raise Stopped(signum)


def _begin_ending():
    global _ending_since
    if _ending_since is None:
        _ending_since = time.monotonic()
        _signalled.clear()
    _end_round()


def hold(folder):
    """Marks `folder` as held by this process for as long as it lives: a lock
    file in it, which is locked before it takes its name, so that no other
    run ever finds it unlocked while this one lives. Returns the lock's
    file descriptor."""
    locking = os.path.join(folder, LOCKING)
    lock = os.open(locking, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    os.rename(locking, os.path.join(folder, LIVE))
    return lock


def left_behind(folder):
    """Whether `folder` was held by a process that has ended: it has a lock
    file that no process holds."""
    try:
        lock = os.open(os.path.join(folder, LIVE), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(lock)


def _remove_left_behind(tmpdir):
    """Removes the folders that this user's runs in tmpdir left when they were
    killed, and says so."""
    for name in sorted(os.listdir(tmpdir)):
        path = os.path.join(tmpdir, name)
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            continue
        if name.startswith("hem-") and os.path.isdir(path) and not os.path.islink(path) and \
                info.st_uid == os.geteuid() and left_behind(path):
            for prefix in glob.glob(os.path.join(glob.escape(path), "wineprefix-*")):
                Wine.remove_server_folder(prefix)
            shutil.rmtree(path, ignore_errors=True)
            say(f"{program_name()}: removed {path}, which a run that was killed left")


def become_subreaper():
    """Makes this process the subreaper of all it starts: an orphan below it
    becomes its child, not init's. As a Popen's preexec_fn, it keeps all
    that the child starts below the child, for end_tree()."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def start():
    """Starts the run of this process: see the module's text. Returns its
    folder."""
    global _folder
    signal.signal(signal.SIGALRM, lambda _signum, _frame: _end_round())
    for stop in STOPS:
        signal.signal(stop, _on_stop)
    # Orphans of the run (a daemon such as wineserver) become this process's
    # children instead of init's, so that none can outlive it.
    become_subreaper()
    name = os.path.basename(program_name())
    tmpdir = tempfile.gettempdir()
    _remove_left_behind(tmpdir)
    # A signal waits until the folder is known and held, and so can be removed.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        _folder = tempfile.mkdtemp(prefix=f"hem-{name}-", dir=tmpdir)
        hold(_folder)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
    children = os.path.join(_folder, "tmp")
    os.mkdir(children)
    tempfile.tempdir = _folder
    # What GNU parallel and matplotlib would keep in the home folder goes
    # there too: parallel takes no other PARALLEL_HOME either. A Python
    # child started without -B (as pytest-xdist starts its workers) writes
    # no bytecode beside the sources either.
    os.environ.update(TMPDIR=children, TEMP=children, TMP=children,
                      PARALLEL_HOME=os.path.join(children, "parallel"),
                      MPLCONFIGDIR=os.path.join(children, "matplotlib"),
                      PYTHONDONTWRITEBYTECODE="1")
    return _folder


def finish():
    """Ends the run: its processes, what at_end() asked for, its folder."""
    signal.setitimer(signal.ITIMER_REAL, 0)
    for stop in STOPS:
        signal.signal(stop, signal.SIG_IGN)
    end_processes()
    while _at_end:
        try:
            _at_end.pop()()
        except Exception as error:  # the rest must still be undone
            say(f"{program_name()}: while cleaning up: {error}")
    if _folder:
        shutil.rmtree(_folder, ignore_errors=True)


def program_name():
    """The running program as a contributor types it: scripts/check, bench/run,
    or pytest, the module that python3 -m runs."""
    path = os.path.abspath(sys.argv[0])
    if os.path.basename(path) == "__main__.py":
        return os.path.basename(os.path.dirname(path))
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


def say(text):
    """Says text on standard error, if it can still be written."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def leave(status):
    """Ends this process with `status`, whatever became of its output: a
    signal to the whole process group stops the run's reader too (a terminal
    that closed, a CTest that was stopped), and what can no longer be written
    must not change the status."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    os._exit(status)


def scratch(name="scratch"):
    """A new folder of the run's own in TMPDIR, removed when the run ends."""
    return tempfile.mkdtemp(prefix=name + "-", dir=_folder)


def _signal_round(processes, waited, signalled):
    """One round of ending `processes`, `waited` seconds after their ending
    began: SIGTERM to each that is not in `signalled` (its pid and start),
    which then is, and SIGKILL to those whose grace is over."""
    for process in processes:
        # A zombie is signalled too: its other threads may live on (a Wine
        # service's do), and only a signal to it ends them.
        program = os.path.basename(process.words[0]) if process.words else ""
        grace = GRACE * (2 if program.startswith("python") else 1)
        if waited >= grace:
            _signal(process, signal.SIGKILL)
        elif (process.pid, process.started) not in signalled:
            signalled.add((process.pid, process.started))
            _signal(process, signal.SIGTERM)


def _end_round():
    """One round of ending the processes below: SIGTERM to each that has not
    had it, SIGKILL to those whose grace is over; returns how many there
    are, zombies included."""
    below = processes_below()
    _signal_round(below, time.monotonic() - _ending_since, _signalled)
    return len(below)


def end_tree(child):
    """Ends `child`, a Popen of this run's, and every process below it as a
    stop ends a run's (SIGTERM to each at once, SIGKILL to those still there
    after their grace), and reaps them; the run goes on. One that is
    orphaned meanwhile comes to this run, its subreaper, and stays in the
    tree: every process ever seen below `child`."""
    since = time.monotonic()
    signalled = set()
    stat = _stat(child.pid)
    process = stat and _record(child.pid, stat)
    tree = {(process.pid, process.started): process} if process else {}
    while True:
        child.poll()
        living = {}  # pid: parent pid
        for process in tree.values():
            stat = _stat(process.pid)
            if not stat or stat[4] != process.started:  # ended and reaped
                continue
            if stat[0] == os.getpid() and process.pid != child.pid:
                try:  # an orphan that came here
                    if os.waitpid(process.pid, os.WNOHANG)[0]:
                        continue
                except ChildProcessError:
                    continue
            living[process.pid] = stat[0]
        if not living:
            return
        # What the living ones started meanwhile: below each whose parent is
        # not one of them.
        for pid, parent in living.items():
            if parent not in living:
                tree.update(((below.pid, below.started), below) for below in processes_below(pid))
        _signal_round(tree.values(), time.monotonic() - since, signalled)
        time.sleep(0.05)


def end_processes():
    """Ends every process below this one, and reaps them: a zombie's own
    zombies come to this process once it is reaped."""
    _begin_ending()
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        if _end_round() == 0:
            return
        time.sleep(0.05)


# --- what the system allows ---

def bubblewrap(folder, *more):
    """bwrap's command line for a child with `folder` as its /tmp, in a
    session of its own, the rest of the system as it is. --dev-bind keeps
    devices usable below /tmp as everywhere else (a plain --bind mounts it
    nodev)."""
    return ["bwrap", "--dev-bind", "/", "/", "--dev-bind", folder, "/tmp", *more,
            "--new-session", "--"]


def _runs(*command):
    """A probe: whether the command runs and succeeds here."""
    def probe():
        try:
            return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60).returncode == 0
        except OSError:  # the program is not there
            return False
    return probe


def _own_tmp():
    # bubblewrap makes a mount namespace with a /tmp of its own: as root, or
    # through a user namespace, but not where / is no mount point (a chroot).
    folder = scratch("probe")
    try:
        return _runs(*bubblewrap(folder), "true")()
    finally:
        os.rmdir(folder)


def in_user_namespace():
    """Whether this process is in a user namespace (a rootless container),
    whose root is not the machine's: it cannot make device nodes or mount
    a system, and sudo there gives no more."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() != ["0", "0", "4294967295"]


def _programs_in_tmpdir():
    folder = scratch("probe")
    program = os.path.join(folder, "probe")
    try:
        with open(program, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(program, 0o700)
        return _runs(program)()
    finally:
        shutil.rmtree(folder)


def _loopback():
    # A connection to a listener on 127.0.0.1, as a server of a test's own
    # takes one: there is none where the network is cut, loopback included.
    try:
        with socket.socket() as server, socket.socket() as client:
            server.bind(("127.0.0.1", 0))
            server.listen()
            client.connect(server.getsockname())
        return True
    except OSError:
        return False


def _fuse():
    # disorderfs mounts through /dev/fuse, which a container may lack and
    # which only root may open on some systems.
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


@dataclasses.dataclass(frozen=True)
class Facility:
    name: str
    lacking_in: str  # where a run does not have it
    unchecked: str  # what a run does not check without it
    probe: typing.Callable[[], bool]  # tries it, the way a run uses it


FACILITIES = {facility.name: facility for facility in (
    Facility("root", "an ordinary user's run, and a user namespace's root (a rootless "
             "container)", "the tests that mount and the stop tests of the tools that need "
             "root skip (in a user namespace, scripts/check also leaves out the steps that "
             "need root)", lambda: os.geteuid() == 0 and not in_user_namespace()),
    Facility("mount namespaces", "a container without the right to mount",
             "the stop test of scripts/fresh-debian skips",
             # Mounts as they are: in a chroot, / is no mount point to make private.
             _runs("unshare", "--mount", "--propagation", "unchanged", "true")),
    Facility("a /tmp of its own", "a chroot, or a container without user namespaces",
             "no step or checked run has a /tmp of its own: only its TMPDIR and home are "
             "watched, and the tests that write into /tmp by name or mount beside others skip",
             _own_tmp),
    Facility("user namespaces",
             "a chroot, many containers, systems whose policy restricts them",
             "the test of a tool whose child is inside user namespaces skips, and root's "
             "scripts/reproducible builds both trees as root",
             _runs("unshare", "--user", "true")),
    Facility("programs in TMPDIR", "a system whose /tmp is mounted noexec",
             "the neighbours test, one of whose steps runs from a checkout in /tmp, skips, "
             "and the fresh Debian steps run from a clone in build/, not in /tmp",
             _programs_in_tmpdir),
    Facility("loopback", "a build whose network is cut, as many distributions build",
             "the tests over ssh, to a server of their own on 127.0.0.1, skip", _loopback),
    Facility("a writable checkout", "a read-only source tree, as distributions build",
             "the benchmark's tests, which build its presets in the checkout's build/, skip",
             lambda: os.access(BUILD if os.path.exists(BUILD) else ROOT, os.W_OK)),
    Facility("FUSE", "a container without /dev/fuse, and an ordinary user's run where only "
             "root may open it", "scripts/reproducible builds its second tree without "
             "varying the order in which its folders list their files", _fuse),
    Facility("sshd", "a user namespace's root (a rootless container), whose sshd takes "
             "the machine's /run/sshd for another's", "the tests over ssh skip",
             lambda: os.geteuid() != 0 or not in_user_namespace()),
)}


@functools.cache
def possible(name):
    """Whether a process here has the facility `name`, a key of FACILITIES:
    asked once, the way a run would use it."""
    return FACILITIES[name].probe()


def lacking():
    """The facilities that a process here does not have."""
    return [facility for name, facility in FACILITIES.items() if not possible(name)]


# --- Wine ---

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
            raise Failure(f"no {loader}: install Debian's wine64")
        server = os.path.join(os.path.dirname(self.loader), "wineserver")
        self.server = server if os.access(server, os.X_OK) else shutil.which("wineserver")
        prefix = scratch("wineprefix")
        # Wine 10's server fails whenever TMPDIR is set, even to /tmp.
        self.env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        # No menu entries in the home folder, and no installers of Gecko and
        # Mono to wait for.
        self.env.update(WINEPREFIX=prefix,
                        WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=")
        self.env = self.environment("-all")  # what every run here gets
        at_end(lambda: self.remove_server_folder(prefix))
        # One server for the whole run, in the foreground: when this process
        # dies, killed too, the server gets SIGINT, on which it ends every
        # Windows process of the prefix before it exits itself. (On SIGTERM
        # it exits alone, and they may live on.)
        server = subprocess.Popen(["setpriv", "--pdeathsig", "INT", "--", self.server,
                                   "--foreground", "--persistent"], env=self.env,
                                  stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self._serving(prefix):
            if server.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"{self.server} does not serve {prefix}")
            time.sleep(0.01)
        # And no other: a Windows process that starts once the run has ended,
        # and finds no server, would start one of its own, which would
        # outlive the run. Wine starts the program that WINESERVER names.
        self.env["WINESERVER"] = shutil.which("false")
        # The first start makes the prefix and talks about it. Wine's services
        # keep its output open and outlive wineboot: a file, not a pipe.
        log = os.path.join(scratch("wineboot"), "log")
        with open(log, "wb") as out:
            boot = subprocess.run([self.loader, "wineboot.exe", "--init"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if boot.returncode != 0:
            with open(log, errors="replace") as f:
                raise Failure(f"Wine cannot start here:\n{f.read()}")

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
    def _serving(prefix):
        """Whether a server listens for the prefix: its socket is in the
        folder server-DEVICE-INODE of the prefix, below /tmp/.wine-UID, or
        below the folder that Debian's Wine names in the prefix instead."""
        try:
            with open(os.path.join(prefix, "wineserver")) as f:
                below = os.path.join("/tmp", f.read().strip())
        except FileNotFoundError:
            below = os.path.join("/tmp", f".wine-{os.getuid()}")
        info = os.stat(prefix)
        return os.path.exists(os.path.join(below, f"server-{info.st_dev:x}-{info.st_ino:x}",
                                           "socket"))

    @staticmethod
    def remove_server_folder(prefix):
        """Removes the folder of the prefix's server, once it has ended:
        Debian's names its folder, /tmp/wine-XXXXXX, in the prefix."""
        try:
            with open(os.path.join(prefix, "wineserver")) as f:
                name = f.read().strip()
        except FileNotFoundError:  # no server was started
            return
        if re.fullmatch(r"wine-\w+", name):
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)


def traced_writes(trace):
    """The sizes of the WriteFile calls in a log of Wine's trace+file channel."""
    return [int(size) for size in re.findall(rb":trace:file:WriteFile \S+ \S+ (\d+) ", trace)]


def traced_console_writes(trace):
    """The number of writes to a console in a log of Wine's trace+console channel."""
    return len(re.findall(rb":trace:console:WriteConsoleW ", trace))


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
