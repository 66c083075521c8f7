#!/usr/bin/env bash
# Builds the release RocksDB that corvane links statically, once per machine,
# and prints the directory it is installed in (headers, lib/librocksdb.a and
# the CMake package under lib/cmake/rocksdb) as the last line of stdout.
# Progress goes to stderr.
#
# The source is Debian's orig tarball, fetched with `apt-get source` from a
# deb-src entry this script adds (/etc/apt/sources.list.d/corvane-src.sources)
# and checked against the digest below. The build is installed under
#   ${CORVANE_DEPS_DIR:-$HOME/.cache/corvane}/rocksdb-<version>-<key>
# where <key> digests the version, the flags and the compiler, so a change of
# any of them builds anew beside the old one. An flock on that directory's
# lock file makes concurrent callers (several checkouts, a pip build) wait for
# the one build instead of racing it. A fresh machine builds for about 20
# minutes on 2 cores; later calls return at once.
#
# Flags, and why:
#   Release (-O3 -DNDEBUG)    no assertions: an I/O error such as a full disk
#                             is returned as a Status, never an abort.
#   position-independent      the archive is linked into the Python extension,
#                             a shared object.
#   USE_RTTI=ON               corvane and pybind11 are built with RTTI;
#                             corvane's classes derived from RocksDB's need
#                             RocksDB's typeinfo symbols.
#   -march=x86-64-v2 -mpclmul the CPU baseline (SSE4.2 and carry-less
#                             multiply, every x86-64 CPU since 2010): RocksDB
#                             9.x chooses its hardware CRC32C at compile time
#                             only, so it has to be in the baseline; without it
#                             every block checksum takes the table-driven path.
#   no liburing, gflags, jemalloc, tools or tests: nothing corvane calls, and
#                             fewer shared libraries for a wheel to carry.
#
# ROCKSDB_JOBS (default 2) sets the build's parallelism; ROCKSDB_CC and
# ROCKSDB_CXX the compilers (default cc and c++, the system's).
set -euo pipefail

VERSION="${ROCKSDB_VERSION:-9.10.0}"
case "$VERSION" in
  9.10.0)
    DEBIAN_VERSION=9.10.0-1
    SUITE=trixie
    SHA256=fdccab16133c9d927a183c2648bcea8d956fb41eb1df2aacaa73eb0b95e43724
    ;;
  *)
    echo "rocksdb.sh: no source known for RocksDB $VERSION (known: 9.10.0)" >&2
    exit 2
    ;;
esac

DEPS_DIR="${CORVANE_DEPS_DIR:-$HOME/.cache/corvane}"
JOBS="${ROCKSDB_JOBS:-2}"
ARCH_FLAGS=""
if [ "$(uname -m)" = x86_64 ]; then
  ARCH_FLAGS="-march=x86-64-v2 -mpclmul"
fi
CMAKE_FLAGS=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  "-DCMAKE_CXX_FLAGS=$ARCH_FLAGS"
  "-DCMAKE_C_FLAGS=$ARCH_FLAGS"
  -DPORTABLE=1
  -DUSE_RTTI=ON
  -DFAIL_ON_WARNINGS=OFF
  -DROCKSDB_BUILD_SHARED=OFF
  -DWITH_GFLAGS=OFF -DWITH_LIBURING=OFF -DWITH_JEMALLOC=OFF
  -DWITH_TESTS=OFF -DWITH_ALL_TESTS=OFF -DWITH_BENCHMARK_TOOLS=OFF
  -DWITH_TOOLS=OFF -DWITH_CORE_TOOLS=OFF -DWITH_TRACE_TOOLS=OFF
  -DWITH_SNAPPY=ON -DWITH_LZ4=ON -DWITH_ZSTD=ON -DWITH_ZLIB=ON -DWITH_BZ2=ON
)
# The system's default compilers, whatever CC and CXX the caller has (a
# clang sanitizer build, or pip, which sets them from Python's build): one
# build serves every caller, and the C++ ABI of the result is libstdc++'s.
ROCKSDB_CC="${ROCKSDB_CC:-cc}"
ROCKSDB_CXX="${ROCKSDB_CXX:-c++}"
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
CXX_ID="$("$ROCKSDB_CXX" --version 2>/dev/null | head -n 1)"
KEY="$(printf '%s\n' "$VERSION" "$SHA256" "$CXX_ID" "${CMAKE_FLAGS[@]}" |
  sha256sum | cut -c1-12)"
PREFIX="$DEPS_DIR/rocksdb-$VERSION-$KEY"

say() { echo "rocksdb: $*" >&2; }

if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$DEPS_DIR"
exec 9>"$PREFIX.lock"
if ! flock -n 9; then
  say "another build of $PREFIX is running; waiting for it"
  flock 9
fi
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian's source packages: the deb-src entry is written once, and the
# package lists are refreshed when apt does not know the wanted version.
fetch_source() {
  local tarball="$DEPS_DIR/src/rocksdb_$VERSION.orig.tar.gz"
  if [ -f "$tarball" ] && echo "$SHA256  $tarball" | sha256sum -c --status; then
    echo "$tarball"
    return
  fi
  local sources=/etc/apt/sources.list.d/corvane-src.sources
  if [ ! -f "$sources" ]; then
    say "adding Debian's source packages to apt ($sources)"
    as_root tee "$sources" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  if ! apt-cache showsrc rocksdb 2>/dev/null | grep -qx "Version: $DEBIAN_VERSION"; then
    say "refreshing apt's package lists"
    as_root apt-get update -qq >&2
  fi
  mkdir -p "$DEPS_DIR/src"
  say "downloading rocksdb $DEBIAN_VERSION source ($SUITE)"
  # Only the orig tarball is needed; the .dsc and the Debian patches may be
  # gone from the mirror, so their failure is not fatal. apt checks the
  # tarball against the signed index, and the digest below pins it.
  (cd "$DEPS_DIR/src" &&
    apt-get source --download-only -qq "rocksdb=$DEBIAN_VERSION" >apt-source.log 2>&1) || true
  if [ ! -f "$tarball" ]; then
    say "apt-get source did not deliver $(basename "$tarball"):"
    cat "$DEPS_DIR/src/apt-source.log" >&2
    exit 1
  fi
  if ! echo "$SHA256  $tarball" | sha256sum -c --status; then
    say "$(basename "$tarball") does not have the expected SHA-256 $SHA256"
    exit 1
  fi
  echo "$tarball"
}

# Keeps the build's output in the log file $1 and reports ninja's progress
# at every tenth of the build.
progress() {
  local shown=0 line step
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      step=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      if ((step > shown)); then
        shown=$step
        say "compiled ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} files ($((step * 10))%)"
      fi
    fi
  done
}

start=$SECONDS
tarball="$(fetch_source)"
work="$PREFIX.build"
rm -rf "$work" "$PREFIX"
mkdir -p "$work"
say "unpacking $(basename "$tarball")"
tar -xzf "$tarball" -C "$work"
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
say "configuring RocksDB $VERSION (release, static) in $work"
cmake -S "$src" -B "$work/build" "${generator[@]}" "${launcher[@]}" \
  "-DCMAKE_C_COMPILER=$ROCKSDB_CC" "-DCMAKE_CXX_COMPILER=$ROCKSDB_CXX" \
  "-DCMAKE_INSTALL_PREFIX=$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
  "${CMAKE_FLAGS[@]}" >"$work/configure.log" 2>&1 ||
  { say "configure failed; the end of $work/configure.log:"; tail -n 40 "$work/configure.log" >&2; exit 1; }
say "building librocksdb.a with $JOBS jobs (about 10 minutes on 2 idle cores)"
if ! cmake --build "$work/build" --target rocksdb -j "$JOBS" 2>&1 | progress "$work/build.log"; then
  say "build failed; the end of $work/build.log:"
  tail -n 40 "$work/build.log" >&2
  exit 1
fi
cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { say "install failed; see $work/install.log"; exit 1; }
touch "$PREFIX/.complete"
rm -rf "$work"
say "installed in $PREFIX after $((SECONDS - start))s"
echo "$PREFIX"
