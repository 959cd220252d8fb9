# SPDX-License-Identifier: MIT
"""Whole steps of scripts/check give the verdict of their tree alone, on a
machine that others use: the native step of two copies of the tree at
once, while a neighbour keeps making and removing files in the machine's
/tmp and the home folder's .cache and keeps one of each, passes in both;
a copy with a planted test that leaves a file in /tmp fails, naming it; and
the suite passes three times over with ctest -j as many as there are
processors.

  python3 -B -m pytest tests/neighbours_test.py -m neighbours

To the steps run here, this test's own /tmp and home are the machine's.
Each copy holds the checkout as it is, but for build/ and .git/.
"""
import os
import subprocess

import pytest

import tool

pytestmark = pytest.mark.neighbours

# A test that leaves a file in /tmp, as a faulty one would.
PLANTED = '\nadd_test(NAME planted COMMAND sh -c "touch /tmp/hem-planted-leftover")\n'


def check(tree, *args):
    """Starts the tree's scripts/check, its output into a log beside it."""
    log = open(tree + ".log", "w+")
    return subprocess.Popen([os.path.join(tree, "scripts", "check"), *args], cwd=tree,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT), log


def said(log):
    log.seek(0)
    return log.read()


def test_native_steps_beside_each_other_and_a_busy_neighbour(copy_of_the_tree, neighbour):
    trees = {name: copy_of_the_tree(name) for name in ("one", "two", "planted")}
    with open(os.path.join(trees["planted"], "tests", "CMakeLists.txt"), "a") as f:
        f.write(PLANTED)
    cache = os.path.expanduser("~/.cache")
    had_cache = os.path.isdir(cache)
    busy = subprocess.Popen(["sh", "-c", neighbour])
    try:
        runs = {name: check(tree, "native") for name, tree in trees.items()}
        statuses = {name: run.wait() for name, (run, _) in runs.items()}
    finally:
        busy.kill()
        busy.wait()
        # What the neighbour kept is its own, not this test's to leave.
        for path in ("/tmp/neighbour-stays", os.path.join(cache, "neighbour-stays")):
            os.remove(path)
        if not had_cache:
            os.rmdir(cache)
    for name in ("one", "two"):
        assert statuses[name] == 0, said(runs[name][1])
    planted = said(runs["planted"][1])
    assert statuses["planted"] == 1, planted
    assert "== native left, outside build/:\n   /tmp/hem-planted-leftover\n" in planted, planted
    # The suite once more, three times over, as many tests at once as there
    # are processors.
    ctest = subprocess.run(["ctest", "--preset", "check", "-j", str(tool.processors()),
                            "--repeat", "until-fail:3"], cwd=trees["one"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert ctest.returncode == 0, ctest.stdout + ctest.stderr
