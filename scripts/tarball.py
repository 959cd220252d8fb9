# SPDX-License-Identifier: MIT
"""The release's source tarball, hem-VERSION.tar.gz: the committed files of a
tree under a top folder hem-VERSION/, in the order of their names, and
.tarball-version, which holds VERSION, the packages' version, for a build
from the tarball, where git cannot tell it; nothing else, no build/ and no
binary. Its bytes depend on those files alone: a clone and the tree
unpacked from its tarball give the same tarball, whoever makes it, under any
umask, time zone and locale. Importing it does nothing.
"""
import gzip
import io
import os
import subprocess
import tarfile

import project
import tool


def _committed(tree):
    """{path: (whether it is executable, its bytes)} of the committed files:
    the last commit's where the tree is a git clone, else every file but
    build/ (an unpacked tarball holds the committed files alone, with its
    .tarball-version)."""
    files = {}
    if os.path.exists(os.path.join(tree, ".git")):
        # A checkout that another user owns (sudo's caller) is read all the same.
        archive = subprocess.run(["git", "-c", f"safe.directory={tree}", "-C", tree, "archive",
                                  "--format=tar", "HEAD"], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as commit:
            for member in commit:
                if member.isfile():
                    files[member.name] = (bool(member.mode & 0o100),
                                          commit.extractfile(member).read())
        return files
    for folder, folders, names in os.walk(tree):
        if folder == tree:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, tree)] = (bool(os.stat(path).st_mode & 0o100),
                                                      f.read())
    return files


def make(folder):
    """Writes hem-VERSION.tar.gz of this checkout into `folder`; returns its
    path.
    Every entry is root's, 0644 or 0755, and dated as the packages are."""
    version = project.package_version()
    top = f"hem-{version}"
    stamp = project.time_stamp()
    files = _committed(tool.ROOT)
    files[".tarball-version"] = (False, f"{version}\n".encode())
    folders = {""}  # the top folder
    for name in files:
        while name := os.path.dirname(name):
            folders.add(name)
    path = os.path.join(folder, f"{top}.tar.gz")
    with open(path, "wb") as out, \
            gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(folders | set(files)):
            entry = tarfile.TarInfo(os.path.join(top, name) if name else top)
            entry.mtime, entry.uid, entry.gid, entry.uname, entry.gname = stamp, 0, 0, "", ""
            if name in files:
                executable, data = files[name]
                entry.size, entry.mode = len(data), 0o755 if executable else 0o644
                tar.addfile(entry, io.BytesIO(data))
            else:
                entry.type, entry.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(entry)
    return path
