# SPDX-License-Identifier: MIT
"""The benchmark's targets: each one that hem's design can reach, with the
reason beside it. A run of bench/run holds its measurements to them and
exits 1 when one is missed, naming it; a quick run holds those that do not
depend on the machine's speed, and reports the times without holding them.
Importing it does nothing.

The floor copies a byte in 12 instructions: two stream calls, each a
pointer check, a load or a store and an increment. Folding must add 5: the
table's add and mask on the column, the comparison with 80 and its branch,
and a copy of the byte that the compiler makes where the stream's refill
path joins the loop. That is 17, or 1.42 times the floor.
"""
import collections

# way: whether the value must be at most or at least the bound; timed:
# whether it is a time, which depends on the machine's speed and load.
Target = collections.namedtuple("Target", "way bound timed reason")

TARGETS = {
    "hem/floor instructions": Target(
        "at most", 1.45, False,
        "the floor's 12 instructions a byte and folding's 5 are 1.42 times the floor; the "
        "rest is for the rare paths (a break, a refill), which differ by corpus"),
    "hem/floor time": Target(
        "at most", 1.6, True,
        "where the pipe does not hide it, every instruction shows at this speed: 1.42, and "
        "a tenth more for what the fastest of the runs does not remove of a shared "
        "machine's noise"),
    "plain/hem time": Target(
        "at least", 2.5, True,
        "the locking getchar and putchar are two calls into the C library a byte, where "
        "the lock-free calls are a comparison and an increment inlined into the loop"),
    "peak RSS growth KiB": Target(
        "at most", 256, False,
        "hem holds one counter and the runtime's stream buffers, whatever the length of "
        "its input"),
    "peak RSS beside the floor KiB": Target(
        "at most", 256, False,
        "hem's streams have the floor's buffers, and it holds nothing else of its input"),
    "hem.exe NUL/file writes": Target(
        "at most", 1.0, False,
        "NUL gets the buffer of a file, and so the same writes"),
    "hem.exe console writes a line": Target(
        "at most", 1.0, False,
        "a console gets each line in one write, when its line feed is written"),
    "libraries beside the C library": Target(
        "at most", 0, False,
        "hem uses no C++ library at all, and --as-needed leaves libstdc++ out"),
}


def missed(name, value, where=""):
    """A line that names the target and says why, when value misses it;
    None when it is met."""
    way, bound, _, reason = TARGETS[name]
    if value <= bound if way == "at most" else value >= bound:
        return None
    shown = f"{value:.3f}" if isinstance(value, float) else f"{value}"
    return f"{name}{' on ' + where if where else ''}: {shown}, {way} {bound} wanted: {reason}"


class Verdict:
    """What a run's measurements gave against the targets: a full run holds
    every target, a quick one only those that are not times."""

    def __init__(self, quick):
        self.quick = quick
        self.held = []  # the names of the targets held, in the order first held
        self.missed = {}  # by name, a line of missed() for each value that missed it
        self.reported = []  # the names of the times a quick run measured and did not hold

    def hold(self, name, value, where=""):
        """Holds value, measured on `where` when given, to the target `name`."""
        if self.quick and TARGETS[name].timed:
            if name not in self.reported:
                self.reported.append(name)
            return
        if name not in self.held:
            self.held.append(name)
        line = missed(name, value, where)
        if line:
            self.missed.setdefault(name, []).append(line)

    def said(self):
        """What the run ends with: (its status, what it says)."""
        met = [name for name in self.held if name not in self.missed]
        said = []
        if self.missed:
            said.append("targets missed:" + "".join(
                f"\n  {line}" for lines in self.missed.values() for line in lines))
        if met:
            said.append(f"targets met: {', '.join(met)}")
        if self.reported:
            said.append("times reported and not held, as a quick run's depend on the "
                        f"machine: {', '.join(self.reported)}")
        return (1 if self.missed else 0), "\n".join(said)
