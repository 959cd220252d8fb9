# SPDX-License-Identifier: MIT
"""hem through GNU parallel at 1, 2, 4 ... jobs, its output checked against
one hem run. Importing it does nothing.
"""
import hashlib
import os
import shlex
import subprocess

import timing
import tool
from corpora import MIB


def digest_of_output(command, corpus):
    with open(corpus, "rb") as source:
        run = subprocess.Popen(command, stdin=source, stdout=subprocess.PIPE)
        digest = hashlib.sha256()
        for block in iter(lambda: run.stdout.read(MIB), b""):
            digest.update(block)
        if run.wait() != 0:
            raise tool.Failure(f"{command[0]} failed")
    return digest.hexdigest()


def seconds(hem, corpus, runs):
    """Seconds of hem alone and of GNU parallel folding corpus at each number
    of jobs up to the processors present, the fastest of `runs` each: by
    "hem alone" or the number of jobs."""
    expected = digest_of_output([hem], corpus)
    present = tool.processors()
    counts = sorted({min(2 ** k, present) for k in range(present.bit_length() + 1)})
    found = {"hem alone": timing.fastest(lambda: timing.run_seconds([hem], corpus), runs)}
    for jobs in counts:
        # parallel hands its command to a shell.
        command = ["parallel", "--will-cite", "--pipepart", "-a", corpus, "--block", "-1", "-k",
                   "-j", str(jobs), shlex.quote(hem)]
        if digest_of_output(command, os.devnull) != expected:
            raise tool.Failure(f"parallel at {jobs} jobs does not give hem's own output")
        found[jobs] = timing.fastest(lambda: timing.run_seconds(command), runs)
    return found
