# SPDX-License-Identifier: MIT
"""The discipline of every run of hem's tools, written once: the scripts,
bench/run, scripts/check and the test suites are built on it. Importing it
does nothing.

  Parser        argparse made strict: --help prints the tool's usage and text
                and does nothing else; an unknown or abbreviated option, an
                option given twice, a missing or bad value, an extra argument
                or --help beside others ends the run with status 2 and the
                usage, before anything is touched.
  main(body)    runs the tool's work between start() and finish(), which the
                test suites call for themselves. SIGINT, SIGTERM and SIGHUP
                raise Stopped where the run is and end every process below it
                at once: SIGTERM, then SIGKILL after a grace. The run is the
                subreaper of all it starts, daemons too, and ends them however
                it ends. Its folder is in TMPDIR; its children get a TMPDIR of
                their own in it; all of it goes when the run ends.
  Failure       what the modules raise when a tool cannot go on: main() says
                it and ends the run with status 1.
  leave()       ends the process with a status, whatever became of its output.
  scratch()     a new folder of the run's own, in TMPDIR.
  run()         another program to its end; a stop does not wait for it.
  output_of()   what a program prints, read under C.UTF-8: untranslated, and
                any UTF-8 path, which C cannot take.
  as_root()     the prefix that runs a command as root, sudo asked once.
  become_root() the tool started again under sudo, where it is not root's.
  is_clone()    whether the checkout has its git history;
  needs_clone() fails where it has not.

A command line handed to a shell is built with shlex.join or shlex.quote,
never by pasting words together. places.py gives a child a /tmp and a home
of its own, wine.py runs Windows programs, project.py reads what the
project's own files say, and locales.py makes a locale.
"""
import argparse
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import psutil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# How a tool runs another Python program: with no bytecode written beside
# the sources, outside build/. (The tools' own lines start with python3 -B.)
PYTHON = [sys.executable, "-B"]
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Seconds between the SIGTERM that ends a process below a run and the
# SIGKILL that follows when it is still there. Python processes below are
# hem's own tools and test runs, which end their own processes first: they
# get twice as long.
GRACE = 3


def processors():
    """How many processors this process may run on: taskset and a container's
    cpuset may allow fewer than the machine has."""
    return len(os.sched_getaffinity(0))


def program_name():
    """The running tool as a contributor types it: scripts/check, bench/run."""
    path = os.path.abspath(sys.argv[0])
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


# --- arguments ---

class Parser(argparse.ArgumentParser):
    """A parser that takes nothing it does not document. Its help is `doc`,
    the tool's docstring; every refusal prints the usage, says why and exits
    with status 2."""

    def __init__(self, doc):
        self._options = {}  # each option string: the argument it names, --help's too
        super().__init__(prog=program_name(), description=doc.strip(), allow_abbrev=False,
                         formatter_class=argparse.RawDescriptionHelpFormatter)

    def add_argument(self, *names, **options):
        argument = super().add_argument(*names, **options)
        for name in argument.option_strings:
            self._options[name] = argument
        return argument

    def parse_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        words = args[:args.index("--")] if "--" in args else args
        if len(args) > 1 and ("-h" in words or "--help" in words):
            self.error("--help goes alone")
        seen = set()
        for word in words:
            name = word.split("=", 1)[0]
            argument = self._options.get(name)
            if argument is None:
                continue
            if argument.dest in seen:
                self.error(f"{name} is given twice")
            seen.add(argument.dest)
        return super().parse_args(args, namespace)


def whole_number(text):
    """An argument type: a whole number of at least 1, written in digits."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a whole number of at least 1: {text!r}")
    return int(text)


def existing_file(text):
    """An argument type: the absolute path of a file that exists."""
    if not os.path.isfile(text):
        raise argparse.ArgumentTypeError(f"no such file: {text!r}")
    return os.path.abspath(text)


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
_signalled = set()  # the processes below that have had their SIGTERM


def at_end(undo):
    """Calls undo() when the run ends, once its processes are ended."""
    _at_end.append(undo)


def stopped_by():
    """The signal that stopped the run, or None."""
    return _stopped_by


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


def start():
    """Starts the run of this process: see the module's text."""
    global _folder
    signal.signal(signal.SIGALRM, lambda _signum, _frame: _end_round())
    for stop in STOPS:
        signal.signal(stop, _on_stop)
    # Orphans of the run (a daemon such as wineserver) become this process's
    # children instead of init's, so that none can outlive it.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # The program, or the module that python3 -m runs (pytest).
    name = os.path.basename(sys.argv[0])
    if name == "__main__.py":
        name = os.path.basename(os.path.dirname(sys.argv[0]))
    # A signal waits until the folder is known, and so can be removed.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        _folder = tempfile.mkdtemp(prefix=f"hem-{name}-")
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
            _say(f"{program_name()}: while cleaning up: {error}")
    if _folder:
        shutil.rmtree(_folder, ignore_errors=True)


class Failure(Exception):
    """The tool cannot go on, for the reason that the message gives."""


def main(body):
    """Runs body(), the tool's work, and exits with what it returns (None is
    0), or with 1 and the message of a Failure. However the run ends, what
    it made goes: see the module's text."""
    status = 1
    try:
        start()
        status = body() or 0
    except Failure as failure:
        _say(f"{program_name()}: {failure}")
    except Stopped as stop:
        _say(f"{program_name()}: stopped by {stop}")
        status = 128 + stop.signum
    finally:
        finish()
    leave(status)


def _say(text):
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


def processes_below(pid=None):
    """Every process below `pid` (this one by default), zombies included, as
    psutil.Process objects; none for a process that has ended."""
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


def _end_round():
    """One round of ending the processes below: SIGTERM to each that has not
    had it, SIGKILL to those whose grace is over; returns how many there
    are, zombies included."""
    below = processes_below()
    waited = time.monotonic() - _ending_since
    for process in below:
        try:
            # A zombie is signalled too: its other threads may live on (a
            # Wine service's do), and only a signal to it ends them.
            zombie = process.status() == psutil.STATUS_ZOMBIE
            program = "" if zombie else (process.cmdline() or [""])[0]
            grace = GRACE * (2 if os.path.basename(program).startswith("python") else 1)
            if waited >= grace:
                process.send_signal(signal.SIGKILL)
            elif process.pid not in _signalled:
                _signalled.add(process.pid)
                process.send_signal(signal.SIGTERM)
        except psutil.Error:  # gone meanwhile
            pass
    return len(below)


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


# --- other programs ---

def run(*command, **options):
    """Runs command to its end; a failure is a Failure that names the
    command. A stop does not wait for the command: the run ends it with its
    other processes."""
    status = subprocess.Popen(command, **options).wait()
    if status < 0:
        raise Failure(f"{shlex.join(map(str, command))} was ended by "
                      f"{signal.Signals(-status).name}")
    if status != 0:
        raise Failure(f"{shlex.join(map(str, command))} failed with status {status}")


def parsing_environment(env=None):
    """`env` (or this process's environment) for a program whose output is
    read: untranslated messages, and any UTF-8 path, which C cannot take."""
    env = dict(os.environ if env is None else env, LC_ALL="C.UTF-8")
    env.pop("LANGUAGE", None)  # gettext would read it before LC_ALL
    return env


def output_of(*command, **options):
    """What command prints on standard output, under parsing_environment();
    a failure is an error that shows what it printed."""
    done = subprocess.run(command, env=parsing_environment(options.pop("env", None)),
                          capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise RuntimeError(f"{shlex.join(map(str, command))} failed with status "
                           f"{done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


# --- root ---

def on_a_terminal():
    """Whether standard input is a terminal, which sudo can ask in (it may
    not even be open)."""
    return sys.stdin is not None and sys.stdin.isatty()


def as_root(why):
    """The prefix that runs a command as root: none for root; else sudo,
    asked once in the run, in the terminal when it needs a password, for
    `why` (as 'installing clang needs'). A Failure where there is no sudo
    or it does not give root."""
    if os.geteuid() == 0:
        return ()
    if not _sudo_given:
        if not shutil.which("sudo"):
            raise Failure(f"{why} root, and there is no sudo: run it as root")
        # sudo -n true holds for every user whom sudo serves without a
        # password; the others are asked, when there is a terminal to ask in,
        # and later sudo -n calls from this terminal use the time stamp that
        # the answer leaves.
        if subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            if not on_a_terminal():
                raise Failure(f"{why} root, and sudo asks for a password, which needs a "
                              "terminal: run it from one, or as root")
            if subprocess.run(["sudo", "-v"]).returncode != 0:
                raise Failure(f"{why} root, which sudo did not give")
        _sudo_given.append(True)
    return ("sudo", "-n")


_sudo_given = []


def become_root(parser, why):
    """Starts the tool again under sudo where it is not root's, before its run
    starts: sudo asks for a password where there is a terminal to ask in.
    `why` says what needs root, as 'the mounts need'."""
    if os.geteuid() == 0:
        return
    sudo = ["sudo"] if on_a_terminal() else ["sudo", "-n"]
    try:
        os.execvp(sudo[0], [*sudo, os.path.abspath(sys.argv[0]), *sys.argv[1:]])
    except FileNotFoundError:
        parser.exit(1, f"{parser.prog}: {why} root, and there is no sudo: run it as root\n")


# --- the checkout ---

def is_clone():
    """Whether the checkout is a git clone, with its history: a tree made by
    git archive is not, nor a tree inside another clone, as in its build/."""
    return os.path.exists(os.path.join(ROOT, ".git"))


def needs_clone(what):
    """A Failure where the checkout is not a git clone: `what` needs its
    history."""
    if not is_clone():
        raise Failure(f"a git clone of hem is needed for {what}, and {ROOT} is not one (a "
                      "tree made by git archive has no history)")
