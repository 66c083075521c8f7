#!/usr/bin/env bash
# Installs what building and testing corvane needs, skipping what is
# already there: Debian packages with apt-get, Python tools with pip.
# Arguments name further Debian packages a script needs (for example
# clang for the sanitizer and fuzzing builds, librocksdb-dev for a build
# against the system's RocksDB). The compression libraries are those the
# bundled RocksDB (scripts/rocksdb.sh) is built with; redis-server is what
# the server tests compare corvane-server with; strace injects the
# system-call faults of the Python suite.
set -euo pipefail

DEB_PACKAGES=(libgtest-dev libssl-dev libasio-dev redis-tools redis-server ccache g++ strace
  libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev libbz2-dev "$@")
missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
pip_missing=()
command -v cmake >/dev/null 2>&1 || pip_missing+=("cmake>=3.20")
command -v ninja >/dev/null 2>&1 || pip_missing+=(ninja)
if ((${#pip_missing[@]})); then
  echo "setup: installing ${pip_missing[*]} with pip"
  "$PYTHON" -m pip install -q "${pip_missing[@]}"
fi
