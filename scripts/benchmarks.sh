#!/usr/bin/env bash
# Runs the native and the Python benchmarks and writes BENCHMARKS.md with
# the chart bench/ratios.png. Installs what they need: the Debian packages
# of the build, the corvane package, and the Python peers (rocksdict, lmdb,
# diskcache; sqlite3 is Python's own) with matplotlib for the chart.
# Takes about ten minutes on two cores. Extra arguments go to the native
# benchmark (for example --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/bench.sh "$@"
scripts/install_python.sh
"$PYTHON" -m pip install -q rocksdict lmdb diskcache matplotlib
"$PYTHON" bench/python/bench_stores.py --out build/bench
"$PYTHON" bench/report.py --results build/bench --out BENCHMARKS.md --chart bench/ratios.png
