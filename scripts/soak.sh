#!/usr/bin/env bash
# A mixed load on corvane for SECONDS (default 3600): writers, read-only and
# follower readers opening again and again, `corvane serve` with redis-py
# clients, sweep and compaction. Samples each process's memory and open
# descriptors and each store's disk into build/soak.csv (or $SOAK_CSV) and says
# whether they level off. Uses the corvane package installed into $PYTHON
# (default python3) and redis-py.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
mkdir -p build
exec "$PYTHON" scripts/soak/soak.py --seconds "${1:-3600}" --csv "${SOAK_CSV:-build/soak.csv}"
