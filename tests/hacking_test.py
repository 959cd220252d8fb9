# SPDX-License-Identifier: MIT
"""HACKING.md names every step that scripts/check runs and every preset that
cmake lists, each as `name`, so that a new one cannot go undocumented.
"""
import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tool  # noqa: E402


class HackingTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, "HACKING.md"), encoding="utf-8") as f:
            self.named = set(re.findall(r"`([^`\s]+)`", f.read()))

    def assert_named(self, names, what):
        self.assertGreater(len(names), 1, f"no {what} found")
        self.assertEqual(sorted(set(names) - self.named), [], f"{what} missing in HACKING.md")

    def test_every_step(self):
        steps = tool.output_of(os.path.join(ROOT, "scripts", "check"), "--list", cwd=ROOT)
        self.assert_named([line.split()[0] for line in steps.splitlines()], "steps")

    def test_every_preset(self):
        presets = tool.output_of("cmake", "--list-presets=all", cwd=ROOT)
        self.assert_named(re.findall(r'^  "([^"]+)"', presets, re.M), "presets")


if __name__ == "__main__":
    tool.test_main(tool.Parser(__doc__))
