# SPDX-License-Identifier: MIT
"""What the project's own files say, read where the tools need it: the
version and the packages' version, the packages' time stamp, the README's Quick start, the cross
presets and the test packages. Importing it does nothing.
"""
import calendar
import json
import os
import re
import subprocess
import time

import tool


def version():
    """The version that CMakeLists.txt's project() gives."""
    with open(os.path.join(tool.ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(hem VERSION ([0-9.]+) ", f.read(), re.M)[1]


def package_version():
    """The packages' version, X.Y.Z on the release commit and a snapshot's
    X.Y.Z+gitYYYYMMDD.HHHHHHH after it, as cmake/version.cmake works it out
    for the build."""
    done = subprocess.run(["cmake", f"-DSOURCE_DIR={tool.ROOT}", "-P",
                           os.path.join(tool.ROOT, "cmake", "version.cmake")],
                          capture_output=True, text=True, env=tool.parsing_environment())
    if done.returncode != 0:
        raise tool.Failure(f"cmake/version.cmake failed:\n{done.stdout}{done.stderr}")
    return done.stdout.strip()


def time_stamp():
    """The packages' time stamp, as cpack takes it: SOURCE_DATE_EPOCH when it
    is set, or else midnight UTC of the newest date in CHANGELOG.md."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    with open(os.path.join(tool.ROOT, "CHANGELOG.md"), encoding="utf-8") as f:
        newest = re.search(r"^## \S+ - ([0-9]{4}-[0-9]{2}-[0-9]{2})$", f.read(), re.M)
    if not newest:
        raise tool.Failure("CHANGELOG.md has no entry of the form '## VERSION - YYYY-MM-DD'")
    return calendar.timegm(time.strptime(newest[1], "%Y-%m-%d"))


def quick_start(n):
    """Command N of the README's Quick start, 1 to build hem and fold a
    sample, 2 to run every test: line N of the first code block under
    "## Quick start"; None when there is no such line."""
    with open(os.path.join(tool.ROOT, "README.md"), encoding="utf-8") as f:
        section = re.search(r"^## Quick start\n(.*?)(?=^## |\Z)", f.read(), re.M | re.S)
    block = section and re.search(r"^```\w*\n(.*?)^```", section.group(1), re.M | re.S)
    commands = block.group(1).splitlines() if block else []
    return commands[n - 1] if len(commands) >= n else None


def linux_presets():
    """{workflow preset: compiler triplet} of every linux-* preset, read from
    cmake/linux-presets.json."""
    with open(os.path.join(tool.ROOT, "cmake", "linux-presets.json")) as f:
        presets = json.load(f)
    triplets = {}
    for preset in presets["configurePresets"]:
        triplet = preset.get("cacheVariables", {}).get("HEM_TRIPLET")
        if triplet and not preset.get("hidden"):
            triplets[preset["name"]] = triplet
    return {workflow["name"]: triplets[workflow["name"]]
            for workflow in presets["workflowPresets"]}


def test_packages(*builds):
    """The Debian packages that tests/packages.txt names for any of the builds
    (all, linux, native, cross, windows, tools)."""
    with open(os.path.join(tool.ROOT, "tests", "packages.txt")) as f:
        rows = [line.split() for line in f if re.match("[a-z]", line)]
    return tuple(row[0] for row in rows if row[1] in builds)
