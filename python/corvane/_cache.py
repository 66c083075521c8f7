"""``corvane.Cache``: a size-bounded, least-recently-used cache over one Store.

The cache owns the whole store directory it opens. Every entry is kept as
four kinds of store keys, each beginning with one tag byte so the kinds
never mix, followed by the *entry key* (``b"s"`` + UTF-8 for a ``str`` key,
``b"b"`` + the bytes for a ``bytes`` key, so both come back with their own
type):

- ``v`` + entry key: the value; one byte naming its kind (``b`` bytes,
  ``s`` UTF-8 text, ``p`` serialized) followed by the payload. Equal values
  share one stored object, as everywhere in the store.
- ``m`` + entry key: 16 bytes, the entry's access stamp and its expiry time
  (wall-clock microseconds, big-endian; expiry 0 means never).
- ``a`` + stamp + entry key: the least-recently-used index, empty value.

The access index is byte ordered by time, so the oldest access is the
first key of its prefix. The entry's ``m`` record is the authority: an index
key whose time does not match it is stale (left by an interrupted write)
and is removed when met.

An entry with a ttl expires in the store itself: its three keys are written
with the store's per-key expiry (``put_many(..., ttl=...)``), so they read
as missing from then on, and its ``m`` record holds expiry 0. The store
removes them (``remove_expired_keys``, run by ``expire``, ``len``,
iteration and eviction). A later rewrite of the record keeps its expiry
(``keep_ttl``). Entries written by earlier versions, and those of a shared
cache (whose client store has no per-key expiry), keep their expiry in
the ``m`` record, with an expiry index key ``x`` + expiry + entry key; they
are read, expired and removed as before.

A write stores the value, the record and the index keys in one transaction
(``put_many``). A read records its access in memory only; the access is
written when eviction reaches the entry's old index key (the entry then
moves to the recent end instead of being evicted), when many accesses are
pending, and at close. A crash loses only the order of recent reads.
"""

from __future__ import annotations

import functools
import json
import os
import pickle
import struct
import threading
import time
from collections.abc import Callable, Iterator, MutableMapping
from dataclasses import dataclass
from typing import Any, TypeVar, Union, cast

from . import _cache_observer as observed
from ._cache_observer import CacheObserver
from ._client import RemoteStore
from ._corvane import NotFoundError, Options, Store
from ._memo_key import key_function

_F = TypeVar("_F", bound=Callable[..., Any])

Key = Union[str, bytes]
Serializer = Union[str, tuple[Callable[[Any], Union[bytes, str]], Callable[[bytes], Any]], None]

_VALUE, _META, _ACCESS, _EXPIRY = b"v", b"m", b"a", b"x"
_KIND_BYTES, _KIND_TEXT, _KIND_SERIALIZED = b"b", b"s", b"p"
_STAMP = struct.Struct(">Q")
_META_RECORD = struct.Struct(">QQ")
_SCAN_BATCH = 256
# Reads whose access is kept in memory before they are all written.
_PENDING_ACCESS_LIMIT = 65536
# The longest ttl, in seconds: its expiry time, in microseconds from now,
# must fit the 64 bits of an entry's record for ages to come (2^62 us is
# about 146,000 years).
MAX_TTL_SECONDS = float(2**62 // 10**6)


@dataclass(frozen=True)
class CacheStats:
    """Counts since this ``Cache`` object was opened (not kept on disk)."""

    hits: int
    misses: int
    evictions: int


def _entry_key(key: object) -> bytes:
    if isinstance(key, str):
        return b"s" + key.encode("utf-8", "surrogatepass")
    if isinstance(key, (bytes, bytearray)):
        return b"b" + bytes(key)
    raise TypeError(f"cache keys must be str or bytes, not {type(key).__name__}")


def _key_of(entry: bytes) -> Key:
    if entry[:1] == b"s":
        return entry[1:].decode("utf-8", "surrogatepass")
    return entry[1:]


def _serializer_pair(
    serializer: Serializer,
) -> tuple[Callable[[Any], bytes], Callable[[bytes], Any]] | None:
    if serializer is None:
        return None
    if serializer == "pickle":
        return (lambda v: pickle.dumps(v, protocol=pickle.HIGHEST_PROTOCOL)), pickle.loads
    if serializer == "json":
        return (lambda v: json.dumps(v).encode("utf-8")), (lambda b: json.loads(b))
    if isinstance(serializer, tuple) and len(serializer) == 2 and all(map(callable, serializer)):
        dumps, loads = serializer

        def encode(value: Any) -> bytes:
            out = dumps(value)
            if isinstance(out, str):
                return out.encode("utf-8")
            if isinstance(out, (bytes, bytearray)):
                return bytes(out)
            raise TypeError(f"serializer returned {type(out).__name__}, not bytes or str")

        return encode, loads
    raise ValueError(
        "serializer must be None, 'pickle', 'json' or a (dumps, loads) pair, "
        f"not {serializer!r}"
    )


class Cache(MutableMapping[Key, Any]):
    """A persistent mapping with a size limit, least-recently-used eviction
    and per-entry expiry, kept in the store directory ``path``. For example:

        with corvane.Cache("/tmp/cache", size_limit=50_000_000) as cache:
            cache["answer"] = "42"
            cache.get("answer")             # "42"

    Keys are ``str`` or ``bytes`` (anything else raises ``TypeError``).
    Without a ``serializer`` values are ``bytes`` or ``str`` and come back
    as stored; ``serializer="json"``, ``"pickle"`` or a ``(dumps, loads)``
    pair stores any value ``dumps`` accepts.

    .. warning::
       ``serializer="pickle"`` runs ``pickle.loads`` on what the directory
       holds: anyone who can write to the cache directory can make this
       process run code of their choosing. Use it only for a directory that
       only you can write; prefer ``"json"`` otherwise.

    ``size_limit`` (bytes, or ``None`` for no limit) bounds the store's byte
    total (every stored value, counted once however many keys share it,
    plus the cache's own small records). After each write that leaves the
    total above the limit, the least recently read or written entries are
    removed until it is at or below ``size_limit * eviction_ratio``. The
    total is recounted from disk when the cache opens.

    ``ttl`` (seconds, or ``None`` for none; ``ValueError`` for a ttl that is
    not positive or above ``MAX_TTL_SECONDS``, about 146,000 years, ``inf``
    included) is the default lifetime of an entry;
    ``set(key, value, ttl=...)`` overrides it per entry. An expired entry
    reads as missing at once; ``expire()`` removes it, as ``len``,
    iteration and eviction do first (so ``len`` and iteration are exact,
    and no live entry is evicted while expired ones hold space).

    ``options`` (an ``Options``, optional) configures the store; the cache
    sets ``track_access_time=False`` and ``enable_gc=True`` on it, since it
    keeps its own access order and counts on removed values being freed.

    ``metrics=True`` and ``traces=True`` (not with ``shared=True``: the
    store is then in the server's process) record, as ``corvane.open`` does
    for a store, the store's metrics and spans and the cache's own: hits,
    misses, sets, deletes, evictions and expiries, and a span per get, set
    and delete. ``metrics()`` and ``take_spans()`` give both in the forms
    of ``Store.metrics()`` and ``Store.take_spans()``, so
    ``corvane.prometheus.StoreCollector(cache)`` and
    ``corvane.otel.SpanBridge(cache)`` export them (see the observing page
    of the manual for the names).

    ``len`` and iteration read every entry key: they cost time linear in the
    number of entries. A read costs one batched store read; its access is
    written later (when eviction reaches the entry, or at close).

    Threads: one ``Cache`` object may be used from any number of threads; its
    operations are serialised by a lock of its own. Processes: the store
    directory is opened by one process at a time (a second one's open
    fails); processes may share a cache one after the other.

    ``shared=True`` lets any number of processes (spawned workers, or
    children forked after the parent opened it) use the cache at once:
    each goes through the directory's shared corvane-server, as
    ``corvane.open(path, shared=True)`` does; ``options`` is then refused
    (the server opens the store with its recorded settings).
    """

    def __init__(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        size_limit: int | None = None,
        ttl: float | None = None,
        serializer: Serializer = None,
        *,
        eviction_ratio: float = 0.9,
        options: Options | None = None,
        shared: bool = False,
        metrics: bool = False,
        traces: bool = False,
    ) -> None:
        if size_limit is not None and (
            not isinstance(size_limit, int) or isinstance(size_limit, bool) or size_limit < 0
        ):
            raise ValueError(f"size_limit must be a non-negative int or None, not {size_limit!r}")
        if not 0.0 <= eviction_ratio <= 1.0:
            raise ValueError(f"eviction_ratio must be within [0, 1], not {eviction_ratio!r}")
        self._check_ttl(ttl)
        self._codec = _serializer_pair(serializer)
        self._size_limit = size_limit
        self._eviction_ratio = eviction_ratio
        self._ttl = ttl
        self._lock = threading.RLock()
        self._hits = self._misses = self._evictions = 0
        self._last_stamp = 0
        self._pending: dict[bytes, int] = {}  # entry key -> unwritten access stamp
        from . import open as open_store

        self._observer = CacheObserver(metrics, traces)
        if shared:
            if metrics or traces:
                raise ValueError("shared=True takes no metrics or traces: they are "
                                 "recorded in the process that opens the store")
            if options is not None:
                raise ValueError("shared=True takes no options: the shared server opens "
                                 "the store with its recorded settings")
            # The server counts the whole directory when it starts and keeps
            # the total for every client.
            self._store: Store | RemoteStore = open_store(path, shared=True)
            # The client has no per-key expiry yet: entries keep theirs in
            # their own records, as earlier versions wrote them.
            self._store_expires = False
            return
        self._store_expires = True
        opts = options if options is not None else Options()
        # The cache keeps its own per-key access order; the store's
        # per-object access times would only add a write to every read.
        opts.track_access_time = False
        opts.enable_gc = True
        self._store = open_store(path, opts, metrics=metrics, traces=traces)
        # The store's running byte total starts at 0 on every open; the
        # limit is measured against the whole directory.
        self._store.recount_total_bytes()

    # ----- life cycle ---------------------------------------------------

    def close(self) -> None:
        """Write the pending accesses and close the underlying store; later
        calls raise ``ValueError``. Closing twice is harmless."""
        with self._lock:
            if not self._store.closed:
                self._write_pending()
            self._store.close()

    def __enter__(self) -> Cache:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def store(self) -> Store | RemoteStore:
        """The underlying ``Store`` (its keys are the cache's own records)."""
        return self._store

    @property
    def size_limit(self) -> int | None:
        return self._size_limit

    @property
    def volume(self) -> int:
        """The store's byte total, the quantity ``size_limit`` bounds."""
        return self._store.total_bytes

    def stats(self) -> CacheStats:
        """Hits, misses and evictions counted by this object since it opened."""
        with self._lock:
            return CacheStats(self._hits, self._misses, self._evictions)

    def metrics(self) -> dict[str, Any]:
        """What the cache and its store recorded since the cache opened, as
        ``Store.metrics()`` gives it, with the cache's counters and gauges
        (``corvane.entry_cache.*``) added; also after close. ``ValueError``
        for a cache opened without ``metrics=True``."""
        if not self._observer.records_metrics:
            raise ValueError("the cache records no metrics: open it with "
                             "corvane.Cache(path, metrics=True)")
        recorded = self._store.metrics()
        if self._store.closed:
            return recorded
        return self._observer.metrics(recorded, self._store.total_bytes, self._size_limit)

    def take_spans(self) -> dict[str, Any]:
        """Takes the spans the cache and its store finished since the last
        call, oldest first, as ``Store.take_spans()`` gives them.
        ``ValueError`` for a cache opened without ``traces=True``."""
        if not self._observer.records_spans:
            raise ValueError("the cache records no spans: open it with "
                             "corvane.Cache(path, traces=True)")
        return self._observer.take_spans(self._store.take_spans())

    def _set_span_parent_source(self, source: observed.ParentSource | None) -> None:
        # corvane.otel.SpanBridge: the caller's span, for the cache's spans
        # and its store's (a shared cache records none).
        setter = getattr(self._store, "_set_span_parent_source", None)
        if setter is not None:
            setter(source)
        self._observer.set_parent_source(source)

    # ----- mapping ------------------------------------------------------

    def __getitem__(self, key: Key) -> Any:
        entry = _entry_key(key)
        with self._observer.span("corvane.Cache.get") as span, self._lock:
            found, value = self._read(entry)
            self._count_read(found)
            span.set("hit", int(found))
            if not found:
                raise KeyError(key)
            return value

    def get(self, key: Key, default: Any = None) -> Any:
        """The value of ``key``, or ``default`` when it is missing or expired."""
        try:
            return self[key]
        except KeyError:
            return default

    def __setitem__(self, key: Key, value: Any) -> None:
        self.set(key, value)

    def set(self, key: Key, value: Any, ttl: float | None = None) -> None:
        """Store ``value`` under ``key``; ``ttl`` seconds (default: the
        cache's) until it expires. May evict other entries afterwards."""
        with self._observer.span("corvane.Cache.set") as span:
            self._set(_entry_key(key), value, ttl, span)

    def _set(self, entry: bytes, value: Any, ttl: float | None, span: Any) -> None:
        payload = self._encode(value)
        lifetime = self._ttl if ttl is None else ttl
        self._check_ttl(lifetime)
        span.set("value_bytes", len(payload) - 1)
        with self._lock:
            old = self._meta(entry)
            stamp = self._next_stamp()
            # With the store's key expiry the record holds none; without it
            # (a shared cache's server store) the record and an expiry
            # index key do.
            expires = 0
            if lifetime is not None and not self._store_expires:
                expires = self._now_us() + max(1, int(lifetime * 1e6))
            records = [
                (_VALUE + entry, payload),
                (_META + entry, _META_RECORD.pack(stamp, expires)),
                (_ACCESS + _STAMP.pack(stamp) + entry, b""),
            ]
            if expires:
                records.append((_EXPIRY + _STAMP.pack(expires) + entry, b""))
            # One transaction writes the value, its record and its index
            # keys, each expiring with the entry: when it fails the entry
            # keeps its old ones, still indexed. The old index keys go only
            # after it succeeded (a failure then leaves them stale, which
            # readers of the indexes remove when they meet them).
            if self._store_expires:
                self._expiring_store.put_many(records, ttl=lifetime)
            else:
                self._store.put_many(records)
            self._observer.count(observed.SET)
            self._pending.pop(entry, None)
            if old is not None:
                self._drop_indexes(entry, old, keep=(stamp, expires))
            span.set("evicted", self._enforce_limit())

    def __delitem__(self, key: Key) -> None:
        entry = _entry_key(key)
        with self._observer.span("corvane.Cache.delete"), self._lock:
            if self._live_meta(entry) is None:
                raise KeyError(key)
            self._remove(entry)
            self._observer.count(observed.DELETE)

    def __contains__(self, key: object) -> bool:
        """Whether ``key`` is present and unexpired; counts no hit or miss
        and leaves the access order alone."""
        try:
            entry = _entry_key(key)
        except TypeError:
            return False
        with self._lock:
            return self._live_meta(entry) is not None

    def __iter__(self) -> Iterator[Key]:
        """The keys present now, in byte order of their encoding (``bytes``
        keys before ``str`` keys); a list taken at the call."""
        with self._lock:
            self.expire()
            entries = self._store.list_keys_raw(prefix=_META)
        return iter([_key_of(e[1:]) for e in entries])

    def __len__(self) -> int:
        with self._lock:
            self.expire()
            return len(self._store.list_keys_raw(prefix=_META))

    def clear(self) -> None:
        """Remove every entry (statistics are kept)."""
        with self._lock:
            for prefix in (_ACCESS, _EXPIRY, _META, _VALUE):
                for key in self._store.list_keys_raw(prefix=prefix):
                    self._delete_quietly(key)

    @property
    def _expiring_store(self) -> Store:
        """The store, where it keeps the entries' expiry (a local one)."""
        return cast(Store, self._store)

    def expire(self) -> int:
        """Remove every expired entry now; returns how many."""
        with self._lock:
            # Each expired entry has one expired record key.
            removed = 0
            if self._store_expires:
                removed = sum(1 for key in self._expiring_store.remove_expired_keys()
                              if key[:1] == _META)
                self._observer.count(observed.EXPIRED, removed)
            # Entries written by earlier versions, with their expiry index.
            now = self._now_us()
            while True:
                batch = self._store.list_keys_raw(limit=_SCAN_BATCH, prefix=_EXPIRY)
                due = [k for k in batch if _STAMP.unpack_from(k, 1)[0] <= now]
                for index_key in due:
                    entry = index_key[1 + _STAMP.size :]
                    meta = self._meta(entry)
                    if meta is not None and meta[1] == _STAMP.unpack_from(index_key, 1)[0]:
                        self._remove(entry)
                        self._observer.count(observed.EXPIRED)
                        removed += 1
                    else:
                        self._delete_quietly(index_key)
                if len(due) < len(batch) or len(batch) < _SCAN_BATCH:
                    return removed

    # ----- memoize ------------------------------------------------------

    def memoize(self, ttl: float | _F | None = None, typed: bool = False) -> Any:
        """Decorator: keep each result of the function in this cache, keyed
        by the function's module and qualified name and its arguments.
        Used as ``@cache.memoize`` or, with arguments,
        ``@cache.memoize(ttl=60, typed=True)``.

        A later call with equal arguments, in this process or another that
        opens the same directory, returns the stored result without calling
        the function: numbers, ``str``, ``bytes``, ``None`` and tuples,
        lists, dicts and sets of them are keyed by value (``f(1)`` and
        ``f(1.0)``, dicts filled in another order and sets in a process of
        another hash seed share a key). Other arguments are keyed by their
        pickle (never loaded): equal ones may then be computed again, and
        one that cannot be pickled raises. With ``typed=True`` arguments of
        different types (``1`` and ``1.0``) are cached apart. Results follow
        the cache's value rules (``bytes``/``str`` without a serializer).
        ``ttl`` seconds, or the cache's default, bound each result's life.
        The wrapped function has ``cache_key(*args, **kwargs)`` giving the
        key of a call.
        """
        if callable(ttl):  # @cache.memoize, without parentheses
            return self.memoize(None, typed)(ttl)
        self._check_ttl(ttl)

        def decorate(func: _F) -> _F:
            name = f"{func.__module__}.{func.__qualname__}"
            cache_key = key_function(name, typed)

            @functools.wraps(func)
            def wrapper(*args: Any, **kwargs: Any) -> Any:
                key = cache_key(*args, **kwargs)
                entry = _entry_key(key)
                with self._observer.span("corvane.Cache.get") as span, self._lock:
                    found, value = self._read(entry)
                    self._count_read(found)
                    span.set("hit", int(found))
                if found:
                    return value
                result = func(*args, **kwargs)
                self.set(key, result, ttl=ttl)
                return result

            wrapper.cache_key = cache_key  # type: ignore[attr-defined]
            return wrapper  # type: ignore[return-value]

        return decorate

    def __repr__(self) -> str:
        state = "closed" if self._store.closed else "open"
        return f"<corvane.Cache {self._store.path!r} {state}>"

    # ----- internals ----------------------------------------------------

    @staticmethod
    def _check_ttl(ttl: float | None) -> None:
        if ttl is None:
            return
        if isinstance(ttl, bool) or not 0 < ttl <= MAX_TTL_SECONDS:
            raise ValueError(
                f"ttl must be a positive number of seconds up to {MAX_TTL_SECONDS:.4g}, "
                f"or None for no expiry, not {ttl!r}")

    @staticmethod
    def _now_us() -> int:
        return time.time_ns() // 1000

    def _next_stamp(self) -> int:
        # Strictly increasing within this object, so two accesses in one
        # microsecond still order.
        self._last_stamp = max(self._last_stamp + 1, self._now_us())
        return self._last_stamp

    def _encode(self, value: Any) -> bytes:
        if self._codec is not None:
            return _KIND_SERIALIZED + self._codec[0](value)
        if isinstance(value, str):
            return _KIND_TEXT + value.encode("utf-8", "surrogatepass")
        if isinstance(value, (bytes, bytearray, memoryview)):
            return _KIND_BYTES + bytes(value)
        raise TypeError(
            f"value must be bytes or str, not {type(value).__name__} "
            "(pass serializer='json' or another to store other values)"
        )

    def _decode(self, stored: bytes) -> Any:
        kind, payload = stored[:1], stored[1:]
        if kind == _KIND_BYTES:
            return payload
        if kind == _KIND_TEXT:
            return payload.decode("utf-8", "surrogatepass")
        if kind == _KIND_SERIALIZED and self._codec is not None:
            return self._codec[1](payload)
        raise ValueError(f"cache entry of kind {kind!r} cannot be read with this serializer")

    def _meta(self, entry: bytes) -> tuple[int, int] | None:
        raw = self._store.get(_META + entry, None)
        if raw is None or len(raw) != _META_RECORD.size:
            return None
        stamp, expires = _META_RECORD.unpack(raw)
        return stamp, expires

    def _live_meta(self, entry: bytes) -> tuple[int, int] | None:
        """The entry's record, or None when it is missing or expired (an
        expired entry of an earlier version is removed here; the store
        hides one that expires in it)."""
        meta = self._meta(entry)
        if meta is not None and meta[1] and meta[1] <= self._now_us():
            self._remove(entry)
            self._observer.count(observed.EXPIRED)
            return None
        return meta

    def _count_read(self, found: bool) -> None:
        if found:
            self._hits += 1
            self._observer.count(observed.HIT)
        else:
            self._misses += 1
            self._observer.count(observed.MISS)

    def _read(self, entry: bytes) -> tuple[bool, Any]:
        raw_meta, stored = self._store.get_many([_META + entry, _VALUE + entry])
        if raw_meta is None or len(raw_meta) != _META_RECORD.size:
            return False, None
        expires = _META_RECORD.unpack(raw_meta)[1]
        expired = bool(expires) and expires <= self._now_us()
        if stored is None or expired:
            # Expired (written by an earlier version), or a record left
            # without its value.
            self._remove(entry)
            if expired:
                self._observer.count(observed.EXPIRED)
            return False, None
        value = self._decode(stored)
        self._pending[entry] = self._next_stamp()
        if len(self._pending) >= _PENDING_ACCESS_LIMIT:
            self._write_pending()
        return True, value

    def _write_access(self, entry: bytes, stamp: int) -> None:
        """Move the entry to ``stamp`` in the access index."""
        meta = self._meta(entry)
        if meta is None or meta[0] >= stamp:
            return
        # The record keeps its expiry; the new index key has none, and is
        # stale once the entry expires.
        self._store.put_many([
            (_ACCESS + _STAMP.pack(stamp) + entry, b""),
            (_META + entry, _META_RECORD.pack(stamp, meta[1])),
        ], **({"keep_ttl": True} if self._store_expires else {}))
        self._delete_quietly(_ACCESS + _STAMP.pack(meta[0]) + entry)

    def _write_pending(self) -> None:
        pending, self._pending = self._pending, {}
        for entry, stamp in pending.items():
            self._write_access(entry, stamp)

    def _drop_indexes(self, entry: bytes, meta: tuple[int, int],
                      keep: tuple[int, int] = (0, 0)) -> None:
        """Deletes the index keys of the record `meta`, except a time equal
        to the one in `keep` (the record that replaced it)."""
        if meta[0] != keep[0]:
            self._delete_quietly(_ACCESS + _STAMP.pack(meta[0]) + entry)
        if meta[1] and meta[1] != keep[1]:
            self._delete_quietly(_EXPIRY + _STAMP.pack(meta[1]) + entry)

    def _remove(self, entry: bytes) -> None:
        # The value first, the index keys last: a removal cut short leaves
        # an entry that reads as missing and is still indexed (removed when
        # eviction or expiry meets it), or index keys that are stale.
        self._pending.pop(entry, None)
        meta = self._meta(entry)
        self._delete_quietly(_VALUE + entry)
        self._delete_quietly(_META + entry)
        if meta is not None:
            self._drop_indexes(entry, meta)

    def _delete_quietly(self, key: bytes) -> None:
        try:
            self._store.delete(key)
        except NotFoundError:
            pass

    def _enforce_limit(self) -> int:
        """Evicts until the limit is met; returns how many entries went."""
        evicted = 0
        if self._size_limit is None or self._store.total_bytes <= self._size_limit:
            return evicted
        # Expired entries go before any live one is evicted.
        self.expire()
        target = int(self._size_limit * self._eviction_ratio)
        while self._store.total_bytes > target:
            batch = self._store.list_keys_raw(limit=_SCAN_BATCH, prefix=_ACCESS)
            if not batch:
                return evicted
            for index_key in batch:
                if self._store.total_bytes <= target:
                    return evicted
                entry = index_key[1 + _STAMP.size :]
                if entry in self._pending:  # read since: recently used
                    self._write_access(entry, self._pending.pop(entry))
                    continue
                meta = self._meta(entry)
                if meta is not None and meta[0] == _STAMP.unpack_from(index_key, 1)[0]:
                    self._remove(entry)
                    self._evictions += 1
                    self._observer.count(observed.EVICTION)
                    evicted += 1
                else:
                    self._delete_quietly(index_key)
        return evicted
