# SPDX-License-Identifier: MIT
"""The benchmark's verdict: a full run fails, naming each target missed, and
each target is met by what hem's design gives and missed by the fault that
it is there to catch; and, with the benchmark's tools (-m bench), the
instruction target holds for hem, and a planted slowdown misses it and is
named: hem built with the locking getc for every byte instead of the
lock-free call. Instructions are counted by callgrind, the same on a busy
machine as on a quiet one.

  /usr/bin/python3 -B -m pytest tests/tools/bench_test.py -m "not bench"
  /usr/bin/python3 -B -m pytest tests/tools/bench_test.py -m bench

Both builds are compiled from copies of src/ with the release preset's own
compile command.
"""
import json
import os
import shlex
import shutil
import subprocess

import pytest

import corpora
import counting
import targets
import tool

# Each target, a value that hem's design gives, which must meet it, and the
# value of the fault that the target is there to catch, which must miss it.
BOUNDS = [
    pytest.param("hem/floor instructions", 17 / 12, 18 / 12,
                 id="instructions: the design's 17 a byte, and one more"),
    pytest.param("hem/floor time", 17 / 12 * 1.1, 18 / 12 * 1.1,
                 id="time: the same, with a tenth for a shared machine"),
    pytest.param("plain/hem time", 3.6, 2.0,
                 id="plain/hem: as measured, and one locking call a byte left in hem"),
    pytest.param("peak RSS growth KiB", 88, 1024,
                 id="peak RSS: as measured, and a line buffer of 1 MiB"),
    pytest.param("hem.exe NUL/file time at 1 MiB", 1.25, 250,
                 id="NUL: as measured, and NUL without a buffer, as in hem.exe 1.0.1"),
    pytest.param("libraries beside the C library", 0, 1, id="libraries: none, and libstdc++"),
]


@pytest.mark.parametrize("name, design, fault", BOUNDS)
def test_a_target_is_met_by_the_design_and_missed_by_its_fault(name, design, fault):
    assert targets.missed(name, design) is None, "the design misses it"
    missed = targets.missed(name, fault, "prose")
    assert missed, "the fault meets it"
    assert missed.startswith(f"{name} on prose: ")


def test_a_full_run_fails_naming_each_missed_target():
    missed = [targets.missed("hem/floor time", 2.0, "prose"), None,
              targets.missed("libraries beside the C library", 1)]
    status, said = targets.verdict(missed, quick=False)
    assert status == 1
    assert said.splitlines() == ["targets missed:", f"  {missed[0]}", f"  {missed[2]}"]
    assert targets.verdict([None, None], quick=False) == (0, "all targets met")
    assert targets.verdict(missed, quick=True) == (0, "quick run: no targets checked")


def release_compile(source, program):
    """Compiles source/main.cpp into program as the release preset compiles
    src/main.cpp, and links it."""
    with open(os.path.join(tool.BUILD, "release", "compile_commands.json")) as f:
        words = shlex.split(json.load(f)[0]["command"])
    drop = {words.index("-o"), words.index("-o") + 1, words.index("-c"), words.index("-c") + 1}
    flags = [word for i, word in enumerate(words) if i not in drop and not word.startswith("-I")]
    subprocess.run([*flags, f"-I{source}", "-o", program, os.path.join(source, "main.cpp")],
                   check=True)


@pytest.fixture(scope="module")
def counted(runnable):
    """Instructions per byte on 1 MiB of prose of the floor, hem, and hem
    with the locking getc: {name: instructions per byte}."""
    subprocess.run(["cmake", "--preset", "release"], cwd=tool.ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    folder = runnable("planted")
    programs = {"floor": os.path.join(folder, "floor")}
    subprocess.run(["cc", "-O2", "-o", programs["floor"],
                    os.path.join(tool.ROOT, "bench", "floor.c")], check=True)
    for name, lock_free, used in (("hem", "getc_unlocked(in)", "getc_unlocked(in)"),
                                  ("planted", "getc_unlocked(in)", "getc(in)")):
        source = os.path.join(folder, name + "-src")
        shutil.copytree(os.path.join(tool.ROOT, "src"), source)
        path = os.path.join(source, "std_streams.h")
        with open(path) as f:
            text = f.read()
        assert lock_free in text
        with open(path, "w") as f:
            f.write(text.replace(lock_free, used))
        programs[name] = os.path.join(folder, name)
        release_compile(source, programs[name])
    sample = corpora.corpus(folder, "prose", corpora.MIB)
    return {name: counting.counts_per_byte([program], sample)[0]
            for name, program in programs.items()}


@pytest.mark.bench
@pytest.mark.needs("a writable checkout")
def test_hem_meets_its_instruction_target(counted):
    assert targets.missed("hem/floor instructions", counted["hem"] / counted["floor"]) is None


@pytest.mark.bench
@pytest.mark.needs("a writable checkout")
def test_a_locking_getc_misses_it_and_is_named(counted):
    missed = targets.missed("hem/floor instructions", counted["planted"] / counted["floor"],
                            "prose")
    assert missed and missed.startswith("hem/floor instructions on prose: ")
