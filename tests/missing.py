# SPDX-License-Identifier: MIT
"""The Debian packages that the build under test lacks: a build configured
with -DHEM_TESTS_MAY_SKIP=ON names them in HEM_MISSING_PACKAGES, and a test
that needs one of them skips, naming it. Importing it does nothing."""
import os

import pytest


def skip_without(*packages):
    """Skips the test where the build lacks any of the Debian packages."""
    lacking = [package for package in packages
               if package in os.environ.get("HEM_MISSING_PACKAGES", "").split()]
    if lacking:
        pytest.skip(f"needs {' '.join(lacking)}, which this build lacks (HEM_TESTS_MAY_SKIP)")
