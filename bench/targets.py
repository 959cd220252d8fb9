# SPDX-License-Identifier: MIT
"""The benchmark's targets: each one that hem's design can reach, with the
reason beside it. A full run of bench/run checks them and exits 1 when one
is missed, naming it. Importing it does nothing.

The floor copies a byte in 12 instructions: two stream calls, each a
pointer check, a load or a store and an increment. Folding must add 5: the
table's add and mask on the column, the comparison with 80 and its branch,
and a copy of the byte that the compiler makes where the stream's refill
path joins the loop. That is 17, or 1.42 times the floor.
"""

# name: (whether the value must be at most or at least the bound, the bound,
# the reason)
TARGETS = {
    "hem/floor instructions": (
        "at most", 1.45,
        "the floor's 12 instructions a byte and folding's 5 are 1.42 times the floor; the "
        "rest is for the rare paths (a break, a refill), which differ by corpus"),
    "hem/floor time": (
        "at most", 1.6,
        "where the pipe does not hide it, every instruction shows at this speed: 1.42, and "
        "a tenth more for what the fastest of the runs does not remove of a shared "
        "machine's noise"),
    "plain/hem time": (
        "at least", 2.5,
        "the locking getchar and putchar are two calls into the C library a byte, where "
        "the lock-free calls are a comparison and an increment inlined into the loop"),
    "peak RSS growth KiB": (
        "at most", 256,
        "hem holds one counter and the runtime's stream buffers, whatever the length of "
        "its input"),
    "hem.exe NUL/file time at 1 MiB": (
        "at most", 2.0,
        "NUL gets the buffer of a file, and so the same writes; at 1 MiB the time is mostly "
        "Wine starting a process"),
    "libraries beside the C library": (
        "at most", 0,
        "hem uses no C++ library at all, and --as-needed leaves libstdc++ out"),
}


def missed(name, value, where=""):
    """A line that names the target and says why, when value misses it;
    None when it is met."""
    way, bound, reason = TARGETS[name]
    if value <= bound if way == "at most" else value >= bound:
        return None
    shown = f"{value:.3f}" if isinstance(value, float) else f"{value}"
    return f"{name}{' on ' + where if where else ''}: {shown}, {way} {bound} wanted: {reason}"


def verdict(missed, quick):
    """What a run ends with, given the lines of missed() for every target it
    checked (None for each that was met): (its status, what it says). A
    quick run checks nothing; a full one fails, naming each target missed."""
    missed = [line for line in missed if line]
    if quick:
        return 0, "quick run: no targets checked"
    if missed:
        return 1, "targets missed:\n  " + "\n  ".join(missed)
    return 0, "all targets met"
