# SPDX-License-Identifier: MIT
"""What the project's own files say, read where the tools need it: the
README's Quick start and the cross presets. Importing it does nothing.
"""
import json
import os
import re

import tool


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
