#!/usr/bin/env bash
# Runs the server benchmark alone (bench/server/bench_server.py: corvane-server
# against redis-server with redis-benchmark, and a corpus of real files
# through redis-py) and rewrites only its section of BENCHMARKS.md. Takes a
# few minutes on two cores. scripts/benchmarks.sh runs it with the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
scripts/setup.sh redis-server
scripts/install_python.sh
"$PYTHON" -m pip install -q "redis>=5"
"$PYTHON" bench/server/bench_server.py --out build/bench "$@"
"$PYTHON" bench/report.py --results build/bench --out BENCHMARKS.md --only-server
