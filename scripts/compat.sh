#!/usr/bin/env bash
# Proves that a store written by the bundled RocksDB build opens and reads
# the same in a build against the system's RocksDB (Debian's librocksdb-dev)
# and the reverse: builds tests/compat/store_compat both ways (build/release,
# build/system), then each writes a store, the other verifies it and adds to
# it, and the first verifies both generations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh librocksdb-dev

configure() {  # configure DIR CMAKE-ARGS...
  [ -f "$1/build.ninja" ] ||
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}" >/dev/null
}
configure build/release
configure build/system -DCORVANE_ROCKSDB=system -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build/release -j 2 --target store_compat
cmake --build build/system -j 2 --target store_compat
bundled=build/release/tests/compat/store_compat
system=build/system/tests/compat/store_compat

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
step() {  # step BUILD COMMAND DIR GEN...
  local tool="${!1}"
  if "$tool" "${@:2}"; then
    echo "compat: $1 $2 ${*:3}: ok"
    passed=$((passed + 1))
  else
    echo "compat: $1 $2 ${*:3}: FAILED"
    failed=$((failed + 1))
  fi
}
# Written by the bundled build, read and extended by the system's.
step bundled write "$work/a" 1
step system verify "$work/a" 1
step system write "$work/a" 2
step bundled verify "$work/a" 1 2
# Written by the system's build, read and extended by the bundled.
step system write "$work/b" 1
step bundled verify "$work/b" 1
step bundled write "$work/b" 2
step system verify "$work/b" 1 2
echo "compat: $passed passed, $failed failed"
((failed == 0))
