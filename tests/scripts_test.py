# SPDX-License-Identifier: MIT
"""The project's scripts refuse what they cannot do, before touching the disk.

Usage: scripts_test.py
Each script runs from a copy in a scratch tree of its own, so that one that
went ahead would write only there.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ScriptTestCase(unittest.TestCase):
    def tree_with(self, *scripts, name="tree"):
        """A scratch tree that holds copies of scripts (paths under the checkout)."""
        scratch = tempfile.mkdtemp(prefix="hem-scripts-")
        self.addCleanup(shutil.rmtree, scratch)
        tree = os.path.join(scratch, name)
        for script in scripts:
            os.makedirs(os.path.join(tree, os.path.dirname(script)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, script), os.path.join(tree, script))
        return tree

    def run_script(self, tree, script, *args):
        """Runs a copied script outside any git checkout: (status, stdout, stderr)."""
        env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(tree))
        done = subprocess.run([os.path.join(tree, script), *args], cwd=tree, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def files_in(self, tree):
        return sorted(os.path.relpath(os.path.join(d, f), tree)
                      for d, _, files in os.walk(tree) for f in files)


class RefusalTest(ScriptTestCase):
    def test_fresh_debian_takes_only_the_documented_releases(self):
        for args in (["--release", "../../src", "true"], ["--release", ""], ["--release", "sid"],
                     ["--release", "stable"], ["--release", "trixie/.."],
                     ["--release", "bookworm "], ["--release"]):
            with self.subTest(args=args):
                tree = self.tree_with("scripts/fresh-debian")
                status, out, err = self.run_script(tree, "scripts/fresh-debian", *args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("usage: scripts/fresh-debian", err)
                self.assertEqual(self.files_in(tree), ["scripts/fresh-debian"])

    def test_quick_start_has_two_commands(self):
        tree = self.tree_with("scripts/quick-start", "README.md")
        for n in ("1", "2"):
            status, out, _ = self.run_script(tree, "scripts/quick-start", n)
            self.assertEqual((status, out.count("\n")), (0, 1), n)
        for args in (["3"], ["0"], [""], ["1", "2"], ["x"], []):
            with self.subTest(args=args):
                status, out, err = self.run_script(tree, "scripts/quick-start", *args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("usage", err)

    def test_check_refuses_an_unknown_step(self):
        tree = self.tree_with("scripts/check", "CMakePresets.json")
        status, out, err = self.run_script(tree, "scripts/check", "native", "nonesuch")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("no step 'nonesuch'", err)
        self.assertEqual(self.files_in(tree), ["CMakePresets.json", "scripts/check"])

    def test_check_refuses_a_path_that_cmake_cannot_take(self):
        tree = self.tree_with("scripts/check", "CMakePresets.json", name='a "quoted" name')
        status, out, err = self.run_script(tree, "scripts/check", "native")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("double quote", err)

    def test_lint_fails_outside_git(self):
        tree = self.tree_with("scripts/lint", "src/main.cpp")
        status, out, err = self.run_script(tree, "scripts/lint")
        self.assertNotEqual(status, 0)
        self.assertNotIn("clang-format", out)
        self.assertIn("not a git repository", err)
        self.assertEqual(self.files_in(tree), ["scripts/lint", "src/main.cpp"])


if __name__ == "__main__":
    unittest.main()
