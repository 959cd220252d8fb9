# SPDX-License-Identifier: MIT
"""The release packages that scripts/package made in build/packages/, as
those who download them find them. SHA256SUMS names the four packages of
the version that this test works out for the checkout (a snapshot's, on a
commit after a release), in the C locale's order, and `sha256sum -c` finds
each as it says. The source tarball holds, below hem-VERSION/, each file of
the last commit with the mode and the bytes that git gives it (`git ls-tree
-r HEAD`: the commit's own `git ls-files -s`), .tarball-version with the
version, and their folders, nothing else, all in the order of their names;
unpacked, its `scripts/check --list` runs. The package step runs it after
scripts/package, with `ctest --test-dir build/check -L release`:

  /usr/bin/python3 -B -m pytest tests/tools/release_packages_test.py
"""
import hashlib
import os
import subprocess
import tarfile

import pytest

import project
import tool

PACKAGES = os.path.join(tool.BUILD, "packages")


@pytest.fixture(scope="module")
def version():
    return project.package_version()


@pytest.fixture(scope="module")
def source_tarball(version):
    return os.path.join(PACKAGES, f"hem-{version}.tar.gz")


def test_sha256sums_names_each_package_made_and_holds(version):
    architecture = tool.output_of("dpkg", "--print-architecture").strip()
    made = sorted([f"hem_{version}_{architecture}.deb", f"hem-{version}-Linux.tar.gz",
                   f"hem-{version}-win64.zip", f"hem-{version}.tar.gz"])
    with open(os.path.join(PACKAGES, "SHA256SUMS")) as f:
        named = [line.rstrip("\n").split("  ", 1)[1] for line in f]
    assert named == made
    checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=PACKAGES,
                             capture_output=True, text=True, env=tool.parsing_environment())
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.splitlines() == [f"{name}: OK" for name in made]


def blob(data):
    """The git object name of a file that holds `data`."""
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def test_the_source_tarball_holds_the_commit_and_its_version(version, source_tarball):
    if not tool.is_clone():
        pytest.skip(f"needs a git clone, which {tool.ROOT} is not: no commit to compare with")
    listed = tool.output_of("git", "-C", tool.ROOT, "ls-tree", "-r", "-z", "--full-tree", "HEAD")
    top = f"hem-{version}"
    expected = {f"{top}/.tarball-version": (0o644, blob(f"{version}\n".encode()))}
    for entry in filter(None, listed.split("\0")):
        mode, _, object_name, path = entry.replace("\t", " ", 1).split(" ", 3)
        expected[f"{top}/{path}"] = ({"100644": 0o644, "100755": 0o755}.get(mode, mode),
                                     object_name)
    for path in list(expected):
        while (path := os.path.dirname(path)):
            expected[path] = (0o755, None)
    found, order = {}, []
    with tarfile.open(source_tarball) as tar:
        for member in tar:
            assert (member.uid, member.gid) == (0, 0), member.name
            order.append(member.name)
            if member.isdir():
                found[member.name] = (member.mode, None)
            else:
                assert member.isfile(), member.name
                found[member.name] = (member.mode, blob(tar.extractfile(member).read()))
    assert found == expected
    assert order == sorted(order), "the members are not in the order of their names"


def test_the_unpacked_source_tarball_runs_its_tools(source_tarball, version, runnable):
    folder = runnable("unpacked")
    subprocess.run(["tar", "-xf", source_tarball, "-C", folder], check=True)
    listed = subprocess.run([os.path.join(folder, f"hem-{version}", "scripts", "check"),
                             "--list"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    assert listed.returncode == 0, listed.stdout + listed.stderr
    assert "\npackage " in listed.stdout, listed.stdout
