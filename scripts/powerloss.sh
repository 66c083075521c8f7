#!/usr/bin/env bash
# Runs CYCLES (default 1000) power-loss cycles on one store with
# corvane_powerloss (tests/native/powerloss/harness.h): random workloads
# on a file system that drops every write not synced when it loses power,
# at a random file operation inside a store call or between calls, then
# the store opened, checked with content verification and compared with
# what its durability promise keeps. Prints the figures (cycles, writes
# checked, losses found) and the time taken; exits non-zero when a cycle
# found a fault (each is described with its seed and cycle).
#
# POWERLOSS_SEED replays a run (default: a new seed, printed).
# The store lives under $TMPDIR (default /tmp) and is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
CYCLES="${1:-1000}"
SEED="${POWERLOSS_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
case "$CYCLES" in
  '' | *[!0-9]*) echo "usage: scripts/powerloss.sh [CYCLES]" >&2; exit 2 ;;
esac
scripts/build.sh >/dev/null
start=$SECONDS
status=0
build/release/tests/native/powerloss/corvane_powerloss "$CYCLES" "$SEED" || status=$?
echo "power loss: $CYCLES cycles took $((SECONDS - start))s (replay: POWERLOSS_SEED=$SEED scripts/powerloss.sh $CYCLES)"
exit "$status"
