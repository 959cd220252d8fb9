# SPDX-License-Identifier: MIT
"""A /tmp and a home folder of a child's own, so that what the child and all
it starts leave there is theirs and no neighbour's: how scripts/check's
steps and the tests tell what a run left behind, whatever else runs on the
machine; and what this system lets a process do beyond that, asked of a
child that tries it. Importing it does nothing.

  Places                 the places of one child, and what is left in them.
  FACILITIES             what some checks need of the system, and what a run
                         without each does not check.
  possible(facility)     whether a process here has it (asked once).
  lacking()              the facilities that this system does not give.
  enter_mount_namespace()
                         makes this process the first of a mount namespace
                         of its own, whose mounts reach no other.
  mounts_under(path)     the mount points at or below a path.
"""
import ctypes
import dataclasses
import functools
import os
import re
import shutil
import socket
import subprocess
import typing

import tool

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000


def _checked(result):
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno))


def _mount(source, target, flags):
    _checked(_libc.mount(source and os.fsencode(source), os.fsencode(target), None, flags, None))


def enter_mount_namespace():
    """Makes this process the first of a mount namespace of its own, whose
    mounts reach no other: as root, or through a user namespace in which an
    ordinary user stays themselves. Raises OSError where the system does not
    allow it (inside a chroot, or a container without the right)."""
    uid, gid = os.geteuid(), os.getegid()
    _checked(_libc.unshare(CLONE_NEWNS | (CLONE_NEWUSER if uid != 0 else 0)))
    if uid != 0:
        for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"),
                           ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)
    _mount(None, "/", MS_REC | MS_PRIVATE)


def mounts_under(path):
    """The mount points at or below `path` in this process's mount namespace,
    deepest first."""
    with open("/proc/self/mountinfo") as f:
        # The table writes a space, a tab, a newline and a backslash in octal.
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
                  for line in f]
    return sorted((point for point in points if point == path or point.startswith(path + "/")),
                  key=len, reverse=True)


# --- what the system allows ---

def _in_a_child(attempt):
    """A probe: whether attempt(folder) succeeds in a child process, given a
    scratch folder of its own."""
    def probe():
        folder = tool.scratch("probe")
        try:
            subprocess.run(["true"], preexec_fn=lambda: attempt(folder), check=True)
            return True
        except (subprocess.SubprocessError, OSError):
            return False
        finally:
            os.rmdir(folder)
    return probe


def _private_mounts(folder):
    # A mount namespace whose mounts reach no other, with a /tmp of its own,
    # as Places make it.
    enter_mount_namespace()
    _mount(folder, "/tmp", MS_BIND)


def _mount_namespace(_folder):
    # An ordinary user's comes with a user namespace, as in enter_mount_namespace.
    _checked(_libc.unshare(CLONE_NEWNS | (CLONE_NEWUSER if os.geteuid() != 0 else 0)))


def _user_namespace(_folder):
    _checked(_libc.unshare(CLONE_NEWUSER))


def _programs_in_tmpdir():
    folder = tool.scratch("probe")
    program = os.path.join(folder, "probe")
    try:
        with open(program, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(program, 0o700)
        return subprocess.run([program]).returncode == 0
    except OSError:  # noexec
        return False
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


@dataclasses.dataclass(frozen=True)
class Facility:
    name: str
    lacking_in: str  # where a run does not have it
    unchecked: str  # what a run does not check without it
    probe: typing.Callable[[], bool]  # tries it, the way a run uses it


FACILITIES = {facility.name: facility for facility in (
    Facility("root", "an ordinary user's run",
             "the tests that mount, and the stop test of scripts/fresh-debian, skip",
             lambda: os.geteuid() == 0),
    Facility("mount namespaces", "a container without the right to mount",
             "the stop test of scripts/fresh-debian skips", _in_a_child(_mount_namespace)),
    Facility("private mounts", "a chroot, or a container without the right to mount",
             "no step or checked run has a /tmp of its own: only its TMPDIR and home are "
             "watched, and the tests that mount beside others skip",
             _in_a_child(_private_mounts)),
    Facility("user namespaces",
             "a chroot, many containers, systems whose policy restricts them",
             "the test of a tool whose child is inside user namespaces skips, and "
             "scripts/reproducible builds both trees as one user",
             _in_a_child(_user_namespace)),
    Facility("programs in TMPDIR", "a system whose /tmp is mounted noexec",
             "the test of a step from a checkout in /tmp skips", _programs_in_tmpdir),
    Facility("loopback", "a build whose network is cut, as many distributions build",
             "the scaling test over ssh, to a server of its own on 127.0.0.1, skips", _loopback),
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

    Where possible("private mounts"), the folder is mounted on /tmp for the
    child alone, so that even a program that ignores TMPDIR writes into it.
    Elsewhere the child is only given the folder as TMPDIR. Either way its
    HOME is the folder's `home`, and so are the places of the XDG base
    directories. What the child needs of the caller's stays where it is,
    also in /tmp: the checkout, the `trees` and `visible` paths, and the
    existing paths below /tmp that its environment names in NAMING (the
    folders of PATH, LOCPATH, WINEPREFIX). Those are watched: a file or
    folder that appears or changes there is left by the child, but in a
    tree's build/, and so is a new mount there, a tree's build/ included, or
    in the child's places.

    `env` is the environment to start from (this process's by default);
    pass `env` of the Places as the child's env and `enter` as its
    preexec_fn."""

    def __init__(self, name, env=None, visible=(), trees=(), private=True):
        self.folder = tool.scratch(name)
        os.mkdir(os.path.join(self.folder, "home"))
        self.private = private and possible("private mounts")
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
        # The paths in /tmp to mount again on the child's own: only the
        # outermost of them, and only where /tmp is its own.
        inside = sorted(path for path in {tool.ROOT, *watched}
                        if self.private and path.startswith("/tmp/"))
        self._mounted_again = [path for i, path in enumerate(inside)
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

    def enter(self):
        """Runs in the child, before it starts its program."""
        if not self.private:
            return
        enter_mount_namespace()
        # Descriptors of this namespace's own mounts, which a bind can take.
        kept = [(path, os.open(path, os.O_PATH)) for path in self._mounted_again]
        _mount(self.folder, "/tmp", MS_BIND)
        for path, fd in kept:
            # A file is mounted on a file, a folder on a folder.
            if os.path.isdir(f"/proc/self/fd/{fd}"):
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "a").close()
            _mount(f"/proc/self/fd/{fd}", path, MS_BIND | MS_REC)
            os.close(fd)

    def left(self):
        """What the child left, as it saw it, a line each: what is in its
        /tmp (/tmp/NAME) and its home (~/NAME), what appeared or changed in
        the watched paths, and the mounts still there, in that order."""
        # The folders that were made to mount a path again on are not the
        # child's.
        routes = set()
        for path in self._mounted_again:
            while (path := os.path.dirname(path)) != "/tmp":
                routes.add(path)
        found = []

        def walk(folder, shown):
            for name in sorted(os.listdir(folder)):
                seen = os.path.join(shown, name)
                if seen in routes:
                    walk(os.path.join(folder, name), seen)
                elif seen not in self._mounted_again and seen != os.path.join(self.tmp, "home"):
                    found.append(seen)

        walk(self.folder, self.tmp)
        home = os.path.join(self.folder, "home")
        found += [os.path.join("~", name) for name in sorted(os.listdir(home))]
        for path, (tree, before) in sorted(self._watched.items()):
            after = _snapshot(path, tree)
            found += sorted(seen for seen, state in after.items() if before.get(seen) != state)
        return found + [f"{point} (still mounted)"
                        for point in sorted(self._mounts() - self._mounted)]
