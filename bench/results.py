"""The results file of one benchmark run: scripts/benchmarks.sh calls
`start` before the first part and `collect` after the last.

    python3 bench/results.py start --run-dir build/bench/run --mode full
    python3 bench/results.py collect --run-dir build/bench/run --out build/bench/results.json

`start` empties the run directory and writes run.json there: the run's
id, its mode, the machine, the commit, and the load average before any
part ran. Each part then writes its own JSON file into the directory, and
the script appends a line per part to parts.tsv (name, start and end in
seconds since the epoch, exit status) and samples /proc/loadavg into
load.tsv. `collect` joins them into one file, refusing a part's file
older than the run's start: every figure of the report comes from this
run.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import time

# Each part of a run and the file it writes into the run directory.
PART_FILES = {"native": "native.json", "cutter": "chunk_cutter_bench.txt",
              "python": "python.json", "calls": "calls.json",
              "scale": "scale.json",
              "iteration": "iteration.json", "observability": "observability.json",
              "cache": "cache.json",
              "memory": "memory.json", "disk": "disk.json", "server": "server.json",
              "client": "client.json", "shared": "shared.json",
              "processes": "processes.json", "builds": "rocksdb_builds.json"}


def shell(command: str) -> str:
    try:
        return subprocess.run(command, shell=True, capture_output=True, text=True,
                              timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine() -> dict[str, object]:
    cpu = shell("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2")
    mem_kib = shell("awk '/MemTotal/ {print $2}' /proc/meminfo")
    return {"cpu": cpu or platform.processor(), "cores": os.cpu_count(),
            "memory_gib": round(int(mem_kib) / 2**20) if mem_kib.isdigit() else None,
            "kernel": platform.release(), "compiler": shell("gcc --version | head -1"),
            "python": platform.python_version(),
            "openssl": shell("dpkg-query -W -f='${Version}' libssl-dev")}


def bundled_rocksdb() -> str:
    """The version of the bundled RocksDB the benchmark build linked."""
    try:
        with open("build/bench-release/CMakeCache.txt") as f:
            found = re.search(r"^RocksDB_DIR:PATH=.*/rocksdb-([0-9.]+)-", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else ""


def start(run_dir: str, mode: str) -> None:
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    now = time.time()
    commit = shell("git rev-parse --short HEAD")
    dirty = bool(shell("git status --porcelain --untracked-files=no"))
    run = {"id": datetime.datetime.fromtimestamp(now).strftime("%Y-%m-%d %H:%M")
           + (f" {commit}" + ("+changes" if dirty else "") if commit else ""),
           "mode": mode, "started": now, "commit": commit, "dirty": dirty,
           "load_before": os.getloadavg()[0], "machine": machine()}
    with open(os.path.join(run_dir, "run.json"), "w") as f:
        json.dump(run, f, indent=1)


def read_table(path: str) -> list[list[str]]:
    try:
        with open(path) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def cutter_figures(text: str) -> dict[str, float]:
    """The figures of chunk_cutter_bench's one line of output."""
    found = re.search(r"avg (\d+): (\d+) MiB, \d+ chunks, mean chunk (\d+) bytes; GB/s over "
                      r"(\d+) rounds: wall median ([\d.]+) best [\d.]+, CPU time median "
                      r"([\d.]+)", text)
    if found is None:
        raise SystemExit("results: chunk_cutter_bench.txt has no line of figures")
    avg, mib, mean, rounds, wall, cpu = found.groups()
    return {"avg_bytes": int(avg), "mib": int(mib), "mean_chunk_bytes": int(mean),
            "rounds": int(rounds), "wall_gb_s": float(wall), "cpu_gb_s": float(cpu)}


def collect(run_dir: str, out: str) -> None:
    with open(os.path.join(run_dir, "run.json")) as f:
        run = json.load(f)
    run["ended"] = time.time()
    # The RocksDB builds are known once the parts have built them.
    run["machine"]["bundled_rocksdb"] = bundled_rocksdb()
    run["machine"]["debian_rocksdb"] = shell("dpkg-query -W -f='${Version}' librocksdb-dev")
    run["parts"] = [{"name": name, "seconds": float(end) - float(begin), "status": int(status)}
                    for name, begin, end, status in read_table(os.path.join(run_dir, "parts.tsv"))]
    samples = [float(row[1]) for row in read_table(os.path.join(run_dir, "load.tsv"))]
    run["load"] = {"before": run.pop("load_before"), "samples": len(samples),
                   "median": statistics.median(samples) if samples else None,
                   "max": max(samples) if samples else None}
    results = {}
    for part, name in PART_FILES.items():
        path = os.path.join(run_dir, name)
        if not os.path.exists(path):
            continue
        if os.path.getmtime(path) < run["started"]:
            raise SystemExit(f"results: {path} is older than the run; not collected")
        with open(path) as f:
            results[part] = cutter_figures(f.read()) if part == "cutter" else json.load(f)
    with open(out, "w") as f:
        json.dump({"run": run, "results": results}, f, indent=1)
    print(f"results: {len(results)} parts of run {run['id']} in {out}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=("start", "collect"))
    parser.add_argument("--run-dir", default="build/bench/run")
    parser.add_argument("--mode", choices=("full", "quick"), default="full")
    parser.add_argument("--out", default="build/bench/results.json")
    args = parser.parse_args()
    if args.step == "start":
        start(args.run_dir, args.mode)
    else:
        collect(args.run_dir, args.out)


if __name__ == "__main__":
    main()
