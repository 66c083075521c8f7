#!/usr/bin/env python3
"""Where the time of one benchmark row goes, corvane beside its peer.

Runs one row of the native benchmark under `perf record` with call
stacks, then sorts the samples that fall inside each side's per-operation
function into named parts (the first part whose pattern matches the stack,
written root first and joined by ';', wins). Absolute sample counts are
printed next to the shares, so a part of corvane can be set against the
peer's whole operation.

    python3 bench/profile.py put      # unique put 100 B vs TransactionDB
    python3 bench/profile.py put_floor  # unique put 100 B vs the format floor
    python3 bench/profile.py put_files  # files of /usr/share/doc vs the floor
    python3 bench/profile.py put_many # PutMany 100 B, batches of 100
    python3 bench/profile.py get      # get 100 B vs DB::Get, its three passes

Both sides run the same operations in alternating rounds, so their sample
counts compare as times.

Needs `perf` (Debian package linux-perf) and a built benchmark
(scripts/bench.sh builds it into build/bench-release).
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

# Where a put spends its time, under the store's lock table and write
# batches or under a RocksDB transaction (the TransactionDB peer); the same
# parts serve the single put, the batch and the format floor, so their
# shares compare.
TRANSACTION_PARTS = [
    ("write: WAL", r"WriteToWAL"),
    ("write: memtable inserts", r"MemTable::Add|InsertInto"),
    ("write: lock release", r"UnLock|LockTable::Unlock"),
    ("write: rest", r"PessimisticTransaction::Commit|StoreTransaction::Commit|DBImpl::Write"),
    ("locked reads: lock", r"TryLock|LockTable::Lock"),
    ("reads", r"DBImpl::Get"),
    ("reads: own staged writes", r"GetForUpdate|StoreTransaction::Get"),
    ("staged writes", r"WriteCommittedTxn::(Put|Delete)|StoreTransaction::(Put|Delete)|"
                      r"WriteBatch::(Put|Delete)"),
    ("begin and end transaction",
     r"BeginTransaction|~WriteCommittedTxn|~PessimisticTransaction|~StoreTransaction|"
     r"StoreTransaction::StoreTransaction|optional"),
    ("SHA-256", r"HashValue|Sha256"),
    ("records: id, metadata, LRU key", r"RandomObjectId|Serialize|MakeLRUKey|EncodeRefcount"),
    ("metrics and span", r"Operation::"),
]

# For each profile: the benchmark row, the per-operation function of each
# side, and the parts, most specific first.
PROFILES: dict[str, dict] = {
    "put": {
        "row": "unique put 100 B vs TransactionDB",
        "sides": {"corvane": r"corvane::StoreImpl::Put\b",
                  "peer": r"\bTxnPut\b"},
        "parts": TRANSACTION_PARTS,
    },
    "put_floor": {
        "row": "unique put 100 B vs format floor",
        "sides": {"corvane": r"corvane::StoreImpl::Put\b",
                  "peer": r"FormatFloor::Put\b"},
        "parts": TRANSACTION_PARTS,
    },
    "put_files": {
        "row": "put files vs format floor",
        "sides": {"corvane": r"corvane::StoreImpl::Put\b",
                  "peer": r"FormatFloor::Put\b"},
        "parts": TRANSACTION_PARTS,
    },
    "put_many": {
        "row": "PutMany 100 B, batches of 100",
        "sides": {"corvane": r"corvane::StoreImpl::PutMany\b",
                  "peer": r"PutManyRow.*lambda\(int\)#2"},
        "parts": TRANSACTION_PARTS,
    },
    "get": {
        "row": "get 100 B vs DB::Get",
        "sides": {"corvane": r"corvane::StoreImpl::Get\b",
                  "peer": r"PlainGetSide::GetOne"},
        "parts": [
            ("access-time metadata read", r"ReadTimedMeta"),
            ("access-time rest", r"RecordAccess"),
            ("user-key and object reads", r"DBImpl::Get"),
        ],
    },
}


def record(bench: str, row: str, data: str) -> None:
    subprocess.run(
        ["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "2000",
         "-o", data, bench, "--filter", row, "--rounds", "3",
         "--out", os.path.dirname(data)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stacks(data: str):
    """Yields each sample's stack as a list of symbols, root first."""
    out = subprocess.run(["perf", "script", "-i", data], check=True,
                         capture_output=True, text=True).stdout
    frames: list[str] = []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if frames:
                yield frames[::-1]
            frames = []
        elif line.startswith((" ", "\t")):
            parts = line.split(None, 1)
            if len(parts) == 2:
                frames.append(parts[1])
    return


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("profile", choices=sorted(PROFILES))
    parser.add_argument("--bench", default="build/bench-release/bench/corvane_bench")
    parser.add_argument("--json", help="also write the counts to this file")
    args = parser.parse_args()
    profile = PROFILES[args.profile]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        record(args.bench, profile["row"], data)
        counts = {side: collections.Counter() for side in profile["sides"]}
        for frames in stacks(data):
            stack = ";".join(frames)
            for side, pattern in profile["sides"].items():
                match = re.search(pattern, stack)
                if match is None:
                    continue
                below = stack[match.start():]
                part = next((name for name, p in profile["parts"]
                             if re.search(p, below)), "rest")
                counts[side][part] += 1
                break
    names = [name for name, _ in profile["parts"]] + ["rest"]
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"profile": args.profile, "row": profile["row"],
                       "sides": {side: {name: c[name] for name in names}
                                 for side, c in counts.items()}},
                      f, indent=1)
    print(f"{profile['row']}: samples inside each side's operation")
    print(f"{'part':30s}" + "".join(f"{side:>18s}" for side in counts))
    for name in names:
        row = f"{name:30s}"
        for side, c in counts.items():
            total = sum(c.values()) or 1
            row += f"{c[name]:>9d} {100 * c[name] / total:6.1f}%"
        print(row)
    print(f"{'total':30s}" + "".join(f"{sum(c.values()):>9d} {100.0:6.1f}%"
                                     for c in counts.values()))


if __name__ == "__main__":
    sys.exit(main())
