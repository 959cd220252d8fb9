# SPDX-License-Identifier: MIT
"""The benchmark's verdict: a run fails, naming each target missed, and a
quick run holds every target but the times; and, with the benchmark's tools
(-m bench), each target is met by hem as the tree builds it and missed by a
hem with the fault that the target is there to catch, as the benchmark
measures both, and a quick run of bench/run on a tree with faults planted
fails and names them.

  /usr/bin/python3 -B -m pytest tests/tools/bench_test.py -m "not bench"
  /usr/bin/python3 -B -m pytest tests/tools/bench_test.py -m bench

Each hem is built by the tree's own presets, release and windows, in a copy
of the tree with its fault planted into src/.
"""
import functools
import os
import subprocess

import pytest

import builds
import corpora
import counting
import targets
import timing
import tool
import windows
from tool import harness

from corpora import MIB


def test_a_run_fails_naming_each_missed_target():
    verdict = targets.Verdict(quick=False)
    verdict.hold("hem/floor time", 2.0, "prose")
    verdict.hold("hem/floor time", 1.2, "code")
    verdict.hold("hem/floor time", 1.9, "dense")
    verdict.hold("peak RSS growth KiB", 8)
    verdict.hold("libraries beside the C library", 1)
    status, said = verdict.said()
    assert status == 1
    assert said.splitlines() == [
        "targets missed:", f"  {targets.missed('hem/floor time', 2.0, 'prose')}",
        f"  {targets.missed('hem/floor time', 1.9, 'dense')}",
        f"  {targets.missed('libraries beside the C library', 1)}",
        "targets met: peak RSS growth KiB"]


def test_a_quick_run_holds_every_target_but_the_times():
    verdict = targets.Verdict(quick=True)
    verdict.hold("hem/floor time", 2.0, "prose")
    verdict.hold("hem/floor instructions", 17 / 12, "prose")
    verdict.hold("plain/hem time", 1.5, "prose")
    verdict.hold("peak RSS beside the floor KiB", 1024)
    assert verdict.said() == (1, "\n".join([
        "targets missed:", f"  {targets.missed('peak RSS beside the floor KiB', 1024)}",
        "targets met: hem/floor instructions",
        "times reported and not held, as a quick run's depend on the machine: "
        "hem/floor time, plain/hem time"]))
    verdict = targets.Verdict(quick=True)
    verdict.hold("hem/floor time", 2.0, "prose")
    verdict.hold("libraries beside the C library", 0)
    assert verdict.said()[0] == 0


# --- hem, as the tree builds it and with a fault planted ---

# The loop of main.cpp, which two faults replace.
LOOP = """\
  for (int byte; (byte = read_byte(in)) != EOF;) {
    folder.fold_char(byte, sink);
  }
"""
# The loop, with each line held in `line` and folded when its LF is read,
# or when `full`, and the last one when the input ends; `room` makes room
# for another byte.
HELD_LOOP = """\
  std::size_t held = 0;
  for (int byte; (byte = read_byte(in)) != EOF;) {{
    {room}
    line[held++] = static_cast<unsigned char>(byte);
    if (byte == '\\n'{full}) {{
      for (std::size_t i = 0; i < held; ++i) folder.fold_char(line[i], sink);
      held = 0;
    }}
  }}
  for (std::size_t i = 0; i < held; ++i) folder.fold_char(line[i], sink);
"""
# The buffer of a character device on Windows, which one fault gives a
# console alone, and another every device but a console.
DEVICE_BUFFER = """\
  (void)setvbuf(out, buffer, _IOFBF, sizeof buffer);
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
"""
BUFFER_WHERE = """\
  DWORD mode = 0;
  const bool console = GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
  if ({where}) (void)setvbuf(out, buffer, _IOFBF, sizeof buffer);
  return console;
"""
# Each fault: the changes that plant it, each a file of src/, the text that
# it holds, and the text that replaces it.
FAULTS = {
    "a locking getc": [("std_streams.h", "getc_unlocked(in)", "getc(in)")],
    "a 1 MiB line buffer": [("main.cpp", LOOP, "  static unsigned char line[1 << 20];\n" +
                             HELD_LOOP.format(room="", full=" || held == sizeof line"))],
    # A line held whole, in a buffer that grows while no LF comes.
    "the line held whole": [
        ("main.cpp", "#include <cstdio>\n", "#include <cstdio>\n#include <cstdlib>\n"),
        ("main.cpp", LOOP, "  static unsigned char* line = nullptr;\n"
         "  static std::size_t size = 0;\n" + HELD_LOOP.format(
             room="if (held == size) line = static_cast<unsigned char*>("
                  "std::realloc(line, size = 2 * size + 4096));", full=""))],
    "the C++ library": [
        ("main.cpp", "#include <cstdio>\n", "#include <cstdio>\n#include <ios>\n"),
        ("main.cpp", "int main() {\n", "int main() {\n  std::ios_base::sync_with_stdio(false);\n")],
    "NUL without a buffer": [("std_streams.h", DEVICE_BUFFER,
                              BUFFER_WHERE.format(where="console"))],
    "a console without a buffer": [("std_streams.h", DEVICE_BUFFER,
                                    BUFFER_WHERE.format(where="!console"))],
}


def plant(tree, fault):
    """Plants the fault into src/ of tree."""
    for name, text, replacement in FAULTS[fault]:
        path = os.path.join(tree, "src", name)
        with open(path) as f:
            source = f.read()
        assert source.count(text) == 1, f"src/{name} no longer holds, once, what {fault} " \
            f"replaces:\n{text}"
        with open(path, "w") as f:
            f.write(source.replace(text, replacement))


class Measured:
    """hem built from copies of the tree, as it is and with a fault planted,
    and the benchmark's measurements of each, every one made once."""

    def __init__(self, copy_of_the_tree, folder):
        self.copy_of_the_tree, self.folder = copy_of_the_tree, folder
        self.floor = builds.c_program("floor", folder)
        self.plain = builds.c_program("plain", folder)
        self.prose = corpora.corpus(folder, "prose", MIB)

    @functools.cache
    def tree(self, fault):
        tree = self.copy_of_the_tree("planted" if fault else "hem")
        if fault:
            plant(tree, fault)
        return tree

    @functools.cache
    def hem(self, preset, fault=None):
        return builds.hem(preset, self.tree(fault))

    @functools.cache
    def instructions(self, program):
        return counting.counts_per_byte([program], self.prose)[0]

    @functools.cache
    def footprint(self, hem):
        # A quick run's sizes: a fault that grows with the input shows at
        # 16 MiB, one that does not is the same at both.
        return timing.footprint([hem], [self.floor], MIB, 16 * MIB)

    @functools.cached_property
    def wine(self):
        return harness.Wine()

    @functools.cache
    def writes(self, exe):
        return windows.writes(self.wine, exe, self.folder)


@pytest.fixture(scope="module")
def measured(copy_of_the_tree, runnable):
    return Measured(copy_of_the_tree, runnable("measured"))


# Each target's value for a build of hem: the preset that builds it, and
# how the benchmark's measurements give the value. A time cannot be measured
# soundly here; where every instruction shows, it follows the instructions,
# so the times' rows hold the instructions to the times' bounds.
def instructions_beside_the_floor(m, hem):
    return m.instructions(hem) / m.instructions(m.floor)


VALUES = {
    "hem/floor instructions": ("release", instructions_beside_the_floor),
    "hem/floor time": ("release", instructions_beside_the_floor),
    "plain/hem time": ("release", lambda m, hem: m.instructions(m.plain) / m.instructions(hem)),
    "peak RSS growth KiB": ("release", lambda m, hem: m.footprint(hem).growth),
    "peak RSS beside the floor KiB": ("release", lambda m, hem: m.footprint(hem).beside_floor),
    "libraries beside the C library": (
        "release", lambda m, hem: len(counting.beside_c_library(counting.needed_libraries(hem)))),
    "hem.exe NUL/file writes": ("windows", lambda m, exe: m.writes(exe).nul_per_file),
    "hem.exe console writes a line": ("windows", lambda m, exe: m.writes(exe).console_per_line),
}

# Each target, and the fault that it is there to catch.
BOUNDS = [
    pytest.param("hem/floor instructions", "a locking getc", id="instructions: a locking getc"),
    pytest.param("hem/floor time", "a locking getc",
                 id="time, as the instructions show it: a locking getc"),
    pytest.param("plain/hem time", "a locking getc",
                 id="plain/hem, as the instructions show it: a locking getc"),
    pytest.param("peak RSS growth KiB", "the line held whole",
                 id="peak RSS growth: the line held whole"),
    pytest.param("peak RSS beside the floor KiB", "a 1 MiB line buffer",
                 id="peak RSS beside the floor: a 1 MiB line buffer"),
    pytest.param("libraries beside the C library", "the C++ library",
                 id="libraries: the C++ library"),
    pytest.param("hem.exe NUL/file writes", "NUL without a buffer",
                 id="NUL: NUL without a buffer, as in hem.exe 1.0.1"),
    pytest.param("hem.exe console writes a line", "a console without a buffer",
                 id="console: a console without a buffer, as in hem.exe 1.0.1"),
]


def test_every_target_has_its_fault_and_its_value():
    assert {bound.values[0] for bound in BOUNDS} == set(targets.TARGETS) == set(VALUES)


@pytest.mark.bench
@pytest.mark.parametrize("name, fault", BOUNDS)
def test_a_target_is_met_by_hem_and_missed_by_its_fault(measured, name, fault):
    preset, value = VALUES[name]
    assert targets.missed(name, value(measured, measured.hem(preset))) is None, \
        "hem misses it"
    missed = targets.missed(name, value(measured, measured.hem(preset, fault)))
    assert missed, f"a hem with {fault} meets it"
    assert missed.startswith(f"{name}: ")


def verdict_of(output):
    """The targets that a run of bench/run names in its verdict, from its
    output: (missed, met, reported)."""
    said = output[output.rindex("\n\n") + 2:].splitlines()
    missed = [line.split(":")[0].strip().removesuffix(" on prose") for line in said
              if line.startswith("  ")]

    def listed(start):
        return next((line[len(start):].split(", ") for line in said if line.startswith(start)),
                    [])
    return missed, listed("targets met: "), listed(
        "times reported and not held, as a quick run's depend on the machine: ")


@pytest.mark.bench
def test_a_quick_run_fails_naming_the_faults(copy_of_the_tree):
    tree = copy_of_the_tree("planted")
    for fault in ("a locking getc", "a 1 MiB line buffer", "the C++ library"):
        plant(tree, fault)
    run = subprocess.run([*tool.PYTHON, os.path.join(tree, "bench", "run"), "--quick",
                          "--corpus", "prose", "--windows"], capture_output=True, text=True)
    assert run.returncode == 1, run.stdout + run.stderr
    missed, met, reported = verdict_of(run.stdout)
    assert missed == ["hem/floor instructions", "peak RSS beside the floor KiB",
                      "libraries beside the C library"], run.stdout
    # The times alone are reported and not held: every other target is held.
    assert reported == ["hem/floor time", "plain/hem time"], run.stdout
    assert sorted(met) == sorted(set(targets.TARGETS) - {*missed, *reported}), run.stdout
