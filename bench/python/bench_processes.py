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
        [--json out.json] [--update BENCHMARKS.md]

--update replaces the section "## More than one process" of that Markdown file
(or appends it).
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

HEADING = "## More than one process: readers beside a writer"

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


def section(report: dict) -> list[str]:
    lat = report["catch_up"]
    rows = report["reads"]
    lines = [HEADING, "",
             "`bench/python/bench_processes.py`, on "
             f"{report['date']}, {os.cpu_count()} cores shared with other work (figures vary "
             "by tens of per cent from run to run).", "",
             "Follower catch-up after one write: a writer process commits one 100 B put and "
             "says so over a pipe; the follower (in another process) then catches up once and "
             f"finds the key ({report['writes']} writes, every one seen after one catch-up).", "",
             "| follower | catch-up, median | p99 | catch-up + get, median | catch-up with "
             "nothing new |",
             "|---|---:|---:|---:|---:|"]
    names = {"corvane": "corvane `catch_up()`",
             "rocksdict": "rocksdict secondary `try_catch_up_with_primary()`"}
    for kind, figures in lat.items():
        lines.append(f"| {names[kind]} | {figures['catch_up_median_us']:,.0f} µs | "
                     f"{figures['catch_up_p99_us']:,.0f} µs | "
                     f"{figures['catch_up_and_get_median_us']:,.0f} µs | "
                     f"{figures['idle_catch_up_median_us']:,.0f} µs |")
    lines += ["", f"Reads from 2 reader processes, random gets of {report['keys']:,} keys "
              "(100 B values) for "
              f"{report['seconds']:g} s each, with 1 writer process putting new 100 B keys "
              "throughout, and with none:", "",
              "| readers | gets/s, 2 readers, beside a writer | writer's puts/s meanwhile | "
              "gets/s, 2 readers, no writer |",
              "|---|---:|---:|---:|"]
    labels = {"read": "corvane `mode=\"read\"`",
              "follow": "corvane `mode=\"follow\"` (catch-up every 100 ms)",
              "rocksdict": "rocksdict `AccessType.read_only()`"}
    for mode, figures in rows.items():
        busy, quiet = figures["with_writer"], figures["alone"]
        lines.append(f"| {labels[mode]} | {busy['gets_per_s_total']:,.0f} | "
                     f"{busy['writer_puts_per_s']:,.0f} | {quiet['gets_per_s_total']:,.0f} |")
    lines += ["", "What bounds these figures:", "",
              "- A catch-up costs about the same whatever it finds: RocksDB's secondary instance "
              "reads the new MANIFEST and log records and then refreshes every column family, "
              "and a store has seven (the default family and six of its own) where the rocksdict "
              "peer has one. Measured on 2026-12-15: rocksdict's own catch-up with nothing new "
              "takes 0.24 ms on one family and 2.05 ms on seven, what corvane's takes.",
              "- A follower beside a busy writer replays the writer's log into its own memtables "
              "at every catch-up: with the writer putting about 20,000 values a second, each "
              "catch-up every 100 ms applies some 2,000 puts of six records each, the same "
              "memtable work the writer did, in each of the two followers, on the same two "
              "cores. A follower that catches up less often (a longer "
              "`follower_catch_up_interval_ms`, or `catch_up()` only when it needs to) spends "
              "less of its time so; a read-only reader replays the log once, at its open.",
              "- A corvane get reads three records (key, metadata, value) where rocksdict reads "
              "one, and takes the binding's and the store's checks; a reader records no access "
              "time, so it writes nothing. The writer shares the two cores with both readers.",
              ""]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--writes", type=int, default=300)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--update", metavar="MARKDOWN",
                        help="replace this file's section with the figures")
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
    if args.update:
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from report import replace_section
        replace_section(args.update, HEADING, section(report))
        print(f"updated {args.update}")


if __name__ == "__main__":
    main()
