"""What a ``corvane.Cache`` opened with ``metrics=True`` or ``traces=True``
reports of its own calls, beside its store's metrics and spans, in the
forms ``Store.metrics()`` and ``Store.take_spans()`` give them, so that one
collector (``corvane.prometheus.StoreCollector``) or bridge
(``corvane.otel.SpanBridge``) takes both.

Counters (``corvane.entry_cache.*``; ``corvane.cache.*`` is RocksDB's block
cache): ``hit_total`` and ``miss_total`` (reads, memoized calls included),
``set_total``, ``delete_total``, ``eviction_total`` (entries removed for
the size limit), ``expired_total`` (entries removed because their time to
live passed). Gauges: ``volume_bytes`` (what ``size_limit`` bounds) and
``size_limit_bytes`` (0: none), read when the metrics are.

Spans: ``corvane.Cache.get`` (attribute ``hit``), ``corvane.Cache.set``
(``value_bytes``, ``evicted``) and ``corvane.Cache.delete``, each with
``status`` (``ok``, ``not_found`` or ``error``); the store calls a cache
call makes have spans of their own, children of the same caller's span.
"""

from __future__ import annotations

import threading
import time
from collections import deque
from collections.abc import Callable
from types import TracebackType
from typing import Any

_PREFIX = "corvane.entry_cache."
HIT, MISS, SET, DELETE = "hit_total", "miss_total", "set_total", "delete_total"
EVICTION, EXPIRED = "eviction_total", "expired_total"
# As the store's span queue: the oldest spans go first once it is full.
_SPAN_CAPACITY = 65536
_NOT_FOUND = 1  # rocksdb::Status::kNotFound, as the store's spans give it
_ERROR = 4  # rocksdb::Status::kIOError: a failure that is not an answer

ParentSource = Callable[[], "tuple[int, int, int, int] | None"]


class _NoSpan:
    """The span of a cache that records none: takes attributes, does nothing."""

    def __enter__(self) -> _NoSpan:
        return self

    def __exit__(self, *exc: object) -> None:
        return None

    def set(self, name: str, value: int) -> None:
        pass


_NO_SPAN = _NoSpan()


class _Span:
    def __init__(self, observer: CacheObserver, name: str) -> None:
        self._observer = observer
        self._name = name
        self._attributes: dict[str, int | str] = {}
        self._parent = observer.caller_span()
        self._start_ns = time.time_ns()

    def __enter__(self) -> _Span:
        return self

    def set(self, name: str, value: int) -> None:
        self._attributes[name] = value

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc_type is None:
            code, label, text = 0, "ok", "OK"
        elif issubclass(exc_type, KeyError):
            code, label, text = _NOT_FOUND, "not_found", "NotFound: "
        else:
            code, label, text = _ERROR, "error", f"{exc_type.__name__}: {exc}"
        self._attributes["status"] = label
        self._observer.finish({
            "name": self._name, "start_ns": self._start_ns, "end_ns": time.time_ns(),
            "attributes": self._attributes, "events": [], "ok": code == 0,
            "code": code, "status": text, "parent": self._parent})


class CacheObserver:
    """The counters and spans of one cache. Thread-safe."""

    def __init__(self, metrics: bool, traces: bool) -> None:
        self.records_metrics = metrics
        self.records_spans = traces
        self._lock = threading.Lock()
        self._counters = dict.fromkeys((HIT, MISS, SET, DELETE, EVICTION, EXPIRED), 0)
        self._spans: deque[dict[str, Any]] = deque()
        self._dropped = 0
        self._parent_source: ParentSource | None = None

    def count(self, name: str, value: int = 1) -> None:
        if not self.records_metrics:
            return
        with self._lock:
            self._counters[name] += value

    def span(self, name: str) -> _Span | _NoSpan:
        """A context manager timing one call: ``with observer.span(...) as s``,
        ``s.set(attribute, value)``; KeyError ends it as not found, any other
        exception as an error."""
        return _Span(self, name) if self.records_spans else _NO_SPAN

    def set_parent_source(self, source: ParentSource | None) -> None:
        self._parent_source = source

    def caller_span(self) -> tuple[int, int, int] | None:
        source = self._parent_source
        found = source() if source is not None else None
        if found is None:
            return None
        high, low, span_id, flags = found
        return (high << 64 | low, span_id, flags)

    def finish(self, span: dict[str, Any]) -> None:
        with self._lock:
            if len(self._spans) >= _SPAN_CAPACITY:
                self._spans.popleft()
                self._dropped += 1
            self._spans.append(span)

    def metrics(self, store_metrics: dict[str, Any], volume: int,
                size_limit: int | None) -> dict[str, Any]:
        """The store's metrics with the cache's counters and gauges added."""
        with self._lock:
            counters = {_PREFIX + name: value for name, value in self._counters.items()}
        store_metrics["counters"].update(counters)
        store_metrics["gauges"][_PREFIX + "volume_bytes"] = float(volume)
        store_metrics["gauges"][_PREFIX + "size_limit_bytes"] = float(size_limit or 0)
        return store_metrics

    def take_spans(self, store_spans: dict[str, Any]) -> dict[str, Any]:
        """The store's spans and the cache's, oldest first."""
        with self._lock:
            own, self._spans = list(self._spans), deque()
            dropped, self._dropped = self._dropped, 0
        spans = sorted(store_spans["spans"] + own, key=lambda s: s["start_ns"])
        return {"spans": spans, "dropped": store_spans["dropped"] + dropped}
