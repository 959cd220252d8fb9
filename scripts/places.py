# SPDX-License-Identifier: MIT
"""A /tmp and a home folder of a child's own, so that what the child and all
it starts leave there is theirs and no neighbour's: how scripts/check's
steps and the tests tell what a run left behind, whatever else runs on the
machine. Importing it does nothing.

  Places                   the places of one child, and what is left in them.
  private_tmp_possible()   whether a child here can have a /tmp of its own.
  enter_mount_namespace()  makes this process the first of a mount namespace
                           of its own, whose mounts reach no other.
"""
import ctypes
import functools
import os
import subprocess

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


@functools.cache
def private_tmp_possible():
    """Whether a child here can have a /tmp of its own (asked once, of a
    child that tries what Places.enter does)."""
    folder = tool.scratch("probe")

    def try_it():
        enter_mount_namespace()
        _mount(folder, "/tmp", MS_BIND)
    try:
        subprocess.run(["true"], preexec_fn=try_it, check=True)
        return True
    except (subprocess.SubprocessError, OSError):
        return False
    finally:
        os.rmdir(folder)


class Places:
    """A /tmp and a home folder of a child's own, for the child and all it
    starts: what is left in them afterwards was left by the child, and
    nothing that a neighbour makes meanwhile shows there.

    Where private_tmp_possible(), the folder is mounted on /tmp for the child
    alone, so that even a program that ignores TMPDIR writes into it; the
    checkout, and the paths in `visible`, stay where they are when they are
    in /tmp. Elsewhere the child is only given the folder as TMPDIR. Either
    way its HOME is the folder's `home`, and so are the places of the XDG
    base directories. Pass environment() as env and enter as preexec_fn."""

    def __init__(self, name, visible=(), private=True):
        self.folder = tool.scratch(name)
        os.mkdir(os.path.join(self.folder, "home"))
        self.private = private and private_tmp_possible()
        self.tmp = "/tmp" if self.private else self.folder
        # The paths in /tmp that must be mounted again on the child's own:
        # only the outermost of them, and only where /tmp is its own.
        inside = sorted(path for path in (tool.ROOT, *visible)
                        if self.private and path.startswith("/tmp/"))
        self._visible = [path for i, path in enumerate(inside)
                         if not any(path.startswith(other + "/") for other in inside[:i])]

    def environment(self, env=None):
        env = dict(os.environ if env is None else env)
        for name in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        env.update(TMPDIR=self.tmp, TEMP=self.tmp, TMP=self.tmp,
                   HOME=os.path.join(self.tmp, "home"))
        return env

    def enter(self):
        """Runs in the child, before it starts its program."""
        if not self.private:
            return
        enter_mount_namespace()
        # Descriptors of this namespace's own mounts, which a bind can take.
        kept = [(path, os.open(path, os.O_PATH)) for path in self._visible]
        _mount(self.folder, "/tmp", MS_BIND)
        for path, fd in kept:
            os.makedirs(path, exist_ok=True)
            _mount(f"/proc/self/fd/{fd}", path, MS_BIND | MS_REC)
            os.close(fd)

    def left(self):
        """What is in the places now, as the child saw it: /tmp/NAME and
        ~/NAME, a line each, in order."""
        # The folders that were made to mount a visible path on are not the
        # child's.
        ways = set()
        for path in self._visible:
            while (path := os.path.dirname(path)) != "/tmp":
                ways.add(path)
        found = []

        def walk(folder, shown):
            for name in sorted(os.listdir(folder)):
                seen = os.path.join(shown, name)
                if seen in ways:
                    walk(os.path.join(folder, name), seen)
                elif seen not in self._visible and seen != os.path.join(self.tmp, "home"):
                    found.append(seen)

        walk(self.folder, self.tmp)
        home = os.path.join(self.folder, "home")
        return found + [os.path.join("~", name) for name in sorted(os.listdir(home))]
