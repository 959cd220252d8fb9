# SPDX-License-Identifier: MIT
"""hem.exe under Wine: its time into a file, into NUL and onto a console,
and its writes there, as Wine's traces count them. Importing it does
nothing.
"""
import dataclasses
import os
import time

import corpora
import tool
from tool import harness

from corpora import MIB
SIZES = (1 * MIB, 16 * MIB)
# What the writes are counted on: a console draws every write, and one a
# byte, as msvcrt.dll makes them on a device without a buffer, takes Wine
# seconds for each 10 KiB.
COUNTED = 64 * 1024


def into(prefix, exe, corpus, path, channels="-all"):
    """hem.exe folding corpus into the file or device at path, with Wine's
    debug channels `channels`: (its wall time, its standard error)."""
    with open(corpus, "rb") as stdin, open(path, "wb") as sink:
        start = time.perf_counter()
        done = prefix.run(exe, stdin=stdin, stdout=sink, env=prefix.environment(channels),
                          check=True)
        return time.perf_counter() - start, done.stderr


def onto_console(prefix, exe, corpus, channels="-all"):
    """hem.exe folding corpus onto a pseudo-terminal of 120 x 30, the size of
    a new Windows console, until all that it shows is read, with Wine's
    debug channels `channels`: (its wall time, its standard error)."""
    console = harness.Console(30, 120)
    errors_path = os.path.join(tool.scratch(), "errors")
    try:
        with open(corpus, "rb") as source, open(errors_path, "wb+") as errors:
            start = time.perf_counter()
            process = console.start([prefix.loader, exe], stdin=source, stderr=errors,
                                    env=prefix.environment(channels))
            console.read(seconds=3600)
            process.wait()
            elapsed = time.perf_counter() - start
            errors.seek(0)
            said = errors.read()
            prefix.check_started(process.returncode, said)
    finally:
        console.close()
    if process.returncode != 0:
        raise tool.Failure(f"{exe} on a console failed with status {process.returncode}")
    return elapsed, said


def seconds(prefix, exe, folder, runs):
    """The fastest seconds of hem.exe folding prose into a file and into NUL
    (/dev/null, a character device to Wine) at each of SIZES, onto a console
    at the first, and of its start under Wine, on empty input: by (target,
    size of the input)."""
    inputs = {size: corpora.corpus(folder, f"windows-{size // MIB}", size, "prose")
              for size in SIZES}
    output = os.path.join(folder, "windows.out")
    times = {}

    def timed(key, attempt):
        times.setdefault(key, []).append(harness.retried(attempt)[0])

    for _ in range(runs):
        for size, corpus in inputs.items():
            for target, path in (("file", output), ("NUL", os.devnull)):
                timed((target, size), lambda: into(prefix, exe, corpus, path))
        timed(("console", SIZES[0]), lambda: onto_console(prefix, exe, inputs[SIZES[0]]))
        timed(("file, empty input", 0), lambda: into(prefix, exe, os.devnull, output))
    return {key: min(seconds) for key, seconds in times.items()}


@dataclasses.dataclass(frozen=True)
class Writes:
    """hem.exe's writes folding one input, as Wine's traces count them: into
    a file, into NUL and onto a console; and the lines that it wrote, the
    last one counted whether or not a line feed ends it."""
    file: int
    nul: int
    console: int
    lines: int

    @property
    def nul_per_file(self):
        return self.nul / self.file

    @property
    def console_per_line(self):
        return self.console / self.lines


def writes(prefix, exe, folder):
    """hem.exe's Writes on the first COUNTED bytes of prose."""
    corpus = corpora.corpus(folder, "windows-counted", COUNTED, "prose")
    output = os.path.join(folder, "windows-counted.out")
    _, into_file = harness.retried(lambda: into(prefix, exe, corpus, output, "trace+file"))
    _, into_nul = harness.retried(lambda: into(prefix, exe, corpus, os.devnull, "trace+file"))
    _, on_console = harness.retried(lambda: onto_console(prefix, exe, corpus, "trace+console"))
    with open(output, "rb") as f:
        written = f.read()
    return Writes(file=len(harness.traced_writes(into_file)),
                  nul=len(harness.traced_writes(into_nul)),
                  console=harness.traced_console_writes(on_console),
                  lines=written.count(b"\n") + (not written.endswith(b"\n")))
