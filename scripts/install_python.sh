#!/usr/bin/env bash
# Builds and installs the Python package `corvane` (with its extension and
# the `corvane` command, and the command's `cli` extra) into $PYTHON
# (default: the machine's python3). The CMake build dir
# under build/ is kept, so a second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
# The bundled RocksDB is built here, where its progress shows, if the cache
# lacks it (pip would show nothing for the 20 minutes it takes).
scripts/rocksdb.sh >/dev/null
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
"$PYTHON" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3,<4"
"$PYTHON" -m pip install -q --no-build-isolation "$@" ".[cli]"
