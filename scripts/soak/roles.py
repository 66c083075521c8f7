"""The processes of the soak, one role each, run until SIGTERM:

    python roles.py ROLE TARGET

writer      TARGET a store: puts, put_many, overwrites, deletes, large
            values; a sweep every 15 s and a compaction every 60 s
reopener    TARGET a store: opens, writes a batch, closes (checked), again
reader      TARGET a store: opens read-only, reads, closes, again
follower    TARGET a store: opens as a follower, catches up and reads a
            few times, closes, again
client      TARGET a server's port: redis-py SET, GET, DEL, MSET and
            pipelines, on a new connection every 200 commands

At SIGTERM a role finishes its step, closes and prints its counts as one
JSON line. An error other than the documented "open again" of a reader
racing the writer's compaction ends it with exit status 1.
"""

from __future__ import annotations

import json
import os
import random
import signal
import sys
import time
from collections import Counter
from collections.abc import Callable
from typing import Literal

import corvane

KEYS = 2000
LARGE_THRESHOLD = 64 << 10
# Caches far smaller than the defaults (a 256 MiB block cache, a 32 MiB read
# cache): they fill in the soak's first minutes, so that memory still
# growing after that is not a cache filling up.
BLOCK_CACHE_BYTES = 8 << 20
READ_CACHE_BYTES = 4 << 20
# Pause after each step, so that the soak's load leaves the machine room.
PAUSE = 0.005

stopping = False
counts: Counter[str] = Counter()


def stop(*_: object) -> None:
    global stopping
    stopping = True


def key(rng: random.Random) -> str:
    return f"key-{rng.randrange(KEYS)}"


def value(rng: random.Random) -> bytes:
    """Small values drawn from 500 contents (so many are shared), now and
    then a large one."""
    if rng.random() < 0.01:
        size = rng.randrange(LARGE_THRESHOLD, 4 * LARGE_THRESHOLD)
    else:
        size = rng.randrange(100, 4000)
    seed = rng.randrange(500)
    return (seed.to_bytes(2, "big") * (size // 2 + 1))[:size]


def open_store(db: str, mode: Literal["write", "read", "follow"] = "write") -> corvane.Store:
    return corvane.open(db, mode=mode, large_value_threshold_bytes=LARGE_THRESHOLD,
                        block_cache_bytes=BLOCK_CACHE_BYTES,
                        read_cache_bytes=READ_CACHE_BYTES)


def write_step(store: corvane.Store, rng: random.Random) -> None:
    choice = rng.random()
    if choice < 0.6:
        store.put(key(rng), value(rng))
        counts["put"] += 1
    elif choice < 0.75:
        store.put_many({key(rng): value(rng) for _ in range(20)})
        counts["put_many"] += 1
    else:
        try:
            store.delete(key(rng))
            counts["delete"] += 1
        except corvane.NotFoundError:
            counts["delete_absent"] += 1


def writer(db: str, rng: random.Random) -> None:
    store = open_store(db)
    last_sweep = last_compact = time.monotonic()
    while not stopping:
        write_step(store, rng)
        now = time.monotonic()
        if now - last_sweep > 15:
            counts["swept"] += store.sweep()
            last_sweep = now
        if now - last_compact > 60:
            store.compact()
            counts["compact"] += 1
            last_compact = now
        time.sleep(PAUSE)
    store.close_checked()


def reopener(db: str, rng: random.Random) -> None:
    while not stopping:
        store = open_store(db)
        for _ in range(100):
            write_step(store, rng)
        store.close_checked()
        counts["cycles"] += 1
        time.sleep(0.2)


def reopening(opener: Callable[[], corvane.Store]) -> corvane.Store | None:
    """Opens, or None when the open met the writer's compaction (the
    documented IOError: open again)."""
    try:
        return opener()
    except corvane.IOError:
        counts["open_again"] += 1
        return None


def reader(db: str, rng: random.Random) -> None:
    while not stopping:
        store = reopening(lambda: open_store(db, "read"))
        if store is None:
            continue
        counts["found"] += sum(v is not None for v in store.get_many(
            [key(rng) for _ in range(200)]))
        counts["listed"] += len(store.list_keys(limit=100))
        store.close()
        counts["opens"] += 1
        time.sleep(0.1)


def follower(db: str, rng: random.Random) -> None:
    while not stopping:
        store = reopening(lambda: open_store(db, "follow"))
        if store is None:
            continue
        for _ in range(10):
            store.catch_up()
            counts["found"] += sum(v is not None for v in store.get_many(
                [key(rng) for _ in range(50)]))
            time.sleep(0.2)
        store.close()
        counts["opens"] += 1


def client(port: str, rng: random.Random) -> None:
    import redis

    while not stopping:
        with redis.Redis(host="127.0.0.1", port=int(port), socket_timeout=60) as connection:
            for _ in range(200):
                choice = rng.random()
                if choice < 0.5:
                    connection.set(key(rng), value(rng))
                elif choice < 0.8:
                    connection.get(key(rng))
                elif choice < 0.9:
                    connection.delete(key(rng))
                else:
                    pipe = connection.pipeline(transaction=False)
                    for _ in range(10):
                        pipe.set(key(rng), value(rng)).get(key(rng))
                    pipe.execute()
                counts["commands"] += 1
                time.sleep(PAUSE)
        counts["connections"] += 1


ROLES: dict[str, Callable[[str, random.Random], None]] = {
    "writer": writer, "reopener": reopener, "reader": reader, "follower": follower,
    "client": client,
}


def main() -> int:
    role, target = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, stop)
    try:
        ROLES[role](target, random.Random(f"{role}/{target}/{os.getpid()}"))
    except Exception as error:  # noqa: BLE001 - the soak reports it
        print(json.dumps({"role": role, "error": f"{type(error).__name__}: {error}",
                          **counts}), flush=True)
        return 1
    print(json.dumps({"role": role, **counts}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
