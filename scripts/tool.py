# SPDX-License-Identifier: MIT
"""What every one of hem's tools needs, written once: the scripts, bench/run
and the test drivers are built on it.

  Parser       argparse made strict: --help prints the tool's usage and text
               and does nothing else; an unknown or abbreviated option, an
               option given twice, a missing or bad value or an extra
               argument ends the run with status 2 and the usage, before
               anything is touched.
  main(body)   runs the tool's work. SIGINT, SIGTERM and SIGHUP end it as an
               exception does, and however it ends, every process that it
               started (daemons too: the run is their subreaper) is ended,
               and its scratch folders are removed. Its children find
               TMPDIR in a folder of its own (in the caller's TMPDIR), and
               so do the files that GNU parallel and matplotlib would keep
               in the home folder.
  scratch()    a folder of the run's own under build/tmp/ of the checkout.
  output_of()  what a tool prints, for reading: run under C.UTF-8, whose
               messages are untranslated and which takes any UTF-8 path.
  Wine         Windows programs under Wine, in a prefix of the run's own,
               with Wine's own failure to start a program told apart from
               the program's status; retried() tries such a run again.
  needs_clone  stops a tool that needs git history in a tree without it.
  own_names()  what a test compares before and after a run, for leftovers.

A command line handed to a shell is built with shlex.join or shlex.quote,
never by pasting words together.
"""
import argparse
import ctypes
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# How a tool runs another Python program: with no bytecode written beside
# the sources, outside build/. (The tools' own lines start with python3 -B.)
PYTHON = [sys.executable, "-B"]
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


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
        super().__init__(prog=program_name(), description=doc.strip(), allow_abbrev=False,
                         formatter_class=argparse.RawDescriptionHelpFormatter)

    def parse_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        seen = set()
        for word in args:
            if word == "--":
                break
            action = self._option_string_actions.get(word.split("=", 1)[0])
            if action is None or isinstance(action, argparse._AppendAction):
                continue
            if action in seen:
                self.error(f"{word.split('=', 1)[0]} is given twice")
            seen.add(action)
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
    KeyboardInterrupt because unittest records any other exception in a test
    and goes on with the next."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _stop(signum, _frame):
    # A second signal must not cut the clean-up short.
    for stop in STOPS:
        signal.signal(stop, signal.SIG_IGN)
    raise Stopped(signum)


_at_end = []  # what the run undoes as it ends, newest first
_run_folder = None  # in build/tmp/
_children_tmp = None  # the children's TMPDIR


def at_end(undo):
    """Calls undo() when the run ends, once its processes are ended."""
    _at_end.append(undo)


def main(body):
    """Runs body(), the tool's work, and exits with what it returns (None is
    0). However the run ends, what it made goes: see the module's text."""
    global _run_folder, _children_tmp
    for stop in STOPS:
        signal.signal(stop, _stop)
    # Orphans of the run (a daemon such as wineserver) become this process's
    # children instead of init's, so that none can outlive it.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    status = 1
    try:
        os.makedirs(os.path.join(BUILD, "tmp"), exist_ok=True)
        name = os.path.basename(sys.argv[0])
        # A signal waits until the folders are known, and so can be removed.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        _run_folder = tempfile.mkdtemp(prefix=name + "-", dir=os.path.join(BUILD, "tmp"))
        # The children's TMPDIR is in the caller's: GNU parallel and lintian
        # refuse one whose path holds a quote or a letter beyond ASCII, as
        # the checkout's may.
        _children_tmp = tempfile.mkdtemp(prefix=f"hem-{name}-")
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        os.environ.update(TMPDIR=_children_tmp, TEMP=_children_tmp, TMP=_children_tmp)
        tempfile.tempdir = scratch("tmp")
        # What GNU parallel and matplotlib would keep in the home folder goes
        # there too: parallel takes no other PARALLEL_HOME either.
        os.environ.update(PARALLEL_HOME=tempfile.mkdtemp(dir=_children_tmp),
                          MPLCONFIGDIR=tempfile.mkdtemp(dir=_children_tmp))
        status = body()
    except Stopped as stop:
        print(f"{program_name()}: stopped by {stop}", file=sys.stderr)
        status = 128 + stop.signum
    finally:
        for stop in STOPS:
            signal.signal(stop, signal.SIG_IGN)
        end_processes()
        while _at_end:
            try:
                _at_end.pop()()
            except Exception as error:  # the rest must still be undone
                print(f"{program_name()}: while cleaning up: {error}", file=sys.stderr)
        for folder in (_run_folder, _children_tmp):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status)


def test_main(parser, setup=lambda args: None):
    """The whole of a test driver: parses its command line, whose last
    arguments name the tests to run (CLASS or CLASS.METHOD; all without) and
    are refused when they name none, then runs them inside main(), after
    setup(args). Every test class of the driver is collected, and a test that
    is skipped is reported with its reason."""
    parser.add_argument("tests", metavar="TEST", nargs="*",
                        help="a test to run, CLASS or CLASS.METHOD (default: every test)")
    args = parser.parse_args()
    module = sys.modules["__main__"]
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromNames(args.tests, module) if args.tests
             else loader.loadTestsFromModule(module))
    if loader.errors:
        parser.error("no such test: " + " ".join(args.tests))

    def body():
        setup(args)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    main(body)


def runs_if(condition, reason):
    """A test class decorator: the class's tests are skipped, and reported
    with `reason`, unless condition() holds when they are about to run."""
    def decorate(cls):
        def set_up_class(klass):
            if not condition():
                raise unittest.SkipTest(reason)
            super(cls, klass).setUpClass()
        cls.setUpClass = classmethod(set_up_class)
        return cls
    return decorate


def scratch(name="scratch"):
    """A new folder of the run's own, removed when the run ends."""
    return tempfile.mkdtemp(prefix=name + "-", dir=_run_folder)


def processes_below(pid):
    """(pid, state) of every process below `pid`, zombies (state Z) included."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:  # gone meanwhile
                continue
            state, parent = stat[stat.rindex(")") + 2:].split()[:2]
            children.setdefault(int(parent), []).append((int(entry), state))
    below, parents = [], [pid]
    while parents:
        for child in children.get(parents.pop(), []):
            below.append(child)
            parents.append(child[0])
    return below


def own_names(folder):
    """The names in `folder` that belong to this user, none when there is no
    such folder: what a test compares before and after a run, for what the
    run left there."""
    names = set()
    try:
        entries = os.scandir(folder)
    except FileNotFoundError:
        return names
    with entries:
        for entry in entries:
            try:
                if entry.stat(follow_symlinks=False).st_uid == os.getuid():
                    names.add(entry.name)
            except FileNotFoundError:  # gone meanwhile
                pass
    return names


def end_processes(seconds=10):
    """Ends every process below this one, and reaps them: SIGTERM, again
    every second (GNU parallel, for one, waits for its jobs at the first),
    and SIGKILL to those still there after `seconds`."""
    start = time.monotonic()
    signalled = {}  # pid: when it was last sent SIGTERM
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        living = [pid for pid, state in processes_below(os.getpid()) if state != "Z"]
        if not living:
            return
        now = time.monotonic()
        for pid in living:
            if now - start > seconds:
                signum = signal.SIGKILL
            elif now - signalled.get(pid, -seconds) >= 1:
                signum, signalled[pid] = signal.SIGTERM, now
            else:
                continue
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


# --- other programs ---

def run(*command, **options):
    """Runs command to its end; a failure ends the tool with status 1 and
    names the command. Unlike subprocess.run, a stopped run leaves the
    command alive for main() to end with SIGTERM, so that a tool run by
    another cleans up too."""
    with subprocess.Popen(command, **options) as process:
        status = process.wait()
    if status != 0:
        sys.exit(f"{program_name()}: {shlex.join(map(str, command))} failed with status {status}")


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


def needs_clone(what):
    """Ends the run with a message when the checkout is not a git clone, such
    as a tree made by git archive: `what` needs its history. (A tree inside
    another clone, as in its build/, is no clone of its own.)"""
    if not os.path.exists(os.path.join(ROOT, ".git")):
        sys.exit(f"{program_name()}: {what} needs a git clone of hem, and {ROOT} is not one "
                 "(a tree made by git archive has no history)")


def make_locale(name):
    """Compiles locale `name` (fr_FR.UTF-8, say) into build/locales/, since a
    minimal Debian generates none, beside a copy of C.UTF-8, and returns the
    LOCPATH that finds both."""
    path = os.path.join(BUILD, "locales")
    os.makedirs(path, exist_ok=True)
    language, charset = name.split(".")
    subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(path, name)],
                   check=True)
    # With LOCPATH set, glibc looks nowhere else, not even for C.UTF-8.
    if not os.path.exists(os.path.join(path, "C.utf8")):
        shutil.copytree("/usr/lib/locale/C.utf8", os.path.join(path, "C.utf8"))
    return path


# --- Wine ---

class WineFailedToStart(Exception):
    """Wine itself could not start a program, which then never ran."""


def retried(attempt, tries=5):
    """attempt(), made again when Wine failed to start a program in it."""
    for tried in range(1, tries + 1):
        try:
            return attempt()
        except WineFailedToStart:
            if tried == tries:
                raise
            print(f"{program_name()}: Wine failed to start a program; trying again",
                  file=sys.stderr)


class Wine:
    """Windows programs under Wine, in a prefix of the run's own, with one
    wineserver for the whole run. When the run ends, the server goes with
    every Windows process, and so does the folder that Debian's Wine makes
    for it in /tmp.

    Under load Wine fails, now and then, to map the memory that a new process
    shares with it; it then exits with status 1 without running the program,
    which looks like a failure of the program. The error is Wine's, on its
    err channel, which every run here prints: check_started() tells it."""

    STARTUP_ERROR = re.compile(rb":err:virtual:virtual_alloc_first_teb ")

    def __init__(self, loader="wine64"):
        self.loader = shutil.which(loader) or shutil.which(loader, path="/usr/lib/wine")
        if not self.loader:
            sys.exit(f"{program_name()}: no {loader}: install Debian's wine64")
        server = os.path.join(os.path.dirname(self.loader), "wineserver")
        self.server = server if os.access(server, os.X_OK) else shutil.which("wineserver")
        prefix = scratch("wineprefix")
        # Wine 10's server fails whenever TMPDIR is set, even to /tmp.
        self.env = {name: value for name, value in os.environ.items() if name != "TMPDIR"}
        # No menu entries in the home folder, and no installers of Gecko and
        # Mono to wait for.
        self.env.update(WINEPREFIX=prefix, WINESERVER=self.server,
                        WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=")
        self.env = self.environment("-all")  # what every run here gets
        at_end(lambda: self._remove_server_folder(prefix))
        subprocess.run([self.server, "-p"], env=self.env, check=True)
        # The first start makes the prefix and talks about it. Wine's services
        # keep its output open and outlive wineboot: a file, not a pipe.
        log = os.path.join(scratch("wineboot"), "log")
        with open(log, "wb") as out:
            boot = subprocess.run([self.loader, "wineboot.exe", "--init"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if boot.returncode != 0:
            with open(log, errors="replace") as f:
                sys.exit(f"{program_name()}: Wine cannot start here:\n{f.read()}")

    def environment(self, channels):
        """The prefix's environment with WINEDEBUG set to `channels` (as
        "trace+file"), and to the error of a failed start."""
        return dict(self.env, WINEDEBUG=channels + ",err+virtual")

    @staticmethod
    def check_started(status, errors):
        """Raises WineFailedToStart when a run that ended with `status` and
        wrote `errors` (bytes) on standard error never ran its program."""
        if status == 1 and Wine.STARTUP_ERROR.search(errors):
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
