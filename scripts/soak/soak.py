"""A mixed load on corvane for a while, its resources sampled.

    python soak.py [--seconds N] [--interval S] [--csv PATH] [--dir DIR]

Runs (see roles.py) a writer with a read-only reader and a follower
opening its store again and again, a writer that opens and closes its own
store in a loop, and `corvane serve` on a third store with two redis-py
clients. Every --interval seconds it samples the resident memory and the
open descriptors of each process and the disk each store takes, into a
CSV (seconds,name,rss_bytes,open_fds,disk_bytes). At the end it stops the
processes, prints their counts and, per figure, whether it levels off
(levels.py), and exits 1 when a process failed or a figure still grows.
"""

from __future__ import annotations

import argparse
import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

from levels import level_off

HERE = Path(__file__).resolve().parent
# (relative growth, absolute slack) allowed per figure; see levels.py. The
# table files a process holds open rise and fall with flushes and
# compactions; a descriptor leaked per open or per connection would pass
# any of these within minutes.
TOLERANCE = {"rss_bytes": (0.10, 16 << 20), "open_fds": (0.25, 8), "disk_bytes": (0.25, 16 << 20)}


def start_server(db: Path) -> tuple[subprocess.Popen[str], int]:
    server = subprocess.Popen(
        [sys.executable, "-m", "corvane", "serve", "--db", str(db), "--port", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert server.stdout is not None
    for line in server.stdout:
        if "serving" in line and " port " in line:
            return server, int(line.rsplit(" ", 1)[1])
    raise RuntimeError(f"corvane serve exited with {server.wait()}")


def role(name: str, target: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, str(HERE / "roles.py"), name, target],
                            stdout=subprocess.PIPE, text=True)


def process_figures(pid: int) -> tuple[int, int] | None:
    """Resident bytes and open descriptors of `pid`; None once it is gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None
    for line in status.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024, fds
    return None  # a zombie has no VmRSS


def disk_bytes(path: Path) -> int:
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except FileNotFoundError:
                pass  # removed by a compaction since listed
    return total


def soak(args: argparse.Namespace) -> int:
    root = Path(args.dir or tempfile.mkdtemp(prefix="corvane-soak-"))
    stores = {name: root / name for name in ("shared", "reopened", "served")}
    server, port = start_server(stores["served"])
    processes = {"server": server, "writer": role("writer", str(stores["shared"]))}
    time.sleep(1)  # the writer creates the store the readers open
    processes |= {"reader": role("reader", str(stores["shared"])),
                  "follower": role("follower", str(stores["shared"])),
                  "reopener": role("reopener", str(stores["reopened"])),
                  "client-1": role("client", str(port)),
                  "client-2": role("client", str(port))}
    samples: dict[tuple[str, str], list[tuple[float, float]]] = defaultdict(list)
    failed: list[str] = []
    start = time.monotonic()
    with open(args.csv, "w", newline="") as out:
        table = csv.writer(out)
        table.writerow(["seconds", "name", "rss_bytes", "open_fds", "disk_bytes"])
        while (elapsed := time.monotonic() - start) < args.seconds and not failed:
            for name, process in processes.items():
                figures = process_figures(process.pid)
                if figures is None or process.poll() is not None:
                    failed.append(f"{name} stopped early")
                    continue
                table.writerow([f"{elapsed:.1f}", name, *figures, ""])
                samples[(name, "rss_bytes")].append((elapsed, figures[0]))
                samples[(name, "open_fds")].append((elapsed, figures[1]))
            for name, path in stores.items():
                used = disk_bytes(path)
                table.writerow([f"{elapsed:.1f}", f"store:{name}", "", "", used])
                samples[(f"store:{name}", "disk_bytes")].append((elapsed, used))
            out.flush()
            time.sleep(args.interval)
    failed += stop(processes)
    print(f"soak: {time.monotonic() - start:.0f} s in {root}, samples in {args.csv}")
    growing = report(samples)
    for problem in failed:
        print(f"FAILED {problem}")
    if not args.dir and not failed:
        shutil.rmtree(root)  # kept for inspection when a process failed
    return 1 if failed or growing else 0


def stop(processes: dict[str, subprocess.Popen[str]]) -> list[str]:
    """Stops the roles, then the server their clients use; returns failures."""
    failed = []
    order = sorted(processes, key=lambda name: name == "server")
    for name in order:
        process = processes[name]
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        try:
            out, _ = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            out, _ = process.communicate()
            failed.append(f"{name} did not stop within 120 s of SIGTERM")
        if name == "server":
            if process.returncode != 0:
                failed.append(f"server: exit {process.returncode}")
            continue
        print(f"  {name:9} {out.strip()}")
        if process.returncode != 0:
            failed.append(f"{name}: exit {process.returncode}")
    return failed


def report(samples: dict[tuple[str, str], list[tuple[float, float]]]) -> bool:
    """Prints each figure's verdict; True when one grows."""
    growing = False
    print(f"{'process':16} {'figure':11} {'middle third':>14} {'last third':>14}  verdict")
    for (name, figure), series in sorted(samples.items()):
        verdict = level_off(series, *TOLERANCE[figure])
        growing |= verdict.level is False
        print(f"{name:16} {figure:11} {verdict.middle:14.0f} {verdict.last:14.0f}  "
              f"{verdict.describe()}")
    return growing


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--interval", type=float, default=5)
    parser.add_argument("--csv", default="soak.csv")
    parser.add_argument("--dir", help="where the stores go, kept after (default: a new "
                        "temporary directory, removed after unless a process failed)")
    args = parser.parse_args()
    return soak(args)


if __name__ == "__main__":
    sys.exit(main())
