# SPDX-License-Identifier: MIT
"""Whole steps of scripts/check give the verdict of their tree alone, on a
machine that others use: the native step of a copy of the tree in /tmp, as
many CI runners place a checkout, under a locale that its environment finds
in another folder of /tmp, beside the same step of a copy with a planted
test that leaves a file in /tmp, while a neighbour keeps making and removing
files in the machine's /tmp and the home folder's .cache and keeps one of
each: the first passes, the second fails, naming the file.

  /usr/bin/python3 -B -m pytest tests/tools/neighbours_test.py -m neighbours

To the steps run here, this test's own /tmp and home are the machine's.
Each copy holds the checkout as it is, but for build/ and .git/, and leaves
out the streams of more than 4 GiB, which the native step runs. Within each
step, CTest runs the tests side by side, twice as many as there are
processors.
"""
import os
import re
import subprocess

import pytest

import locales

pytestmark = pytest.mark.neighbours

# The streams of more than 4 GiB show nothing beside neighbours that the
# native step does not.
WITHOUT_HUGE_STREAMS = "\nset_tests_properties(huge_streams PROPERTIES DISABLED TRUE)\n"
# A test that leaves a file in /tmp, as a faulty one would: in TMPDIR, which
# is the step's own /tmp where it can have one, and its TMPDIR alone where
# it cannot (in a chroot).
PLANTED = ('\nadd_test(NAME planted COMMAND sh -c '
           '"touch \\"\\${TMPDIR:-/tmp}/hem-planted-leftover\\"")\n')


@pytest.fixture
def copy(copy_of_the_tree):
    """A function that copies the tree as copy_of_the_tree does, with what
    is to be added to its tests/CMakeLists.txt."""
    def made(name, added="", where=None):
        tree = copy_of_the_tree(name, where=where)
        with open(os.path.join(tree, "tests", "CMakeLists.txt"), "a") as f:
            f.write(WITHOUT_HUGE_STREAMS + added)
        return tree
    return made


@pytest.fixture
def busy_neighbour(neighbour):
    """The neighbour running, and the cache folder that it made removed again
    when it ends."""
    cache = os.path.expanduser("~/.cache")
    had_cache = os.path.isdir(cache)
    busy = subprocess.Popen(["sh", "-c", neighbour])
    yield
    busy.terminate()
    busy.wait()
    if not had_cache:
        os.rmdir(cache)


def check(tree, *args, env=None):
    """Starts the tree's scripts/check, its output into a log beside it."""
    log = open(tree + ".log", "w+")
    return subprocess.Popen([os.path.join(tree, "scripts", "check"), *args], cwd=tree, env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT), log


def said(log):
    log.seek(0)
    return log.read()


@pytest.mark.needs("programs in TMPDIR")
@pytest.mark.usefixtures("busy_neighbour")
def test_native_steps_beside_each_other_and_a_busy_neighbour(copy, tmp_path):
    if not str(tmp_path).startswith("/tmp/"):
        pytest.skip(f"the run's TMPDIR is not in /tmp: {tmp_path}")
    env = dict(os.environ, LC_ALL="fr_FR.UTF-8",
               LOCPATH=locales.made("fr_FR.UTF-8", str(tmp_path / "locales")))
    runs = {"in /tmp": check(copy("in-tmp", where=str(tmp_path)), "native", env=env),
            "planted": check(copy("planted", PLANTED), "native")}
    statuses = {name: run.wait() for name, (run, _) in runs.items()}
    assert statuses["in /tmp"] == 0, said(runs["in /tmp"][1])
    planted = said(runs["planted"][1])
    assert statuses["planted"] == 1, planted
    assert re.search(r"^== native left behind:\n   /\S*/hem-planted-leftover\n", planted, re.M), \
        planted
