# SPDX-License-Identifier: MIT
"""What the stop tests share: what a tool's child may be doing when the tool
is stopped, each a command for sh, and the processes left below a test.
Importing it does nothing.
"""
import psutil

import tool

CHILDREN = {
    "busy": "while :; do :; done",
    "ignoring the signal": "trap '' INT TERM HUP; while :; do sleep 0.1; done",
}


def living_below(pid=None):
    """{pid: command line, its words each ended by NUL, as bytes} of the
    processes below `pid` (this one by default) that have not ended. A
    zombie whose other threads live on has not: its name stands for its
    command line, which it no longer has."""
    found = {}
    for process in tool.processes_below(pid):
        try:
            if process.status() == psutil.STATUS_ZOMBIE and process.num_threads() == 1:
                continue
            words = process.cmdline() or [process.name()]
            found[process.pid] = b"".join(word.encode() + b"\0" for word in words)
        except psutil.Error:  # gone meanwhile
            pass
    return found
