# SPDX-License-Identifier: MIT
"""The programs that the benchmark measures, built from a tree: hem by a
preset of the tree's own, and the C programs of bench/. Importing it does
nothing.
"""
import os
import subprocess

import tool

# How the benchmark compiles its C programs.
C_COMPILER = ("cc", "-O2")


def hem(preset, tree=tool.ROOT):
    """hem, or hem.exe for the windows preset, built by `preset` in tree: its path."""
    quiet = dict(cwd=tree, stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["cmake", "--preset", preset], **quiet)
    subprocess.run(["cmake", "--build", "--preset", preset, "--target", "hem"], **quiet)
    return os.path.join(tree, "build", preset, "hem.exe" if preset == "windows" else "hem")


def c_program(name, folder):
    """bench/NAME.c compiled into folder: its path."""
    path = os.path.join(folder, name)
    subprocess.run([*C_COMPILER, "-o", path, os.path.join(tool.ROOT, "bench", name + ".c")],
                   stdout=subprocess.DEVNULL, check=True)
    return path
