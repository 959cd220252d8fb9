# SPDX-License-Identifier: MIT
"""A /tmp and a home folder of a child's own, so that what the child and all
it starts leave there is theirs and no neighbour's: how scripts/check's
steps and the tests tell what a run left behind, whatever else runs on the
machine; and what this system lets a process do beyond that, asked of a
child that tries it. Importing it does nothing.

  Places                 the places of one child, made with bubblewrap, and
                         what is left in them.
  FACILITIES             what some checks need of the system, and what a run
                         without each does not check.
  possible(facility)     whether a process here has it (asked once).
  lacking()              the facilities that this system does not give.
  in_user_namespace()    whether this is a user namespace, whose root is not
                         the machine's.
  mounts_under(path)     the mount points at or below a path.
"""
import dataclasses
import functools
import os
import re
import shutil
import socket
import subprocess
import time
import typing

import psutil

import tool


def mounts_under(path):
    """The mount points at or below `path` in this process's mount namespace,
    deepest first."""
    with open("/proc/self/mountinfo") as f:
        # The table writes a space, a tab, a newline and a backslash in octal.
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
                  for line in f]
    return sorted((point for point in points if point == path or point.startswith(path + "/")),
                  key=len, reverse=True)


def _bubblewrap(folder, *more):
    """bwrap's command line for a child with `folder` as its /tmp, the rest of
    the system as it is: see Places."""
    return ["bwrap", "--dev-bind", "/", "/", "--bind", folder, "/tmp", *more, "--new-session",
            "--"]


# --- what the system allows ---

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
    folder = tool.scratch("probe")
    try:
        return _runs(*_bubblewrap(folder), "true")()
    finally:
        os.rmdir(folder)


def in_user_namespace():
    """Whether this process is in a user namespace (a rootless container),
    whose root is not the machine's: it cannot make device nodes or mount
    a system, and sudo there gives no more."""
    with open("/proc/self/uid_map") as f:
        return f.read().split() != ["0", "0", "4294967295"]


def _programs_in_tmpdir():
    folder = tool.scratch("probe")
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
             "the neighbours test, one of whose steps runs from a checkout in /tmp, skips",
             _programs_in_tmpdir),
    Facility("loopback", "a build whose network is cut, as many distributions build",
             "the tests over ssh, to a server of their own on 127.0.0.1, skip", _loopback),
    Facility("a writable checkout", "a read-only source tree, as distributions build",
             "the benchmark's tests, which build its presets in the checkout's build/, skip",
             lambda: os.access(tool.BUILD if os.path.exists(tool.BUILD) else tool.ROOT,
                               os.W_OK)),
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


# --- the places of a child ---

def _snapshot(path, tree):
    """{path: (size, modification time)} of every file and folder at or below
    `path`, a folder's size None; a tree's build/ and .git/ left out."""
    found = {}
    for folder, folders, files in os.walk(path):
        if tree and folder == path:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        for name in folders:
            found[os.path.join(folder, name)] = (None, None)
        for name in files:
            full = os.path.join(folder, name)
            try:
                info = os.lstat(full)
            except FileNotFoundError:
                continue
            found[full] = (info.st_size, info.st_mtime_ns)
    if not found and os.path.isfile(path):
        info = os.lstat(path)
        found[path] = (info.st_size, info.st_mtime_ns)
    return found


# The variables that name where a child's programs find what they read: its
# programs, its locales, its Wine prefix.
NAMING = ("PATH", "LOCPATH", "WINEPREFIX")


def named_paths(env):
    """The existing paths below /tmp that the NAMING variables of `env` name,
    alone or in a list such as PATH's."""
    found = set()
    for variable in NAMING:
        for part in env.get(variable, "").split(os.pathsep):
            if part.startswith("/tmp/") and os.path.exists(part):
                found.add(os.path.normpath(part))
    return found


# The variables that name a child's own places: what Places give it, and the
# base directories, which it finds in its home.
OWN = ("TMPDIR", "TEMP", "TMP", "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
       "XDG_STATE_HOME", "XDG_RUNTIME_DIR")


class Places:
    """A /tmp and a home folder of a child's own, for the child and all it
    starts: what is left in them afterwards was left by the child, and
    nothing that a neighbour makes meanwhile shows there.

    Where possible("a /tmp of its own"), the child runs under bubblewrap,
    with the folder bound on /tmp, so that even a program that ignores
    TMPDIR writes into it, the rest of the system as it is, and in a session
    of its own. Elsewhere the child is only given the folder as TMPDIR.
    Either way its HOME is the folder's `home`, and so are the places of the
    XDG base directories. What the child needs of the caller's stays where
    it is, also in /tmp: the checkout, the `trees`, `visible` and `reachable`
    paths, and the existing paths below /tmp that its environment names in
    NAMING (the folders of PATH, LOCPATH, WINEPREFIX). All but the
    `reachable` are watched: a file or folder that appears or changes there
    is left by the child, but in a tree's build/, and so is a new mount
    there, a tree's build/ included, or in the child's places.

    `env` is the environment to start from (this process's by default); run
    wrap(command) with the Places' `env`. Where sudo must work in the child,
    which it refuses under bubblewrap, pass private=False."""

    def __init__(self, name, env=None, visible=(), trees=(), reachable=(), private=True):
        self.folder = tool.scratch(name)
        # A /tmp as others are, which a program that drops its privileges
        # can use too.
        os.chmod(self.folder, 0o1777)
        os.mkdir(os.path.join(self.folder, "home"))
        self.private = private and possible("a /tmp of its own")
        self.tmp = "/tmp" if self.private else self.folder
        home = os.path.join(self.tmp, "home")
        env = {variable: value for variable, value in (os.environ if env is None else env).items()
               if variable not in OWN}
        self.env = dict(env, TMPDIR=self.tmp, TEMP=self.tmp, TMP=self.tmp, HOME=home)
        trees = {os.path.abspath(tree) for tree in trees}
        # Paths in /tmp, but none that holds the child's own places or lies
        # in its home.
        named = {path for path in named_paths(env)
                 if not ((self.folder + "/").startswith(path + "/") or
                         (path + "/").startswith(home + "/"))}
        watched = {*trees, *map(os.path.abspath, visible), *named}
        # The paths in /tmp to bind again on the child's own: only the
        # outermost of them, and only where /tmp is its own.
        inside = sorted(path for path in {tool.ROOT, *watched, *map(os.path.abspath, reachable)}
                        if self.private and path.startswith("/tmp/"))
        self._bound_again = [path for i, path in enumerate(inside)
                             if not any(path.startswith(other + "/") for other in inside[:i])]
        # What the child may change of the caller's: {path: (whether it is a
        # tree, what is there now)}.
        self._watched = {path: (path in trees, _snapshot(path, path in trees))
                         for path in watched}
        self._mounted = self._mounts()

    def _mounts(self):
        """The mount points in this process's namespace at or below the
        places and the watched paths, a tree's build/ included."""
        return {point for path in [self.folder, *self._watched] for point in mounts_under(path)}

    def wrap(self, command):
        """The command line that runs `command` in these places."""
        if not self.private:
            return list(command)
        again = [word for path in self._bound_again for word in ("--bind", path, path)]
        return [*_bubblewrap(self.folder, *again), *command]

    def pid(self, process):
        """The pid of the command that `process`, a Popen of wrap(command),
        runs: bubblewrap's child, where bubblewrap runs it (its own pid is
        not the command's, and it forwards no signal)."""
        if not self.private:
            return process.pid
        while process.poll() is None:
            try:
                below = psutil.Process(process.pid).children()
            except psutil.NoSuchProcess:
                break
            if below:
                return below[0].pid
            time.sleep(0.01)
        return process.pid

    def left(self):
        """What the child left, as it saw it, a line each: what is in its
        /tmp (/tmp/NAME) and its home (~/NAME), what appeared or changed in
        the watched paths, and the mounts still there, in that order."""
        # The folders that were made to bind a path again on are not the
        # child's.
        routes = set()
        for path in self._bound_again:
            while (path := os.path.dirname(path)) != "/tmp":
                routes.add(path)
        found = []

        def walk(folder, shown):
            for name in sorted(os.listdir(folder)):
                seen = os.path.join(shown, name)
                if seen in routes:
                    walk(os.path.join(folder, name), seen)
                elif seen not in self._bound_again and seen != os.path.join(self.tmp, "home"):
                    found.append(seen)

        walk(self.folder, self.tmp)
        home = os.path.join(self.folder, "home")
        found += [os.path.join("~", name) for name in sorted(os.listdir(home))]
        for path, (tree, before) in sorted(self._watched.items()):
            after = _snapshot(path, tree)
            found += sorted(seen for seen, state in after.items() if before.get(seen) != state)
        return found + [f"{point} (still mounted)"
                        for point in sorted(self._mounts() - self._mounted)]
