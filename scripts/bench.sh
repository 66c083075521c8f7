#!/usr/bin/env bash
# Builds (Release) and runs a native benchmark: a part of
# scripts/benchmarks.sh, which makes the report. By default corvane_bench,
# corvane against plain RocksDB with the same table options, which writes
# native.json, native.csv and native.txt into $BENCH_OUT (default
# build/bench/run); BENCH_PROGRAM=chunk_cutter_bench runs the chunk
# cutter's benchmark instead, its output into chunk_cutter_bench.txt.
# Extra arguments go to the program, e.g. for corvane_bench --quick (small
# counts), --filter TEXT, --rounds N, --sizes 10000,100000, --breakdown.
#
# A full corvane_bench run takes about five minutes on two idle cores; the
# maintenance rows load stores of 10^4, 10^5 and 10^6 objects (about
# 150 MB of scratch data for the largest, under $TMPDIR or /tmp, removed
# at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/bench-release}"
OUT="${BENCH_OUT:-build/bench/run}"
PROGRAM="${BENCH_PROGRAM:-corvane_bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target "$PROGRAM"
mkdir -p "$OUT"
if [ "$PROGRAM" = corvane_bench ]; then
  "$BUILD_DIR/bench/corvane_bench" --out "$OUT" "$@" | tee "$OUT/native.txt"
else
  "$BUILD_DIR/bench/$PROGRAM" "$@" | tee "$OUT/$PROGRAM.txt"
fi
