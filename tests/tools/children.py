# SPDX-License-Identifier: MIT
"""What the stop tests share: what a tool's child may be doing when the tool
is stopped, each a command for sh, and the processes left below a test.
Importing it does nothing.
"""
import harness

CHILDREN = {
    "busy": "while :; do :; done",
    "ignoring the signal": "trap '' INT TERM HUP; while :; do sleep 0.1; done",
}


def living_below(pid=None):
    """{pid: command line, its words each ended by NUL, as bytes} of the
    processes below `pid` (this one by default) that have not ended. A
    zombie whose other threads live on has not: its name stands for its
    command line, which it no longer has."""
    return {process.pid: b"".join(word.encode(errors="surrogateescape") + b"\0"
                                  for word in process.words or [process.name])
            for process in harness.processes_below(pid)
            if not (process.zombie and process.threads == 1)}
