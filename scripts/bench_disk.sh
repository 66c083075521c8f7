#!/usr/bin/env bash
# Runs the disk benchmark alone (bench/python/bench_disk.py: what corvane,
# rocksdict, lmdb, diskcache and sqlite3 leave on disk across closes,
# reopens and processes, the open time of a closed 1 GB store, one
# overwriting writer's directory), about ten minutes on two cores. Its
# report goes to build/bench/BENCHMARKS.md: only a run of every part,
# scripts/benchmarks.sh, rewrites BENCHMARKS.md.
exec "$(dirname "$0")/benchmarks.sh" --only disk "$@"
