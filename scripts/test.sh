#!/usr/bin/env bash
# Runs every test: the native suite under ctest, then (when the Python
# package is present) the Python suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
(cd build/release && ctest --output-on-failure -j 2 --timeout 600)

if [ -f pyproject.toml ]; then
  scripts/test_python.sh
fi
