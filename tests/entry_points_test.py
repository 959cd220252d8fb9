# SPDX-License-Identifier: MIT
"""Every entry point of hem's tools (the scripts, bench/run and the test
drivers) answers --help with its usage and does nothing else, and refuses
what it does not document with status 2 and its usage, before it touches the
disk: an unknown, abbreviated or repeated option, a missing or bad value, an
extra argument, a step, corpus or test that does not exist. A step that
needs git history says so in a tree without it.

Each runs from a copy of the tools in a scratch tree of its own, without
git history, so that one that went ahead would write only there; after
each, the tree and /tmp must hold what they held before.
"""
import os
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tool  # noqa: E402

# Every entry point, how it is run, and what it must refuse. "FILE" stands
# for a file that exists.
ENTRY_POINTS = {
    "scripts/check": ([], [["--bogus"], ["--lis"], ["--list", "extra"], ["native", "--list"],
                           ["nonesuch"], ["native", "nonesuch"], ["-h", "extra"]]),
    "scripts/fresh-debian": ([], [["--bogus"], ["-r", "trixie"], ["--rel", "trixie"],
                                  ["--release"], ["--release", "sid"], ["--release", ""],
                                  ["--release", "../../src", "true"],
                                  ["--release", "trixie/.."], ["--release", "bookworm "],
                                  ["--release", "trixie", "--release", "bookworm", "true"]]),
    "scripts/fuzz": ([], [["abc"], ["0"], ["-5"], ["2.5"], [""], ["3", "junk"], ["--bogus"]]),
    "scripts/lint": ([], [["--bogus"], ["extra"]]),
    "scripts/package": ([], [["--bogus"], ["extra"]]),
    "scripts/reproducible": ([], [["--bogus"], ["extra"]]),
    "scripts/elsewhere": ([], [["--bogus"], ["extra"]]),
    "scripts/quick-start": ([], [[], ["0"], ["3"], [""], ["x"], ["1", "2"], ["--bogus"]]),
    "bench/run": ([], [["--bogus"], ["--quik"], ["--corpus"], ["--corpus", "nosuch"],
                       ["--corpus", "prose", "--corpus", "code"], ["--quick", "--quick"],
                       ["extra"]]),
    "tests/installed_package_test": ([], [[], ["--bogus"], ["FILE", "FILE"], ["nosuch.deb"]]),
    "tests/process_test.py": (tool.PYTHON, [[], ["--bogus", "FILE"], ["--wine", "FILE"],
                                       ["--wine", "nosuch", "nosuch", "FILE"],
                                       ["--runner"], ["--runner", "qemu", "--wine", "FILE",
                                                      "FILE", "FILE"],
                                       ["nosuch"], ["FILE", "NoSuchTest"],
                                       ["FILE", "OutputTest.test_nosuch"]]),
    "tests/stopped_test.py": (tool.PYTHON, [["--bogus"], ["--wine", "FILE"], ["--native"],
                                       ["--bench", "--bench"], ["NoSuchTest"]]),
    "tests/scaling_test.py": (tool.PYTHON, [[], ["nosuch"], ["FILE", "NoSuchTest"]]),
    "tests/huge_stream_test.py": (tool.PYTHON, [[], ["--runner"], ["FILE", "NoSuchTest"]]),
    "tests/tool_test.py": (tool.PYTHON, [["--bogus"], ["NoSuchTest"]]),
    "tests/entry_points_test.py": (tool.PYTHON, [["--bogus"], ["NoSuchTest"]]),
    "tests/hacking_test.py": (tool.PYTHON, [["--bogus"], ["NoSuchTest"]]),
}
# What the entry points read before they refuse, copied into each scratch tree.
COPIED = ["scripts", "bench", "tests", "cmake", "README.md", "CMakePresets.json"]


class EntryPointTestCase(unittest.TestCase):
    def tree(self, name="tree"):
        """A scratch copy of the tools, without git history."""
        tree = os.path.join(tool.scratch("entry-points"), name)
        for path in COPIED:
            source, copy = os.path.join(ROOT, path), os.path.join(tree, path)
            if os.path.isdir(source):
                shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__"))
            else:
                os.makedirs(tree, exist_ok=True)
                shutil.copy2(source, copy)
        return tree

    def files_in(self, tree):
        return sorted(os.path.relpath(os.path.join(d, f), tree)
                      for d, dirs, files in os.walk(tree) for f in dirs + files)

    def run_in(self, tree, entry, *args):
        """Runs the copy of `entry` in tree: (status, stdout, stderr), after
        checking that it left the tree and /tmp as they were."""
        prefix, _ = ENTRY_POINTS[entry]
        args = [os.path.join(tree, "README.md") if a == "FILE" else a for a in args]
        before, tmp_before = self.files_in(tree), tool.own_names("/tmp")
        done = subprocess.run([*prefix, os.path.join(tree, entry), *args], cwd=tree,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(self.files_in(tree), before, f"{entry} {args} wrote in the tree")
        self.assertEqual(tool.own_names("/tmp") - tmp_before, set(),
                         f"{entry} {args} wrote in /tmp")
        return done.returncode, done.stdout, done.stderr


class ArgumentTest(EntryPointTestCase):
    def test_help(self):
        tree = self.tree()
        for entry in ENTRY_POINTS:
            for option in ("--help", "-h"):
                with self.subTest(entry=entry, option=option):
                    status, out, err = self.run_in(tree, entry, option)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.startswith(f"usage: {entry} "), out)
                    self.assertGreater(len(out.splitlines()), 3, "no text beside the usage")

    def test_refusals(self):
        tree = self.tree()
        for entry, (_, refused) in ENTRY_POINTS.items():
            for args in refused:
                with self.subTest(entry=entry, args=args):
                    status, out, err = self.run_in(tree, entry, *args)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertTrue(err.startswith(f"usage: {entry} "), err)

    def test_quick_start_has_two_commands(self):
        tree = self.tree()
        for n in ("1", "2"):
            status, out, _ = self.run_in(tree, "scripts/quick-start", n)
            self.assertEqual((status, out.count("\n")), (0, 1), n)


class PlaceTest(EntryPointTestCase):
    def test_steps_that_need_a_clone_say_so(self):
        tree = self.tree()
        for entry, args in [("scripts/lint", []), ("scripts/reproducible", []),
                            ("scripts/elsewhere", []), ("scripts/fresh-debian", ["true"]),
                            ("scripts/check", ["lint", "native"])]:
            with self.subTest(entry=entry):
                status, out, err = self.run_in(tree, entry, *args)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, r"needs? a git clone of hem")

    def test_check_refuses_a_path_that_cmake_cannot_take(self):
        tree = self.tree('a "quoted" name')
        status, out, err = self.run_in(tree, "scripts/check", "native")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("double quote", err)


if __name__ == "__main__":
    tool.test_main(tool.Parser(__doc__))
