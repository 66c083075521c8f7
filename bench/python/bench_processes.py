"""Readers in other processes beside a live writer: corvane against rocksdict.

Two figures:

- catch-up latency: a writer process commits one 100 B put, says so over a
  pipe, and a follower in this process catches up and reads the key; the
  time of catch_up() (and of catch_up() plus the get) per write. rocksdict's
  peer is its secondary instance (try_catch_up_with_primary).
- read throughput: a store of --keys keys (100 B values, a third of them
  shared) is read by 2 reader processes with random gets for --seconds while
  1 writer process keeps putting new keys; gets per second of each reader,
  for corvane read-only, corvane follower (catching up every 100 ms) and
  rocksdict read-only (raw mode), and the same readers with no writer.

    python bench/python/bench_processes.py [--keys 20000] [--seconds 5] [--writes 300]
        [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import corvane

# Writers, run as separate processes: argv[1] the store, argv[2] "corvane"
# or "rocksdict", argv[3] "driven" (one put per line of input, answering
# "ok") or "continuous" (unique puts until input closes).
WRITER = """
import sys, os, select
kind, path, how = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == "corvane":
    import corvane
    store = corvane.open(path)
    put = store.put
    close = store.close
else:
    from rocksdict import Rdict, Options
    store = Rdict(path, Options(raw_mode=True))
    def put(key, value):
        store[key] = value
    close = store.close
print("ready", flush=True)
if how == "driven":
    for line in sys.stdin:
        put(line.strip().encode(), os.urandom(100))
        print("ok", flush=True)
else:
    i = 0
    while True:
        for _ in range(100):
            put(b"new-%d" % i, os.urandom(100))
            i += 1
        if select.select([sys.stdin], [], [], 0)[0]:
            break
    print(i, flush=True)
close()
"""

# A reader process: random gets of argv[4] keys for argv[5] seconds, then
# prints the number of gets. argv[3]: "read", "follow" or "rocksdict".
READER = """
import random, sys, time
kind, path, mode, keys, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
if mode == "rocksdict":
    from rocksdict import Rdict, Options, AccessType
    store = Rdict(path, Options(raw_mode=True), access_type=AccessType.read_only())
    get = store.get
else:
    import corvane
    store = corvane.open(path, mode=mode, follower_catch_up_interval_ms=100)
    get = lambda key: store.get(key, None)
names = [b"key-%d" % i for i in range(keys)]
random.seed(1)
done = 0
end = time.perf_counter() + seconds
while time.perf_counter() < end:
    for key in random.sample(names, 200):
        if get(key) is None:
            raise SystemExit("missing " + key.decode())
    done += 200
store.close()
print(done, flush=True)
"""


def spawn(script: str, *args: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def expect(process: subprocess.Popen[str], text: str) -> None:
    assert process.stdout is not None
    line = process.stdout.readline().strip()
    if line != text:
        raise SystemExit(f"writer said {line!r}, expected {text!r}")


def fill(kind: str, path: str, keys: int) -> None:
    values = [os.urandom(100) for _ in range(keys * 2 // 3)]
    items = {b"key-%d" % i: values[i % len(values)] for i in range(keys)}
    if kind == "corvane":
        with corvane.open(path) as store:
            for start in range(0, keys, 1000):
                store.put_many({k: items[k] for k in list(items)[start:start + 1000]})
    else:
        from rocksdict import Options, Rdict
        store = Rdict(path, Options(raw_mode=True))
        for key, value in items.items():
            store[key] = value
        store.close()


def catch_up_latency(directory: str, kind: str, writes: int) -> dict[str, float]:
    path = os.path.join(directory, f"catch-up-{kind}")
    fill(kind, path, 1000)
    writer = spawn(WRITER, kind, path, "driven")
    expect(writer, "ready")
    assert writer.stdin is not None
    if kind == "corvane":
        follower = corvane.open(path, mode="follow")
        catch_up, get = follower.catch_up, (lambda key: follower.get(key, None))
    else:
        from rocksdict import AccessType, Options, Rdict
        follower = Rdict(path, Options(raw_mode=True),
                         access_type=AccessType.secondary(os.path.join(directory, "secondary")))
        catch_up, get = follower.try_catch_up_with_primary, follower.get
    catch_ups, visible = [], []
    for i in range(writes):
        writer.stdin.write(f"w{i}\n")
        writer.stdin.flush()
        expect(writer, "ok")
        started = time.perf_counter()
        catch_up()
        caught = time.perf_counter()
        if get(b"w%d" % i) is None:
            raise SystemExit(f"{kind}: w{i} not seen after one catch-up")
        catch_ups.append(caught - started)
        visible.append(time.perf_counter() - started)
    idle = []
    for _ in range(writes):
        started = time.perf_counter()
        catch_up()
        idle.append(time.perf_counter() - started)
    writer.stdin.close()
    writer.wait(timeout=60)
    follower.close()
    us = 1e6
    return {"catch_up_median_us": statistics.median(catch_ups) * us,
            "catch_up_p99_us": sorted(catch_ups)[int(len(catch_ups) * 0.99) - 1] * us,
            "catch_up_and_get_median_us": statistics.median(visible) * us,
            "idle_catch_up_median_us": statistics.median(idle) * us}


def read_throughput(directory: str, mode: str, with_writer: bool, keys: int,
                    seconds: float) -> dict[str, float]:
    kind = "rocksdict" if mode == "rocksdict" else "corvane"
    path = os.path.join(directory, f"reads-{mode}-{int(with_writer)}")
    fill(kind, path, keys)
    writer = None
    if with_writer:
        writer = spawn(WRITER, kind, path, "continuous")
        expect(writer, "ready")
    readers = [spawn(READER, kind, path, mode, str(keys), str(seconds)) for _ in range(2)]
    counts = []
    for reader in readers:
        out, _ = reader.communicate(timeout=seconds + 120)
        if reader.returncode != 0:
            raise SystemExit(f"{mode}: a reader failed")
        counts.append(int(out))
    writes = 0
    if writer is not None:
        out, _ = writer.communicate(input="stop\n", timeout=120)
        writes = int(out.split()[-1])
    return {"gets_per_s_each": [c / seconds for c in counts],
            "gets_per_s_total": sum(counts) / seconds,
            "writer_puts_per_s": writes / seconds}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--writes", type=int, default=300)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    random.seed(1)
    report: dict = {"date": time.strftime("%Y-%m-%d"), "keys": args.keys,
                    "seconds": args.seconds, "writes": args.writes,
                    "catch_up": {}, "reads": {}}
    with tempfile.TemporaryDirectory() as directory:
        for kind in ("corvane", "rocksdict"):
            report["catch_up"][kind] = catch_up_latency(directory, kind, args.writes)
            print(kind, "catch-up", report["catch_up"][kind], flush=True)
        for mode in ("read", "follow", "rocksdict"):
            report["reads"][mode] = {
                "with_writer": read_throughput(directory, mode, True, args.keys, args.seconds),
                "alone": read_throughput(directory, mode, False, args.keys, args.seconds)}
            print(mode, "reads", report["reads"][mode], flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)

if __name__ == "__main__":
    main()
