# SPDX-License-Identifier: MIT
"""Time and memory of a command: through a pipe, at start-up, at its peak.
Importing it does nothing.
"""
import dataclasses
import os
import re
import subprocess
import time

import tool


def pinned(command, cpu):
    """command bound to one processor, so that runs do not differ by where the
    scheduler happens to put the two ends of the pipe."""
    allowed = sorted(os.sched_getaffinity(0))
    return ["taskset", "-c", str(allowed[cpu % len(allowed)]), *command]


def pipeline_seconds(command, corpus, reader):
    """Wall time of `command < corpus | reader`, each end on a processor of its
    own, and the processor time (user and system) of `command` in it."""
    with open(corpus, "rb") as source:
        start = time.perf_counter()
        first = subprocess.Popen(pinned(command, 1), stdin=source, stdout=subprocess.PIPE)
        second = subprocess.Popen(pinned([reader], 2), stdin=first.stdout)
        first.stdout.close()
        _, status, usage = os.wait4(first.pid, 0)
        first.returncode = os.waitstatus_to_exitcode(status)
        second.wait()
        elapsed = time.perf_counter() - start
    if first.returncode != 0:
        raise tool.Failure(f"{command[0]} failed with status {first.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime


def fastest(measure, runs):
    """The fastest of `runs` calls of measure(), which times one run: on a
    shared machine the fastest run is the least disturbed."""
    return min(measure() for _ in range(runs))


def run_seconds(command, corpus=os.devnull):
    """Wall time of one run of `command < corpus > /dev/null`."""
    with open(corpus, "rb") as source:
        start = time.perf_counter()
        subprocess.run(command, stdin=source, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start


def fastest_seconds(commands, corpus, reader, runs):
    """The fastest wall and processor time of each command of `commands`
    ({name: command}) over `runs` runs, the commands taking turns run by run."""
    times = {name: [] for name in commands}
    names = list(commands)
    for run in range(runs):
        for name in names[run % len(names):] + names[:run % len(names)]:
            times[name].append(pipeline_seconds(commands[name], corpus, reader))
    return ({name: min(wall for wall, _ in t) for name, t in times.items()},
            {name: min(cpu for _, cpu in t) for name, t in times.items()})


def start_up_microseconds(command, starts):
    """The median of `starts` runs of command on empty input."""
    times = []
    for _ in range(starts):
        start = time.perf_counter()
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2] * 1e6


def peak_rss_kib(command, size):
    """Peak RSS of command folding `size` bytes streamed from a generator pipe."""
    line = b"A line of prose with\ta tab in it, long enough to be folded once or twice " * 3
    generator = subprocess.Popen(["head", "-c", str(size)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
    timed = subprocess.Popen(["/usr/bin/time", "-v", *command], stdin=generator.stdout,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=tool.parsing_environment())
    generator.stdout.close()
    try:
        while generator.poll() is None:
            generator.stdin.write(line * 4096)
    except BrokenPipeError:
        pass
    report = timed.communicate()[1].decode()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))


@dataclasses.dataclass(frozen=True)
class Footprint:
    """Peak RSS in KiB: hem's on a small input and on a large one, and the
    floor's on the large one."""
    small: int
    large: int
    floor: int

    @property
    def growth(self):
        return self.large - self.small

    @property
    def beside_floor(self):
        return self.large - self.floor


def footprint(command, floor, small, large):
    """The Footprint of command beside the floor's command, at the sizes
    `small` and `large`."""
    return Footprint(peak_rss_kib(command, small), peak_rss_kib(command, large),
                     peak_rss_kib(floor, large))
