# SPDX-License-Identifier: MIT
"""hem.exe under Wine: its time into a file, into NUL and onto a console.
Importing it does nothing.
"""
import os
import subprocess
import time

import corpora
import tool
from tool import harness

from corpora import MIB
SIZES = (1 * MIB, 16 * MIB)


def console_seconds(prefix, exe, corpus):
    """Wall time of hem.exe folding corpus onto a pseudo-terminal of 120 x 30,
    the size of a new Windows console, until all that it shows is read."""
    console = harness.Console(30, 120)
    errors_path = os.path.join(tool.scratch(), "errors")
    try:
        with open(corpus, "rb") as source, open(errors_path, "wb+") as errors:
            start = time.perf_counter()
            process = console.start([prefix.loader, exe], stdin=source, stderr=errors,
                                    env=prefix.env)
            console.read(seconds=3600)
            process.wait()
            elapsed = time.perf_counter() - start
            errors.seek(0)
            prefix.check_started(process.returncode, errors.read())
    finally:
        console.close()
    if process.returncode != 0:
        raise tool.Failure(f"{exe} on a console failed with status {process.returncode}")
    return elapsed


def seconds(folder, runs):
    """The fastest seconds of hem.exe folding prose into a file and into NUL
    (/dev/null, a character device to Wine) at each of SIZES, onto a console
    at the first, and of its start under Wine, on empty input: by (target,
    size of the input)."""
    subprocess.run(["cmake", "--workflow", "--preset", "windows"], cwd=tool.ROOT,
                   stdout=subprocess.DEVNULL, check=True)
    exe = os.path.join(tool.BUILD, "windows", "hem.exe")
    inputs = {size: corpora.corpus(folder, f"windows-{size // MIB}", size, "prose")
              for size in SIZES}
    prefix = harness.Wine()

    def into(path, source):
        with open(source, "rb") as stdin, open(path, "wb") as sink:
            start = time.perf_counter()
            prefix.run(exe, stdin=stdin, stdout=sink, check=True)
            return time.perf_counter() - start

    output = os.path.join(folder, "windows.out")
    times = {}
    for _ in range(runs):
        for size, corpus in inputs.items():
            for target, path in (("file", output), ("NUL", os.devnull)):
                times.setdefault((target, size), []).append(
                    harness.retried(lambda: into(path, corpus)))
        times.setdefault(("console", SIZES[0]), []).append(
            harness.retried(lambda: console_seconds(prefix, exe, inputs[SIZES[0]])))
        times.setdefault(("file, empty input", 0), []).append(
            harness.retried(lambda: into(output, os.devnull)))
    return {key: min(seconds) for key, seconds in times.items()}
