"""corvane-server against redis-server on this machine, in one run.

1. redis-benchmark -t set,get,mset -n 200000 -c 50 -P 16 with 100 B and
   4 KiB values against each server, in alternating order; also with
   -r 100000 (random keys), where every SET after the first of a value is a
   dedup hit for corvane (MSET there with 20,000 requests).
2. A corpus of real files (/usr/share/doc by default) put through redis-py
   (pipelines of 100 SETs), then read back; each server's memory (peak
   resident set) and disk (corvane: the store directory; Redis: its RDB
   file after SAVE).

Writes build/bench/server.json for bench/report.py.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

import redis

from corvane import _serve

CLIENTS = 50
PIPELINE = 16


def start(command: list[str], port_from_output: bool) -> tuple[subprocess.Popen[bytes], int]:
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert process.stdout is not None
    if port_from_output:
        line = process.stdout.readline().decode()
        if " port " not in line:
            process.kill()
            raise RuntimeError(f"corvane-server did not start: {line}")
        return process, int(line.rsplit(" ", 1)[1])
    port = int(command[command.index("--port") + 1])
    client = redis.Redis(port=port)
    for _ in range(100):
        try:
            client.ping()
            return process, port
        except redis.ConnectionError:
            time.sleep(0.1)
    process.kill()
    raise RuntimeError("redis-server did not start")


def free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Servers:
    """A corvane-server and a redis-server on fresh data directories."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.corvane_db = root / "corvane-db"
        self.redis_dir = root / "redis"
        self.redis_dir.mkdir()
        self.corvane, self.corvane_port = start(
            [str(_serve.server_executable()), "--db", str(self.corvane_db), "--port", "0",
             "--max-clients", "200"], True)
        self.redis, self.redis_port = start(
            ["redis-server", "--port", str(free_port()), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", str(self.redis_dir)], False)

    def port(self, name: str) -> int:
        return self.corvane_port if name == "corvane" else self.redis_port

    def pid(self, name: str) -> int:
        return (self.corvane if name == "corvane" else self.redis).pid

    def stop(self) -> None:
        for p in (self.corvane, self.redis):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(60)


def memory_kib(pid: int) -> dict[str, int]:
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                name, value = line.split(":", 1)
                figures[name] = int(value.split()[0])
    return {"rss_kib": figures.get("VmRSS", 0), "peak_rss_kib": figures.get("VmHWM", 0)}


def dir_bytes(path: Path) -> int:
    total = 0
    for directory, _, names in os.walk(path):
        for name in names:
            try:
                total += os.path.getsize(os.path.join(directory, name))
            except OSError:
                pass
    return total


def redis_benchmark(port: int, size: int, random_keys: bool, requests: int,
                    tests: str = "set,get,mset") -> dict[str, float]:
    command = ["redis-benchmark", "-p", str(port), "-t", tests, "-n", str(requests),
               "-c", str(CLIENTS), "-P", str(PIPELINE), "-d", str(size), "-q", "--csv"]
    if random_keys:
        command += ["-r", "100000"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=1800).stdout
    rates = {}
    for row in csv.reader(io.StringIO(out)):
        if len(row) >= 2 and row[0] != "test":
            rates[row[0].split(" ")[0]] = float(row[1])
    return rates


def health(port: int) -> dict[str, Any]:
    reply = redis.Redis(port=port).execute_command("CORVANE.HEALTH")
    if isinstance(reply, dict):  # RESP3
        return {k.decode(): v for k, v in reply.items()}
    return {reply[i].decode(): reply[i + 1] for i in range(0, len(reply), 2)}


def run_protocol_rows(root: Path, requests: int) -> list[dict[str, Any]]:
    """Every row with `requests` requests per command (a tenth for MSET of
    random keys)."""
    mset_random = requests // 10
    rows = []
    for random_keys in (False, True):
        for size in (100, 4096):
            servers = Servers(Path(tempfile.mkdtemp(dir=root)))
            try:
                row: dict[str, Any] = {"size": size, "random_keys": random_keys}
                # Alternate which server goes first.
                order = ["corvane", "redis"] if (size == 100) != random_keys else ["redis", "corvane"]
                for name in order:
                    if random_keys:
                        # MSETs of random keys that share one content cross
                        # each other's locks: fewer requests keep the run short.
                        row[name] = redis_benchmark(servers.port(name), size, True, requests,
                                                    "set,get")
                        row[name].update(redis_benchmark(servers.port(name), size, True,
                                                         mset_random, "mset"))
                    else:
                        row[name] = redis_benchmark(servers.port(name), size, False, requests)
                h = health(servers.corvane_port)
                row["corvane_keys"] = int(h["total_keys"])
                row["corvane_objects"] = int(h["total_objects"])
                # Every SET (and MSET item) wrote one of the objects or
                # shared one: SETs that created no object were dedup hits.
                puts = requests + 10 * (mset_random if random_keys else requests)
                row["puts"] = puts
                row["dedup_hits"] = puts - row["corvane_objects"]
                rows.append(row)
                print(f"values {size} B, random keys {random_keys}: {row}", flush=True)
            finally:
                servers.stop()
    return rows


def corpus_files(root: Path, max_files: int, max_bytes: int) -> list[Path]:
    files, total = [], 0
    for directory, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            path = Path(directory) / name
            if not path.is_file() or path.is_symlink():
                continue
            size = path.stat().st_size
            if total + size > max_bytes or len(files) >= max_files:
                return files
            files.append(path)
            total += size
    return files


def run_corpus(root: Path, corpus: Path, max_files: int, max_bytes: int) -> dict[str, Any]:
    files = corpus_files(corpus, max_files, max_bytes)
    payload = [(str(p.relative_to(corpus)), p.read_bytes()) for p in files]
    total = sum(len(v) for _, v in payload)
    unique = sum(len(v) for v in {v: None for _, v in payload})
    result: dict[str, Any] = {"corpus": str(corpus), "files": len(payload), "bytes": total,
                              "unique_bytes": unique, "servers": {}}
    servers = Servers(Path(tempfile.mkdtemp(dir=root)))
    try:
        for name in ("corvane", "redis"):
            client = redis.Redis(port=servers.port(name), socket_timeout=300)
            start_time = time.perf_counter()
            for i in range(0, len(payload), 100):
                pipe = client.pipeline(transaction=False)
                for key, value in payload[i:i + 100]:
                    pipe.set(key, value)
                pipe.execute()
            put_s = time.perf_counter() - start_time
            start_time = time.perf_counter()
            for i in range(0, len(payload), 100):
                values = client.mget([k for k, _ in payload[i:i + 100]])
                assert values == [v for _, v in payload[i:i + 100]]
            get_s = time.perf_counter() - start_time
            if name == "corvane":
                client.execute_command("CORVANE.FLUSH")
                disk = dir_bytes(servers.corvane_db)
            else:
                client.save()
                disk = dir_bytes(servers.redis_dir)
            result["servers"][name] = {"put_s": put_s, "get_s": get_s, "disk_bytes": disk,
                                       **memory_kib(servers.pid(name))}
            print(f"corpus through {name}: {result['servers'][name]}", flush=True)
    finally:
        servers.stop()
    result["servers"]["corvane"]["disk_bytes_after_close"] = dir_bytes(servers.corvane_db)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--corpus", default="/usr/share/doc")
    parser.add_argument("--max-files", type=int, default=20000)
    parser.add_argument("--max-bytes", type=int, default=200_000_000)
    parser.add_argument("--requests", type=int, default=200_000,
                        help="redis-benchmark's -n for each command")
    args = parser.parse_args()
    for tool in ("redis-server", "redis-benchmark"):
        if shutil.which(tool) is None:
            raise SystemExit(f"bench_server: {tool} is missing (Debian: redis-server, redis-tools)")
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="corvane-server-bench-") as root:
        result = {"requests": args.requests,
                  "protocol": run_protocol_rows(Path(root), args.requests),
                  "corpus": run_corpus(Path(root), Path(args.corpus), args.max_files,
                                       args.max_bytes),
                  "cores": os.cpu_count(), "loadavg": os.getloadavg()}
    with open(os.path.join(args.out, "server.json"), "w") as f:
        json.dump(result, f, indent=2)
    print(f"wrote {args.out}/server.json")


if __name__ == "__main__":
    main()
