#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs
# each for a bounded time on a copy of its seed corpus (fuzz/corpus/<target>),
# so the repository is left as it is. A failed invariant, a crash, a leak,
# a hang or a sanitizer report fails the run; libFuzzer saves the input
# that caused it under build/fuzz/runs/<target>/findings/, and
# `build/fuzz/fuzz/<target> FILE` replays it.
#
# Arguments name the targets to run (default: all of them).
# FUZZ_SECONDS: run time of each target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clang_env.sh

BUILD_DIR=build/fuzz
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(normalize_fuzzer object_meta_fuzzer store_ops_fuzzer request_parser_fuzzer)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_BUILD_FUZZERS=ON -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j 2 --target "${TARGETS[@]}"

status=0
for target in "${TARGETS[@]}"; do
  run="$BUILD_DIR/runs/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/findings" "$run/tmp"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  echo "== fuzz: $target for ${FUZZ_SECONDS}s from $(ls "$run/corpus" | wc -l) seeds"
  # -timeout: an input running this long is a hang. The store target keeps
  # its scratch stores under $run/tmp.
  if TMPDIR="$PWD/$run/tmp" "$BUILD_DIR/fuzz/$target" \
      -max_total_time="$FUZZ_SECONDS" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$run/findings/" "$run/corpus" >"$run/log" 2>&1; then
    grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' "$run/log" | sed 's/^/   /'
  else
    echo "fuzz: $target failed; the end of $run/log:" >&2
    tail -n 60 "$run/log" >&2
    ls "$run/findings" >&2
    status=1
  fi
done
exit "$status"
