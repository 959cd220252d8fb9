# SPDX-License-Identifier: MIT
"""What every one of hem's tools shares, written once: the scripts, bench/run
and scripts/check are built on it, and the tools' tests use it. Importing it
does nothing.

  Parser        argparse made strict: --help prints the tool's usage and text
                and does nothing else; an unknown or abbreviated option, an
                option given twice, a missing or bad value, an extra argument
                or --help beside others ends the run with status 2 and the
                usage, before anything is touched.
  main(body)    runs the tool's work as a run of tests/harness.py, the
                discipline that hem's test suites follow too: the run is the
                subreaper of all it starts; SIGINT, SIGTERM and SIGHUP end
                every process below it at once; its folder in TMPDIR goes
                however it ends. A Failure is said and ends the run with
                status 1, and so does an error on a path of the run's own or
                of the checkout that another program removed meanwhile. A
                run whose output's reader has gone ends quietly, as SIGPIPE
                ends a filter.
  Failure       what the modules raise when a tool cannot go on.
  scratch()     a new folder of the run's own, in TMPDIR; at_end() what the
                run undoes as it ends.
  harness       tests/harness.py, for the rest of a run's discipline: what
                this system lets a process do (possible(), FACILITIES), the
                processes below a run, hem.exe under Wine.
  run()         another program to its end; a stop does not wait for it.
  output_of()   what a program prints, read under C.UTF-8: untranslated, and
                any UTF-8 path, which C cannot take.
  as_root()     the prefix that runs a command as root, sudo asked once.
  become_root() the tool started again under sudo, where it is not root's.
  is_clone()    whether the checkout has its git history;
  needs_clone() fails where it has not.

A command line handed to a shell is built with shlex.join or shlex.quote,
never by pasting words together. places.py gives a child a /tmp and a home
of its own, project.py reads what the project's own files say, tarball.py
makes the source tarball, and locales.py makes a locale.
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
# How a tool runs another Python program: with no bytecode written beside
# the sources, outside build/. (The tools' own lines start with python3 -B.)
PYTHON = [sys.executable, "-B"]

# A run's discipline is the one of hem's test suites, which they import
# without the tools.
sys.path.insert(1, os.path.join(ROOT, "tests"))
import harness  # noqa: E402
from harness import Failure, Stopped, at_end, existing_file, program_name, scratch  # noqa: E402

__all__ = ["ROOT", "BUILD", "PYTHON", "harness", "Failure", "Stopped", "at_end",
           "existing_file", "program_name", "scratch", "processors", "Parser", "whole_number", "gone", "main",
           "run",
           "parsing_environment", "output_of", "on_a_terminal", "as_root", "become_root",
           "is_clone", "needs_clone"]


def processors():
    """How many processors this process may run on: taskset and a container's
    cpuset may allow fewer than the machine has."""
    return len(os.sched_getaffinity(0))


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


# --- the run ---

def gone(error):
    """The path of the run's own folder or of the checkout that the OSError
    `error` found missing (another program removed it meanwhile), or None."""
    if isinstance(error, (FileNotFoundError, NotADirectoryError)):
        for path in (error.filename, error.filename2):
            if isinstance(path, str) and any(
                    (os.path.abspath(path) + os.sep).startswith(place + os.sep)
                    for place in (harness.run_folder(), ROOT) if place):
                return path
    return None


def main(body):
    """Runs body(), the tool's work, and exits with what it returns (None is
    0), or with 1 and the message of a Failure. However the run ends, what
    it made goes: see the module's text."""
    status = 1
    try:
        harness.start()
        status = body() or 0
    except Failure as failure:
        harness.say(f"{program_name()}: {failure}")
    except Stopped as stop:
        harness.say(f"{program_name()}: stopped by {stop}")
        status = 128 + stop.signum
    except BrokenPipeError:
        # The reader of its output has gone (scripts/check | head): the run
        # ends quietly, as a filter that SIGPIPE ends.
        status = 128 + signal.SIGPIPE
    except OSError as error:
        if not (path := gone(error)):
            raise
        harness.say(f"{program_name()}: {path} is missing ({error.strerror}), which is the "
                    "run's own or the checkout's: did another program remove it meanwhile?")
    finally:
        harness.finish()
    harness.leave(status)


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
