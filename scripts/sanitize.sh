#!/usr/bin/env bash
# Builds the native suite with clang under sanitizers and runs it; any
# sanitizer report fails the run.
#
#   build/asan  AddressSanitizer (with LeakSanitizer) and
#               UndefinedBehaviorSanitizer: the whole suite under ctest.
#   build/tsan  ThreadSanitizer: the tests that run threads against one
#               store (the stress tests above all), TSAN_REPEAT times
#               (default 3), with tests/native/tsan.supp.
#
# RocksDB is not built with sanitizers: the sanitizers check corvane's
# code and the calls it makes. Both builds link the bundled release build;
# tests/native/tsan.supp says why RocksDB's frames are suppressed under
# TSan. Arguments pick the builds to run (asan, tsan; default both). Later
# runs rebuild only what is stale.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/clang_env.sh

# The multi-thread tests that run under ThreadSanitizer.
TSAN_FILTER="${TSAN_FILTER:-*Stress*:*BatchLockOrderTest*:CheckTest.WalkIsExactWhileWritersRun:EncodingTest.ThreadsDrawIdsFromTheirOwnGenerators:BatchTest.RetriedBatch*:RemoveDanglingKeysTest.NeverLosesAPutRacingTheRemoval:KeyCursorTest.CursorsDestroyedOnOtherThreads*:ReadCacheTest.Concurrent*}"
TSAN_REPEAT="${TSAN_REPEAT:-3}"

build() {  # build DIR SANITIZERS [CMAKE-ARGS...]
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANE_SANITIZE="$2" -DCORVANE_BUILD_EXAMPLES=OFF "${@:3}" >/dev/null
  fi
  cmake --build "$1" -j 2
}

run_asan() {
  echo "== sanitize: address,undefined (build/asan), whole native suite"
  build build/asan address,undefined
  # detect_leaks: LeakSanitizer stays on (no suppressions needed).
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd build/asan && ctest --output-on-failure -j 2 --timeout 900)
}

run_tsan() {
  echo "== sanitize: thread (build/tsan), $TSAN_FILTER x $TSAN_REPEAT"
  build build/tsan thread
  export TSAN_OPTIONS="suppressions=$PWD/tests/native/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
  build/tsan/tests/native/corvane_tests --gtest_filter="$TSAN_FILTER" \
    --gtest_repeat="$TSAN_REPEAT" --gtest_brief=1
}

builds=("$@")
((${#builds[@]})) || builds=(asan tsan)
for which in "${builds[@]}"; do
  case "$which" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "sanitize: unknown build '$which' (asan, tsan)" >&2; exit 2 ;;
  esac
done
