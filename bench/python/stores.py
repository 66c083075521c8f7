"""The stores the Python benchmark compares, behind one small interface.

Each adapter uses its library the way a careful user would for single-item
writes that must not be lost on a crash of the process (no fsync per write,
as corvane commits without one), and closes so that its bytes on disk can
be measured.
"""

from __future__ import annotations

import hashlib
import os
import random
import sqlite3
from collections.abc import Iterable
from typing import Protocol


class Adapter(Protocol):
    name: str

    def put(self, key: bytes, value: bytes) -> None: ...
    def get(self, key: bytes) -> bytes: ...
    def close(self) -> None: ...


class Corvane:
    name = "corvane"

    def __init__(self, path: str, **fields: object) -> None:
        import corvane

        self._store = corvane.open(path, **fields)
        self.put = self._store.put
        self.get = self._store.get

    def put_many(self, items: Iterable[tuple[bytes, bytes]]) -> None:
        self._store.put_many(items)

    def get_many(self, keys: list[bytes]) -> list[bytes]:
        return self._store.get_many(keys)

    def close(self) -> None:
        self._store.close()


class CorvaneNoReadCache(Corvane):
    """corvane with its read cache off: every get reads RocksDB."""

    name = "corvane, read cache off"

    def __init__(self, path: str) -> None:
        super().__init__(path, read_cache_bytes=0)


class CorvaneBatches(Corvane):
    """corvane through put_many and get_many, BATCH items a call."""

    name = "corvane, batches of 1,000"
    BATCH = 1000

    def put_all(self, items: list[tuple[bytes, bytes]]) -> None:
        put_many = self._store.put_many
        for i in range(0, len(items), self.BATCH):
            put_many(items[i:i + self.BATCH])

    def get_all(self, keys: list[bytes]) -> None:
        get_many = self._store.get_many
        for i in range(0, len(keys), self.BATCH):
            get_many(keys[i:i + self.BATCH])


class RocksDict:
    name = "rocksdict"

    def __init__(self, path: str) -> None:
        from rocksdict import Options, Rdict

        options = Options(raw_mode=True)
        self._db = Rdict(path, options)
        self.put = self._db.put
        self.get = self._db.get

    def close(self) -> None:
        self._db.close()


class Lmdb:
    name = "lmdb"

    def __init__(self, path: str) -> None:
        import lmdb

        # sync off: like the others, a write survives a crash of the
        # process but not of the machine until the next flush.
        self._env = lmdb.open(path, map_size=8 << 30, sync=False, metasync=False)

    def put(self, key: bytes, value: bytes) -> None:
        with self._env.begin(write=True) as txn:
            txn.put(key, value)

    def get(self, key: bytes) -> bytes:
        with self._env.begin() as txn:
            return txn.get(key)

    def close(self) -> None:
        self._env.sync(True)
        self._env.close()


class DiskCache:
    name = "diskcache"

    def __init__(self, path: str) -> None:
        import diskcache

        self._cache = diskcache.Cache(path, size_limit=1 << 40)

    def put(self, key: bytes, value: bytes) -> None:
        self._cache[key] = value

    def get(self, key: bytes) -> bytes:
        return self._cache[key]

    def close(self) -> None:
        self._cache.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path: str) -> None:
        os.makedirs(path, exist_ok=True)
        # Autocommit with a write-ahead log and no fsync per commit.
        self._db = sqlite3.connect(os.path.join(path, "kv.sqlite"), isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB)")

    def put(self, key: bytes, value: bytes) -> None:
        self._db.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", (key, value))

    def get(self, key: bytes) -> bytes:
        row = self._db.execute("SELECT v FROM kv WHERE k = ?", (key,)).fetchone()
        return row[0]

    def close(self) -> None:
        self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        self._db.close()


class RecordFloor:
    """corvane's records written and read with rocksdict, the floor of the
    layout: a put hashes the value and reads the content-hash entry and the
    key; new content writes six records (key, value, content hash, count,
    metadata, LRU entry) in one WriteBatch, stored content two (key,
    count). A get reads the key's object id, the object's metadata and the
    value. One column family, prefixes in place of families; reads that do
    not depend on each other go in one multi-get, so the floor pays few
    more Python calls than corvane's one."""

    name = "record floor"

    def __init__(self, path: str) -> None:
        from rocksdict import Options, Rdict, WriteBatch

        self._db = Rdict(path, Options(raw_mode=True))
        self._batch = WriteBatch
        self._clock = 0
        self._random = random.Random(7)

    def put(self, key: bytes, value: bytes) -> None:
        db = self._db
        digest = hashlib.sha256(value).digest()
        object_id, _ = db.get([b"h" + digest, b"k" + key])
        batch = self._batch(raw_mode=True)
        count = (1).to_bytes(8, "little")
        if object_id is None:
            # Ids that increase, as corvane's do, so their records append.
            self._clock += 1
            now = self._clock.to_bytes(8, "big")
            object_id = now + self._random.getrandbits(64).to_bytes(8, "big")
            batch.put(b"v" + object_id, value)
            batch.put(b"h" + digest, object_id)
            batch.put(b"m" + object_id, now + now + len(value).to_bytes(8, "little"))
            batch.put(b"l" + now + object_id, b"")
        batch.put(b"k" + key, object_id)
        batch.put(b"c" + object_id, count)
        db.write(batch)

    def get(self, key: bytes) -> bytes:
        db = self._db
        object_id = db.get(b"k" + key)
        return db.get([b"m" + object_id, b"v" + object_id])[1]

    def close(self) -> None:
        self._db.close()


ADAPTERS = [Corvane, RocksDict, Lmdb, DiskCache, Sqlite]
VARIANTS = [CorvaneNoReadCache, CorvaneBatches, RecordFloor]


def disk_bytes(path: str) -> int:
    total = 0
    for directory, _, names in os.walk(path):
        for name in names:
            try:
                total += os.path.getsize(os.path.join(directory, name))
            except OSError:
                pass
    return total
