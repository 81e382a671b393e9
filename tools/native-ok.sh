#!/bin/sh
# Succeeds when this host can build and test natively (Python >= 3.13, NumPy 2, CMake, Ninja).
command -v cmake >/dev/null 2>&1 && command -v ninja >/dev/null 2>&1 || exit 1
python3 -c 'import sys, numpy; sys.exit(0 if sys.version_info >= (3, 13) and int(numpy.__version__.split(".")[0]) >= 2 else 1)' >/dev/null 2>&1
