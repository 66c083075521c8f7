#!/usr/bin/env bash
# Builds (Release) and runs the native benchmarks, corvane against plain
# RocksDB with the same table options. Prints the table and writes
# build/bench/native.csv, native.json and native.txt. Extra arguments go to
# corvane_bench, e.g. --quick (a smoke run of seconds), --filter TEXT,
# --rounds N, --sizes 10000,100000, --breakdown.
#
# A full run takes a few minutes on two cores; the maintenance rows load
# stores of 10^4, 10^5 and 10^6 objects (about 150 MB of scratch data for
# the largest, under $TMPDIR or /tmp, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/bench-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target corvane_bench
mkdir -p build/bench
"$BUILD_DIR/bench/corvane_bench" --out build/bench "$@" | tee build/bench/native.txt
