#!/usr/bin/env bash
# Runs the server benchmark alone (bench/server/bench_server.py:
# corvane-server against redis-server with redis-benchmark, and a corpus
# of real files through redis-py), a few minutes on two cores. Its report
# goes to build/bench/BENCHMARKS.md: only a run of every part,
# scripts/benchmarks.sh, rewrites BENCHMARKS.md.
exec "$(dirname "$0")/benchmarks.sh" --only server "$@"
