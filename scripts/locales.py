# SPDX-License-Identifier: MIT
"""A locale of the tools' own, where a minimal Debian generates none.
Importing it does nothing.
"""
import os
import shutil
import subprocess

import tool


def made(name, path=os.path.join(tool.BUILD, "locales")):
    """Compiles locale `name` (fr_FR.UTF-8, say) into the folder `path`,
    build/locales/ by default, beside a copy of C.UTF-8, and returns the
    LOCPATH that finds both."""
    os.makedirs(path, exist_ok=True)
    language, charset = name.split(".")
    subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(path, name)],
                   check=True)
    # With LOCPATH set, glibc looks nowhere else, not even for C.UTF-8.
    if not os.path.exists(os.path.join(path, "C.utf8")):
        shutil.copytree("/usr/lib/locale/C.utf8", os.path.join(path, "C.utf8"))
    return path
