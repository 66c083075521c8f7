"""Where a get from Python spends its time: in the extension or in the interpreter.

    python3 bench/python/profile_python_get.py --json build/bench/profile-python_get.json

Gets 100 B values as the native "get 100 B" row's warm pass does (50,000
keys loaded in batches of 1,000, the store reopened, one pass to fill the
read cache),
then records perf samples of this process over further passes of the same
gets only. A sample whose stack has a frame of corvane's extension module
counts as the extension's (the binding and the store's own code, and what
they call); every other sample is the interpreter's: the loop, the call
and the result dropped, which any binding of a get pays. The interpreter's
share of the get's measured time bounds how close a Python get can come
to the native one.

Needs `perf` (Debian package linux-perf) and corvane installed.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import corvane

PASSES = 5


def store_as_native_get_row(path: str, rng: random.Random):
    """The store of the native "get 100 B" row (bench/corvane_bench.cc),
    reopened, and the 100,000 keys of its warm pass, drawn uniformly."""
    stored, reads = 50000, 100000
    keys = [f"k{i:015d}".encode() for i in range(stored)]
    with corvane.open(path) as store:
        for i in range(0, stored, 1000):
            store.put_many([(k, rng.randbytes(100)) for k in keys[i:i + 1000]])
    return corvane.open(path), [keys[rng.randrange(stored)] for _ in range(reads)]


def record_passes(store, order: list[bytes], data: str) -> float:
    """Runs PASSES passes of gets under `perf record` of this process;
    returns the gets/s of the whole recorded span."""
    get = store.get
    perf = subprocess.Popen(
        ["perf", "record", "-q", "--call-graph", "dwarf,8192", "-F", "2000",
         "-p", str(os.getpid()), "-o", data],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # perf attaches before the first timed get
    start = time.perf_counter()
    for _ in range(PASSES):
        for key in order:
            get(key)
    elapsed = time.perf_counter() - start
    perf.send_signal(signal.SIGINT)
    perf.wait()
    return PASSES * len(order) / elapsed


def classify(data: str) -> dict[str, int]:
    """Samples of the recording with and without a frame of the extension."""
    out = subprocess.run(["perf", "script", "-i", data], check=True,
                         capture_output=True, text=True).stdout
    counts = {"extension": 0, "interpreter": 0}
    in_extension = False
    seen = False
    for line in out.splitlines() + [""]:
        if not line.strip():
            if seen:
                counts["extension" if in_extension else "interpreter"] += 1
            in_extension = seen = False
        elif line.startswith((" ", "\t")):
            seen = True
            in_extension = in_extension or "/_corvane" in line
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="also write the counts to this file")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="corvane-profile-")
    try:
        store, order = store_as_native_get_row(os.path.join(workdir, "store"),
                                               random.Random(3))
        for key in order:  # fills the read cache, as the timed passes find it
            store.get(key)
        data = os.path.join(workdir, "perf.data")
        rate = record_passes(store, order, data)
        store.close()
        counts = classify(data)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    total = sum(counts.values()) or 1
    result = {"profile": "python_get", "gets_per_s": rate, "samples": counts}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    print(f"python get 100 B: {rate:,.0f}/s; samples: "
          + ", ".join(f"{k} {v:,} ({100 * v / total:.1f}%)" for k, v in counts.items()))


if __name__ == "__main__":
    sys.exit(main())
