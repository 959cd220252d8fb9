# SPDX-License-Identifier: MIT
"""Every entry point of hem's tools (the scripts and bench/run) answers
--help with its usage and does nothing else, and refuses what it does not
document with status 2 and its usage, before it touches the disk: an
unknown, abbreviated or repeated option, a missing or bad value, an extra
argument, --help beside another, a step or corpus that does not exist. A
step that needs git history says so in a tree without it.

  /usr/bin/python3 -B -m pytest tests/tools/entry_points_test.py

Each runs from a copy of the tools in a scratch tree of its own, without
git history, so that one that went ahead would write only there, and with
a /tmp and a home of its own: after each, the tree must hold what it held
before, and its /tmp and home nothing.
"""
import os
import shlex
import shutil
import subprocess

import pytest

import places

# Every entry point, and what it must refuse. "FILE" stands for a file that
# exists.
ENTRY_POINTS = {
    "scripts/check": [["--bogus"], ["--lis"], ["--list", "extra"], ["native", "--list"],
                      ["nonesuch"], ["native", "nonesuch"], ["-h", "extra"], ["native", "-h"],
                      ["--keep-goin"], ["--keep-going", "--keep-going"],
                      ["--list", "--keep-going"], ["-k"]],
    "scripts/cross": [["--bogus"], ["extra"]],
    "scripts/fresh-debian": [["--bogus"], ["-r", "trixie"], ["--rel", "trixie"], ["--release"],
                             ["--release", "sid"], ["--release", ""],
                             ["--release", "../../src", "true"], ["--release", "trixie/.."],
                             ["--release", "bookworm "],
                             ["--release", "trixie", "--release", "bookworm", "true"],
                             ["true", "--help"], ["--chroot", "--chroot"]],
    "scripts/fuzz": [["abc"], ["0"], ["-5"], ["2.5"], [""], ["3", "junk"], ["--bogus"]],
    "scripts/lint": [["--bogus"], ["extra"]],
    "scripts/package": [["--bogus"], ["extra"]],
    "scripts/packager": [["--bogus"], ["extra"], ["-h", "extra"]],
    "scripts/reproducible": [["--bogus"], ["extra"]],
    "scripts/elsewhere": [["--bogus"], ["extra"]],
    "scripts/quick-start": [[], ["0"], ["3"], [""], ["x"], ["1", "2"], ["--bogus"]],
    "bench/run": [["--bogus"], ["--quik"], ["--corpus"], ["--corpus", "nosuch"],
                  ["--corpus", "prose", "--corpus", "code"], ["--quick", "--quick"],
                  ["extra"], ["--quick", "--help"]],
    "tests/installed_package_test": [[], ["--bogus"], ["FILE", "FILE"], ["nosuch.deb"]],
}
@pytest.fixture(scope="module")
def tree(copy_of_the_tree):
    return copy_of_the_tree()


def files_in(tree):
    return sorted(os.path.relpath(os.path.join(d, f), tree)
                  for d, dirs, files in os.walk(tree) for f in dirs + files)


def run_in(tree, entry, *args):
    """Runs the copy of `entry` in tree: (status, stdout, stderr), after
    checking that it left the tree as it was, and nothing in its /tmp and
    home."""
    args = [os.path.join(tree, "README.md") if a == "FILE" else a for a in args]
    before = files_in(tree)
    own = places.Places("entry", trees=[tree])
    done = subprocess.run(own.wrap([os.path.join(tree, entry), *args]), cwd=tree,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=own.env, timeout=60)
    assert files_in(tree) == before, f"{entry} {args} wrote in the tree"
    assert own.left() == [], f"{entry} {args} left files"
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("option", ["--help", "-h"])
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_help(tree, entry, option):
    status, out, err = run_in(tree, entry, option)
    assert (status, err) == (0, "")
    assert out.startswith(f"usage: {entry} "), out
    assert len(out.splitlines()) > 3, "no text beside the usage"


@pytest.mark.parametrize("entry, args", [
    pytest.param(entry, args, id=shlex.join([entry, *args]))
    for entry, refused in ENTRY_POINTS.items() for args in refused])
def test_refusal(tree, entry, args):
    status, out, err = run_in(tree, entry, *args)
    assert (status, out) == (2, ""), err
    assert err.startswith(f"usage: {entry} "), err


@pytest.mark.parametrize("n", ["1", "2"])
def test_quick_start_has_two_commands(tree, n):
    status, out, _ = run_in(tree, "scripts/quick-start", n)
    assert (status, out.count("\n")) == (0, 1)


@pytest.mark.parametrize("entry, args", [
    pytest.param(entry, args, id=shlex.join([entry, *args]))
    for entry, args in [("scripts/lint", []), ("scripts/reproducible", []),
                        ("scripts/elsewhere", []), ("scripts/fresh-debian", ["true"]),
                        ("scripts/check", ["lint", "native"])]])
def test_steps_that_need_a_clone_say_so(tree, entry, args):
    status, out, err = run_in(tree, entry, *args)
    assert (status, out) == (1, "")
    assert "a git clone of hem" in err


def test_check_refuses_a_path_that_cmake_cannot_take(tree):
    quoted = os.path.join(os.path.dirname(tree), 'a "quoted" name')
    if not os.path.exists(quoted):
        shutil.copytree(tree, quoted)
    status, out, err = run_in(quoted, "scripts/check", "native")
    assert (status, out) == (1, "")
    assert "double quote" in err


def test_a_listing_whose_reader_has_gone_ends_quietly(tree):
    """scripts/check --list | true: the listing, whose reader has gone before
    it, ends without a word on standard error."""
    own = places.Places("entry", trees=[tree])
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(own.wrap([os.path.join(tree, "scripts", "check"), "--list"]),
                              cwd=tree, stdin=subprocess.DEVNULL, stdout=write_end,
                              stderr=subprocess.PIPE, env=own.env, timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (0, b"")
