# SPDX-License-Identifier: MIT
"""The benchmark's instruction target holds for hem, and a planted slowdown
misses it and is named: hem built with the locking getc for every byte
instead of the lock-free call. Instructions are counted by callgrind, the
same on a busy machine as on a quiet one.

  python3 -B -m pytest tests/bench_test.py -m bench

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

pytestmark = pytest.mark.bench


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
def counted():
    """Instructions per byte on 1 MiB of prose of the floor, hem, and hem
    with the locking getc: {name: instructions per byte}."""
    subprocess.run(["cmake", "--preset", "release"], cwd=tool.ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    folder = tool.scratch("planted", runnable=True)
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


def test_hem_meets_its_instruction_target(counted):
    assert targets.missed("hem/floor instructions", counted["hem"] / counted["floor"]) is None


def test_a_locking_getc_misses_it_and_is_named(counted):
    missed = targets.missed("hem/floor instructions", counted["planted"] / counted["floor"],
                            "prose")
    assert missed and missed.startswith("hem/floor instructions on prose: ")
