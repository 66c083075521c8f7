#!/usr/bin/env bash
# Builds (Release) and runs the native benchmark, corvane against plain
# RocksDB with the same table options: a part of scripts/benchmarks.sh,
# which makes the report. Writes native.json, native.csv and native.txt
# into $BENCH_OUT (default build/bench/run). Extra arguments go to
# corvane_bench, e.g. --quick (small counts), --filter TEXT, --rounds N,
# --sizes 10000,100000, --breakdown.
#
# A full run takes about ten minutes on two idle cores; the maintenance
# rows load stores of 10^4, 10^5 and 10^6 objects (about 150 MB of scratch
# data for the largest, under $TMPDIR or /tmp, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/bench-release}"
OUT="${BENCH_OUT:-build/bench/run}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target corvane_bench
mkdir -p "$OUT"
"$BUILD_DIR/bench/corvane_bench" --out "$OUT" "$@" | tee "$OUT/native.txt"
