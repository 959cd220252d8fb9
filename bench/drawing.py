# SPDX-License-Identifier: MIT
"""The benchmark's drawings: throughput.svg and scaling.svg, the same file
for the same figures. Importing it does nothing; matplotlib loads when a
drawing is made.
"""
import os

from corpora import MIB

COMMANDS = ["hem", "clang", "floor", "plain", "limit"]


def pyplot():
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    plt.rcParams["svg.hashsalt"] = "hem"  # the same drawing gives the same file
    return plt


def throughput(rates, folder):
    """MiB/s per corpus and command: rates is {corpus: {command: MiB/s}}."""
    plt = pyplot()
    corpora = list(rates)
    figure, axes = plt.subplots(figsize=(8, 4))
    width = 0.8 / len(COMMANDS)
    for i, name in enumerate(COMMANDS):
        axes.bar([c + (i - (len(COMMANDS) - 1) / 2) * width for c in range(len(corpora))],
                 [rates[corpus][name] for corpus in corpora], width, label=name)
    axes.set_xticks(range(len(corpora)), corpora)
    axes.set_ylabel("MiB/s through a pipe")
    axes.set_ylim(0, 1.2 * max(max(r.values()) for r in rates.values()))
    axes.set_title("hem (gcc, clang) beside the floor, the plain form and a block copy")
    axes.legend(ncol=len(COMMANDS), loc="upper center")
    figure.tight_layout()
    save(figure, folder, "throughput.svg")


def scaling(seconds, size, folder):
    """MiB/s by the number of jobs: seconds is {jobs or "hem alone": seconds}
    for `size` bytes."""
    plt = pyplot()
    jobs = [j for j in seconds if j != "hem alone"]
    rate = [size / MIB / seconds[j] for j in jobs]
    alone = size / MIB / seconds["hem alone"]
    figure, axes = plt.subplots(figsize=(6, 4))
    axes.plot(jobs, rate, marker="o", label="hem through GNU parallel")
    axes.plot(jobs, [alone * j for j in jobs], linestyle=":", label="one hem alone, times jobs")
    axes.set_xlabel("jobs")
    axes.set_ylabel("MiB/s")
    axes.set_title(f"Folding {size // MIB} MiB on more processors")
    axes.legend()
    figure.tight_layout()
    save(figure, folder, "scaling.svg")


def save(figure, folder, name):
    """The drawing as SVG with no date in it, and the licence line of our files."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    figure.savefig(path, metadata={"Date": None})
    with open(path) as f:
        declaration, rest = f.read().split("\n", 1)
    with open(path, "w") as f:
        f.write(f"{declaration}\n<!-- SPDX-License-Identifier: MIT -->\n{rest}")
