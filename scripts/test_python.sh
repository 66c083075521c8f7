#!/usr/bin/env bash
# Builds and installs the Python package (incrementally, in build/), then
# runs the Python suite against the installed package from outside the
# source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4"
"$PYTHON" -m pip install -q --no-build-isolation ".[test]"
root="$(pwd)"
cd "$(mktemp -d)"
"$PYTHON" -m pytest -q "$root/tests/python" -p no:cacheprovider
