"""corvane.connect against redis-py, each on a Unix socket: one put and one
get at a time (no pipelining), the round trip a web worker makes.

corvane: corvane-server --unix-socket and the package's own client.
Redis: redis-server --unixsocket (no persistence) and redis-py.

Rounds alternate between the two; each figure is the median of the
rounds, in microseconds per call, and the ratio is redis-py's time over
corvane's (above 1: corvane is faster).

    python3 bench/server/bench_client.py [--calls N] [--rounds R] [--json OUT]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import redis

import corvane
from corvane import _serve


def _wait_for(path: Path, process: subprocess.Popen[bytes]) -> None:
    deadline = time.monotonic() + 60
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"server did not start: {process.args}")
        time.sleep(0.02)


def _per_call_us(call: Callable[[int], object], calls: int) -> float:
    start = time.perf_counter()
    for i in range(calls):
        call(i)
    return (time.perf_counter() - start) / calls * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--value-bytes", type=int, default=100)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    value = os.urandom(args.value_bytes // 2).hex().encode()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        corvane_sock, redis_sock = root / "corvane.sock", root / "redis.sock"
        servers = [
            subprocess.Popen([str(_serve.server_executable()), "--db", str(root / "db"),
                              "--unix-socket", str(corvane_sock)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", str(redis_sock),
                              "--save", "", "--appendonly", "no", "--dir", tmp],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        ]
        try:
            _wait_for(corvane_sock, servers[0])
            _wait_for(redis_sock, servers[1])
            remote = corvane.connect(f"unix://{corvane_sock}")
            plain = redis.Redis(unix_socket_path=str(redis_sock))
            keys = [b"key:%d" % i for i in range(args.calls)]
            sides: dict[str, dict[str, Callable[[int], object]]] = {
                "corvane.connect": {"put": lambda i: remote.put(keys[i], value),
                                    "get": lambda i: remote.get(keys[i])},
                "redis-py": {"put": lambda i: plain.set(keys[i], value),
                             "get": lambda i: plain.get(keys[i])},
            }
            times: dict[str, dict[str, list[float]]] = {
                side: {"put": [], "get": []} for side in sides}
            for _ in range(args.rounds):
                for side, calls in sides.items():
                    for op in ("put", "get"):
                        times[side][op].append(_per_call_us(calls[op], args.calls))
            remote.close()
            plain.close()
        finally:
            for server in servers:
                server.terminate()
                server.wait(60)
    result: dict[str, Any] = {}
    for op in ("put", "get"):
        ours = statistics.median(times["corvane.connect"][op])
        theirs = statistics.median(times["redis-py"][op])
        result[op] = {"corvane_us": ours, "redis_py_us": theirs, "ratio": theirs / ours}
        print(f"{op}: corvane.connect {ours:.1f} us, redis-py {theirs:.1f} us, "
              f"ratio {theirs / ours:.2f}")
    if args.json:
        args.json.write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
