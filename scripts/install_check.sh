#!/usr/bin/env bash
# Checks the installed CMake package from a project outside the tree, for
# each RocksDB choice: builds corvane alone (no tests, examples or server)
# with CORVANE_ROCKSDB=bundled and =system, installs each into its own
# prefix with `cmake --install`, builds tests/install (find_package(corvane
# CONFIG REQUIRED) and nothing else) against that prefix, and runs the
# program: it writes a store, then verifies every value in a new process.
# The bundled install must not load a shared librocksdb; the system one
# links Debian's.
#
# Arguments pick the choices to check (bundled, system; default both). The
# builds stay in build/install-<choice>, so a second run costs little.
set -euo pipefail
cd "$(dirname "$0")/.."

choices=("$@")
((${#choices[@]})) || choices=(bundled system)
for choice in "${choices[@]}"; do
  case "$choice" in
    bundled) ;;
    system) scripts/setup.sh librocksdb-dev ;;
    *) echo "install_check: unknown choice '$choice' (bundled, system)" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for choice in "${choices[@]}"; do
  echo "== install_check: CORVANE_ROCKSDB=$choice"
  build="build/install-$choice"
  prefix="$work/prefix-$choice"
  outside="$work/outside-$choice"
  # RelWithDebInfo, as build/release and build/system: the compiler cache
  # then serves the library's objects when those builds ran first (as in CI).
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_ROCKSDB="$choice" \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_BUILD_SERVER=OFF >/dev/null
  cmake --build "$build" -j 2
  cmake --install "$build" --prefix "$prefix" >/dev/null
  # Only the prefix: the outside project must find everything through the
  # installed package (for system, Debian's RocksDB on the default path).
  cmake -S tests/install -B "$outside" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$outside" -j 2 >/dev/null
  app="$outside/outside_app"

  ok=1
  linked="$(ldd "$app")"
  if [ "$choice" = bundled ] && grep -q librocksdb <<<"$linked"; then
    echo "install_check: the bundled install loads a shared librocksdb:" >&2
    echo "$linked" >&2
    ok=0
  fi
  if [ "$choice" = system ] && ! grep -q librocksdb <<<"$linked"; then
    echo "install_check: the system install does not load the system's librocksdb" >&2
    ok=0
  fi
  "$app" write "$work/store-$choice" 1 && "$app" verify "$work/store-$choice" 1 || ok=0
  if ((ok)); then
    echo "install_check: $choice: ok"
    passed=$((passed + 1))
  else
    echo "install_check: $choice: FAILED"
    failed=$((failed + 1))
  fi
done
echo "install_check: $passed passed, $failed failed"
((failed == 0))
