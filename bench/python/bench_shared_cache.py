"""Four worker processes memoizing through one cache directory:
corvane.Cache(path, shared=True) against diskcache.Cache(path), the cache
each worker opens on its own and all share.

Each worker calls a memoized function on keys drawn from a small set
(most calls are hits, as in a web application's cache), for a fixed
number of calls; the figure is calls per second of the four together,
from the start of the first to the end of the last, in alternating
rounds. The ratio is corvane's rate over diskcache's.

    pip install diskcache   # for this benchmark only
    python3 bench/python/bench_shared_cache.py [--calls N] [--rounds R] [--json OUT]
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import statistics
import tempfile
import time
from pathlib import Path
from typing import Any

WORKERS = 4
DISTINCT_KEYS = 500


def _open(kind: str, path: str) -> Any:
    if kind == "corvane":
        import corvane

        return corvane.Cache(path, shared=True, serializer="pickle")
    import diskcache

    return diskcache.Cache(path)


def _worker(kind: str, path: str, calls: int, seed: int, start: Any, done: Any) -> None:
    cache = _open(kind, path)

    @cache.memoize()
    def render(n: int) -> str:
        return f"<li>{n}</li>" * 20

    start.wait()
    for i in range(calls):
        render((i * 7919 + seed) % DISTINCT_KEYS)
    done.put(time.perf_counter())
    cache.close()


def _round(kind: str, calls: int) -> float:
    context = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "cache")
        _open(kind, path).close()  # the directory exists before the workers race
        start = context.Barrier(WORKERS + 1)
        done = context.Queue()
        workers = [context.Process(target=_worker, args=(kind, path, calls, w, start, done))
                   for w in range(WORKERS)]
        for w in workers:
            w.start()
        start.wait()
        began = time.perf_counter()
        ended = max(done.get(timeout=600) for _ in workers)
        for w in workers:
            w.join(600)
        if kind == "corvane":
            _stop_shared_server(path)
    return WORKERS * calls / (ended - began)


def _stop_shared_server(path: str) -> None:
    import os
    import signal

    import corvane

    store = corvane.open(path, shared=True)
    with store._lock:
        pid = store._connection().server_pid
    store.close()
    os.kill(pid, signal.SIGTERM)
    # Stopped once its store is free: a plain open then succeeds.
    deadline = time.monotonic() + 60
    while True:
        try:
            corvane.open(path).close()
            return
        except corvane.IOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="calls per worker")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    rates: dict[str, list[float]] = {"corvane": [], "diskcache": []}
    for _ in range(args.rounds):
        for kind in rates:
            rates[kind].append(_round(kind, args.calls))
    corvane_rate = statistics.median(rates["corvane"])
    diskcache_rate = statistics.median(rates["diskcache"])
    print(f"4 workers memoizing: corvane.Cache(shared=True) {corvane_rate:,.0f} calls/s, "
          f"diskcache {diskcache_rate:,.0f} calls/s, ratio {corvane_rate / diskcache_rate:.2f}")
    if args.json:
        args.json.write_text(json.dumps({"corvane_calls_per_s": corvane_rate,
                                         "diskcache_calls_per_s": diskcache_rate,
                                         "ratio": corvane_rate / diskcache_rate}, indent=2))


if __name__ == "__main__":
    main()
