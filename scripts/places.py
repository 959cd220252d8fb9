# SPDX-License-Identifier: MIT
"""A /tmp and a home folder of a child's own, so that what the child and all
it starts leave there is theirs and no neighbour's: how scripts/check's
steps and the tools' tests tell what a run left behind, whatever else runs
on the machine. (What this system lets a process do, the facilities, is
tests/harness.py's.) Importing it does nothing.

  Places                 the places of one child, made with bubblewrap, and
                         what is left in them.
  mounts_under(path)     the mount points at or below a path.
"""
import os
import re
import time

import tool
from tool import harness


def mounts_under(path):
    """The mount points at or below `path` in this process's mount namespace,
    deepest first."""
    with open("/proc/self/mountinfo") as f:
        # The table writes a space, a tab, a newline and a backslash in octal.
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
                  for line in f]
    return sorted((point for point in points if point == path or point.startswith(path + "/")),
                  key=len, reverse=True)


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

    Where harness.possible("a /tmp of its own"), the child runs under bubblewrap,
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
        self.private = private and harness.possible("a /tmp of its own")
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
        again = [word for path in self._bound_again for word in ("--dev-bind", path, path)]
        return [*harness.bubblewrap(self.folder, *again), *command]

    def pid(self, process):
        """The pid of the command that `process`, a Popen of wrap(command),
        runs: bubblewrap's child, where bubblewrap runs it (its own pid is
        not the command's, and it forwards no signal)."""
        if not self.private:
            return process.pid
        while process.poll() is None:
            below = harness.processes_below(process.pid)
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
