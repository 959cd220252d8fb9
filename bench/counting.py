# SPDX-License-Identifier: MIT
"""What a command costs a byte, counted rather than timed: instructions and
mispredicted branches, the hot loop modelled by llvm-mca, and the libraries
it loads. Importing it does nothing.
"""
import functools
import json
import os
import re
import shlex
import shutil
import subprocess

import tool

# The cores llvm-mca models, with their vendors.
MCA_CPUS = {"skylake-avx512": "Intel", "icelake-server": "Intel", "znver1": "AMD",
            "znver3": "AMD"}


@functools.cache
def perf_counts_branches():
    """Whether perf can count this machine's mispredicted branches (asked once)."""
    if not shutil.which("perf"):
        return False
    probe = subprocess.run(["perf", "stat", "-x,", "-e", "branch-misses", "true"],
                           capture_output=True, text=True, env=tool.parsing_environment())
    return probe.returncode == 0 and "<not supported>" not in probe.stderr


def counts_per_byte(command, corpus):
    """Instructions and mispredicted branches per byte. callgrind counts the
    instructions; the mispredictions come from perf where it can count them,
    else from callgrind's simulation of a simple predictor."""
    with open(corpus, "rb") as source:
        run = subprocess.run(["valgrind", "--tool=callgrind", "--branch-sim=yes",
                              "--callgrind-out-file=/dev/null", *command],
                             stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             check=True, text=True, env=tool.parsing_environment())
    events = re.search(r"Events\s*: (.+)", run.stderr).group(1).split()
    collected = map(int, re.search(r"Collected : (.+)", run.stderr).group(1).split())
    counts = dict(zip(events, collected))
    mispredicted = counts["Bcm"] + counts["Bim"]
    if perf_counts_branches():
        with open(corpus, "rb") as source:
            run = subprocess.run(["perf", "stat", "-x,", "-e", "branch-misses", *command],
                                 stdin=source, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, check=True, text=True,
                                 env=tool.parsing_environment())
        mispredicted = int(re.search(r"^(\d+),", run.stderr, re.M).group(1))
    size = os.path.getsize(corpus)
    return counts["Ir"] / size, mispredicted / size


def hot_loop(assembly):
    """The loop of main that a common byte runs, without labels or directives:
    from the label that the first backward conditional branch goes to, up to
    that branch."""
    body = assembly[assembly.index("\nmain:"):]
    body = body[:body.index(".cfi_endproc" if ".cfi_endproc" in body else ".seh_endproc")]
    lines = body.splitlines()
    for end, line in enumerate(lines):
        branch = re.match(r"\s+j(?!mp)\w+\s+(\.L\w+)$", line)
        if branch and branch.group(1) + ":" in lines[:end]:
            loop = lines[lines.index(branch.group(1) + ":") + 1:end + 1]
            return "\n".join(x for x in loop if not re.match(r"(\S+:|\s+\.)", x)) + "\n"
    raise tool.Failure("no loop in main")


def assembly_of(compile_command, directory=tool.ROOT):
    return tool.output_of(*compile_command, "-S", "-o", "-", cwd=directory)


def hem_assembly(preset="release"):
    """src/main.cpp compiled to assembly by a preset's own compile command, as
    its compile database has it."""
    with open(os.path.join(tool.BUILD, preset, "compile_commands.json")) as f:
        entry = next(e for e in json.load(f) if e["file"].endswith("src/main.cpp"))
    words = shlex.split(entry["command"])
    drop = {words.index("-o"), words.index("-o") + 1, words.index("-c")}
    return assembly_of([w for i, w in enumerate(words) if i not in drop], entry["directory"])


def modelled_cycles(loop):
    """Cycles per iteration of the loop on each modelled core (llvm-mca)."""
    cycles = {}
    for cpu in MCA_CPUS:
        report = tool.output_of("llvm-mca", f"-mcpu={cpu}", "-iterations=1000", input=loop)
        cycles[cpu] = int(re.search(r"Total Cycles:\s+(\d+)", report).group(1)) / 1000
    return cycles


def needed_libraries(path):
    return re.findall(r"\(NEEDED\).*\[(.+)\]", tool.output_of("readelf", "-d", path))


def beside_c_library(libraries):
    """Those of the libraries that are not the C library."""
    return sorted(set(libraries) - {"libc.so.6"})
