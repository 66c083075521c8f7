"""Peak memory of one large put from Python.

Each measurement runs in a fresh subprocess: it makes a value of random
bytes, opens a store in a temporary directory, puts the value under one key
and reports the process's resident-set high-water mark (ru_maxrss) after
each step, so that the peak the put adds can be set against the value's
size. Then it flushes and closes the store and reports the peak again.
When rocksdict is installed, the same put into a plain RocksDB database
through it (raw mode) is measured beside, as the floor RocksDB itself sets.
--large-value-threshold sets the store's large_value_threshold_bytes (0:
the value goes through the log and the memtable, as values below the
threshold do); without it the put is measured with the store's default and
again with 0, for comparison.

    python bench/python/put_peak_memory.py --size 1GiB [--json out.json]
        [--large-value-threshold BYTES]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sys, tempfile, time

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

size = int(sys.argv[1])
report = {"size": size, "baseline": peak()}
value = os.urandom(size)
report["value_made"] = peak()
with tempfile.TemporaryDirectory(dir=sys.argv[2]) as directory:
    if sys.argv[3] == "corvane":
        import corvane
        options = {}
        if sys.argv[4] != "default":
            options["large_value_threshold_bytes"] = int(sys.argv[4])
        store = corvane.open(os.path.join(directory, "db"), **options)
    else:
        import rocksdict
        store = rocksdict.Rdict(os.path.join(directory, "db"),
                                options=rocksdict.Options(raw_mode=True))
    report["opened"] = peak()
    started = time.perf_counter()
    store.put(b"large", value)
    report["put_seconds"] = time.perf_counter() - started
    report["put"] = peak()
    store.flush()
    store.close()
    report["flushed_and_closed"] = peak()
print(json.dumps(report))
"""


def parse_size(text: str) -> int:
    units = {"": 1, "kib": 1024, "mib": 1024**2, "gib": 1024**3}
    digits = text.rstrip("KMGiBkmgib")
    return int(digits) * units[text[len(digits):].lower()]


def measure(size: int, directory: str, store: str, threshold: str = "default") -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(size), directory, store, threshold],
                         check=True, capture_output=True, text=True, timeout=1800)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1GiB", help="value size, e.g. 256MiB or 1GiB")
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the store goes")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--large-value-threshold", default="default",
                        help="the store's large_value_threshold_bytes (default: its default)")
    args = parser.parse_args()
    report = measure(parse_size(args.size), args.dir, "corvane", args.large_value_threshold)
    report["large_value_threshold"] = args.large_value_threshold
    if args.large_value_threshold == "default":
        # The same put the way values below the threshold go, for comparison.
        report["through_memtable"] = measure(report["size"], args.dir, "corvane", "0")
    try:
        import rocksdict  # noqa: F401
        report["rocksdict"] = measure(report["size"], args.dir, "rocksdict")
    except ImportError:
        pass
    for name, figures in (("corvane", report), ("memtable", report.get("through_memtable")),
                          ("rocksdict", report.get("rocksdict"))):
        if figures is None:
            continue
        size = figures["size"]
        for step in ("baseline", "value_made", "opened", "put", "flushed_and_closed"):
            print(f"{name:10} {step:20} peak RSS {figures[step] / 2**20:9,.0f} MiB  "
                  f"{figures[step] / size:5.2f}x the value")
        print(f"{name:10} put took {figures['put_seconds']:.2f} s; the put itself added "
              f"{(figures['put'] - figures['opened']) / size:.2f}x the value")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
