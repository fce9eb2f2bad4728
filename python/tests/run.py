"""Runs the plugfunctions tests with pytest (the ctest tests python.*).

Usage: run.py [PYTEST ARGUMENTS...]   (default: this folder's tests)
A run that collects no test (pytest's exit status 5) fails: the suite must
not vanish unnoticed.
"""

import os
import sys

try:
    import numpy  # noqa: F401
    import pytest
except ImportError as error:
    print(f"FAIL: {sys.executable} cannot import {error.name}; "
          "install python3-numpy and python3-pytest (scripts/install-deps.sh)")
    sys.exit(1)

HERE = os.path.dirname(os.path.abspath(__file__))
arguments = sys.argv[1:]
if not [a for a in arguments if not a.startswith("-")]:
    arguments.append(HERE)
status = pytest.main(["-p", "no:cacheprovider", "-q", "-rs", "--rootdir", HERE] + arguments)
if status == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("FAIL: pytest collected no tests")
    status = 1
sys.exit(int(status))
