# SPDX-License-Identifier: MIT
"""HACKING.md names every step that scripts/check runs and every preset that
cmake lists, each as `name`, and every facility that a check may need, so
that a new one cannot go undocumented.

  python3 -B -m pytest tests/hacking_test.py
"""
import os
import re

import pytest

import check
import places
import tool


@pytest.fixture(scope="module")
def named():
    with open(os.path.join(tool.ROOT, "HACKING.md"), encoding="utf-8") as f:
        return set(re.findall(r"`([^`\s]+)`", f.read()))


def test_every_step(named):
    steps = [step.name for step in check.steps()]
    assert len(steps) > 1
    assert sorted(set(steps) - named) == [], "steps missing in HACKING.md"


def test_every_preset(named):
    presets = re.findall(r'^  "([^"]+)"', tool.output_of("cmake", "--list-presets=all",
                                                          cwd=tool.ROOT), re.M)
    assert len(presets) > 1
    assert sorted(set(presets) - named) == [], "presets missing in HACKING.md"


def test_every_facility():
    """Each facility that a check may need has its row in the table of what
    a machine may lack."""
    with open(os.path.join(tool.ROOT, "HACKING.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| ([^|`]+?) \|", f.read(), re.M)
    assert sorted(set(places.FACILITIES) - set(rows)) == [], "facilities missing in HACKING.md"
