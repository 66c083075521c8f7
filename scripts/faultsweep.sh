#!/usr/bin/env bash
# System-call faults (strace injection) at each Nth call of corvane's write
# paths: put loops, put_many, close, compact, large puts and `corvane
# ingest`. Without --full a few N per workload and fault (the CI size);
# with it every N. Uses the corvane package installed into $PYTHON
# (default python3); see scripts/faultsweep/sweep.py --help for the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
exec "$PYTHON" scripts/faultsweep/sweep.py "$@"
