# SPDX-License-Identifier: MIT
"""scripts/lint: what clang-format would change fails the run, and the
message gives the command that formats it so, with the version of
clang-format that the step used.

  /usr/bin/python3 -B -m pytest tests/tools/lint_test.py

The run is the tree's scripts/lint in a copy of the tree, with its other
analysers and cmake replaced by programs of the test's own that find
nothing, first on PATH: clang-format and the rest are the machine's.
"""
import os
import re
import shlex
import subprocess

import tool

# What the other analysers and cmake say here: nothing, and cppcheck's help
# names no option that the run would add.
QUIET = ("cmake", "clang-tidy", "cppcheck")


def test_a_format_finding_names_the_command_that_fixes_it(copy_of_the_tree, runnable):
    tree = copy_of_the_tree("lint", commit="the tree")
    planted = ["src/line_folder.h", "tests/line_folder_test.cpp"]
    for name in planted:
        with open(os.path.join(tree, name), "a") as f:
            f.write("int  planted_badly_formatted ( ) ;\n")
    fakes = runnable("quiet-analysers")
    for program in QUIET:
        path = os.path.join(fakes, program)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])
    done = subprocess.run([os.path.join(tree, "scripts", "lint")], cwd=tree, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    said = done.stdout + done.stderr
    assert done.returncode == 1, said
    version = tool.output_of("clang-format", "--version").strip()
    assert f"{version} would change 2 files;" in said, said
    command = re.search(r"^  (clang-format -i .*)$", said, re.M)[1]
    assert shlex.split(command) == ["clang-format", "-i", *planted], command
    subprocess.run(shlex.split(command), cwd=tree, check=True)
    for name in planted:
        subprocess.run(["clang-format", "--dry-run", "--Werror", name], cwd=tree, check=True)
