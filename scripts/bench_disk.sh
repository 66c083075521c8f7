#!/usr/bin/env bash
# Runs the disk benchmark alone (bench/python/bench_disk.py: what corvane,
# rocksdict, lmdb, diskcache and sqlite3 leave on disk across closes,
# reopens and processes, open time of a closed 1 GB store, one overwriting
# writer's directory) and rewrites only its section of BENCHMARKS.md. Takes
# about ten minutes on two cores. scripts/benchmarks.sh runs it with the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/install_python.sh
"$PYTHON" -m pip install -q rocksdict lmdb diskcache
"$PYTHON" bench/python/bench_disk.py --out build/bench "$@"
"$PYTHON" bench/report.py --results build/bench --out BENCHMARKS.md --only-disk
