# SPDX-License-Identifier: MIT
"""What the tools' tests share beside hem's (../conftest.py): the tools'
modules, from scripts/ and bench/, and copies of the tree, of a build's CTest
files and a busy neighbour to run them against.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import harness

sys.path[:0] = [os.path.join(harness.ROOT, "scripts"), os.path.join(harness.ROOT, "bench")]


@pytest.fixture(scope="session")
def copy_of_the_tree(runnable):
    """A function that copies the checkout as it is, but for build/ and
    .git/, into a folder of its own where programs may run (`runnable`), and
    returns the copy's path: a tool that goes ahead there writes only there.
    With clone=True the copy is a git repository, as the tools that need a
    clone ask, and with `commit`, a message, its files are committed in it,
    as the tools that take the last commit need; with `where`, it is in
    that folder instead."""
    def copy(name="tree", clone=False, where=None, commit=None):
        folder = tempfile.mkdtemp(prefix=f"{name}-", dir=where) if where else runnable(name)
        tree = os.path.join(folder, "hem")
        shutil.copytree(harness.ROOT, tree, ignore=lambda folder, names: [
            n for n in names if n == "__pycache__" or
            (folder == harness.ROOT and n in ("build", ".git"))])
        if clone or commit:
            subprocess.run(["git", "init", "-q", tree], check=True)
        if commit:
            subprocess.run(["git", "-C", tree, "add", "--all"], check=True)
            subprocess.run(["git", "-C", tree, "-c", "user.name=hem", "-c",
                            "user.email=hem@example.org", "commit", "--quiet", "--message",
                            commit], check=True)
        return tree
    return copy


@pytest.fixture(scope="session")
def ctest_copy():
    """A function that copies the CTest files of a build tree BUILD into
    build/NAME of a scratch tree of its own (NAME is BUILD's own name) and
    returns that tree: CTest run in the copy runs the build's tests, as
    their files name them, but writes its Testing/ folder there, in the
    tree's build/. (CTest, -N included, replaces the LastTest.log of the
    build tree that it runs in, which keeps the output of a failed test of
    the run that this test may be part of.)"""
    def copy(build):
        tree = harness.scratch("ctest")
        for below, _, files in os.walk(build):
            if "CTestTestfile.cmake" in files:
                into = os.path.join(tree, "build", os.path.basename(build),
                                    os.path.relpath(below, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(below, "CTestTestfile.cmake"), into)
        return tree
    return copy


@pytest.fixture(scope="session")
def neighbour():
    """A neighbour on a shared machine, as a command for sh: it keeps making
    and removing files in /tmp and in the home folder's .cache, and keeps
    one of each, each named by mktemp, while it runs. SIGTERM ends it, its
    files removed, without one in the making."""
    return """
        mkdir -p ~/.cache
        kept=$(mktemp /tmp/neighbour-stays-XXXXXX) && cached=$(mktemp ~/.cache/neighbour-stays-XXXXXX)
        trap 'rm -f "$f" "$g" "$kept" "$cached"; exit' TERM
        while :; do
          f=$(mktemp /tmp/neighbour-XXXXXX) && rm -f "$f"
          g=$(mktemp ~/.cache/neighbour-XXXXXX) && rm -f "$g"
          sleep 0.01
        done"""
