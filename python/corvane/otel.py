"""Hand a store's spans to OpenTelemetry.

Needs the optional dependency (``pip install "corvane[otel]"``) and a store
opened with ``corvane.open(path, traces=True)``::

    import corvane
    from corvane.otel import SpanBridge

    store = corvane.open("/path/to/db", traces=True)
    with SpanBridge(store, interval_seconds=1.0):
        store.put("key", "value")   # becomes an OpenTelemetry span "corvane.Put"

The store records its spans natively, without the interpreter lock; the
bridge turns them into OpenTelemetry spans afterwards, with the store's
names, events and their recorded times, and the status ERROR (with the
store's status text) for a failed call; a key that is not there is an
answer, not a failure, and leaves the status unset. ``export()`` does this
for everything recorded so far; with ``interval_seconds`` a daemon thread
calls it periodically until ``close()``, which exports the rest.

Each span is a child of the span that was current in the caller's
OpenTelemetry context when it called the store (its trace id, span id and
trace flags; not its trace state), or a root span when none was, however
late it is exported. While a bridge is installed, each call of the store
reads the caller's current span (about a microsecond).

Attributes are named ``corvane.<name>`` after the store's attribute
(``corvane.key_bytes``, ``corvane.value_bytes``, ``corvane.status``,
...); ``status``, ``attempts`` and ``value_bytes`` are also set under
their bare names, as earlier releases named them.

A ``corvane.Cache`` is bridged the same way: ``SpanBridge(cache)``
exports its own spans (``corvane.Cache.get``, ...) and those of its store.
"""

from __future__ import annotations

import threading
import warnings
from types import TracebackType
from typing import Any

from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.trace import NonRecordingSpan, SpanContext, Status, StatusCode, TraceFlags

from ._cache import Cache
from ._corvane import Store

_INSTRUMENTATION = "corvane"
_NOT_FOUND = 1  # rocksdb::Status::kNotFound
_ATTRIBUTE_PREFIX = "corvane."
# Attribute names set without the prefix too: the names earlier releases
# gave them, which exporters' users may have come to rely on.
_BARE_ATTRIBUTES = frozenset({"status", "attempts", "value_bytes"})
_LOW_64 = (1 << 64) - 1


def caller_span() -> tuple[int, int, int, int] | None:
    """The span current in the caller's OpenTelemetry context, as the store
    records it for its spans: (high and low halves of the trace id, span
    id, trace flags), or None when there is no valid current span."""
    found = trace.get_current_span().get_span_context()
    if not found.is_valid:
        return None
    return (found.trace_id >> 64, found.trace_id & _LOW_64, found.span_id,
            int(found.trace_flags))


def _parent_context(parent: tuple[int, int, int] | None) -> otel_context.Context:
    """The context a recorded span is started in: its caller's span, or an
    empty context (a root span, whatever is current where it is exported)."""
    if parent is None:
        return otel_context.Context()
    trace_id, span_id, flags = parent
    return trace.set_span_in_context(NonRecordingSpan(SpanContext(
        trace_id, span_id, is_remote=False, trace_flags=TraceFlags(flags))))


def _attributes(recorded: dict[str, Any]) -> dict[str, Any]:
    named = {_ATTRIBUTE_PREFIX + name: value for name, value in recorded.items()}
    named.update((name, value) for name, value in recorded.items()
                 if name in _BARE_ATTRIBUTES)
    return named


class SpanBridge:
    """Turns the spans of one store into OpenTelemetry spans.

    ``tracer`` is the OpenTelemetry tracer to create them with; by default
    ``opentelemetry.trace.get_tracer("corvane")`` of the global tracer
    provider. ``store`` (a ``Store`` or a ``corvane.Cache``) must have been
    opened with ``traces=True`` (``ValueError`` otherwise). From then on
    until ``close()`` each call of the store records the caller's current
    span as its spans' parent.
    """

    def __init__(self, store: Store | Cache, tracer: trace.Tracer | None = None,
                 interval_seconds: float | None = None) -> None:
        self._store = store
        self._tracer = tracer or trace.get_tracer(_INSTRUMENTATION)
        self._lock = threading.Lock()
        self.export()  # refuses a store that records no spans
        self._set_parent_source(caller_span)
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        if interval_seconds is not None:
            if not interval_seconds > 0:
                raise ValueError("interval_seconds must be positive")
            self._thread = threading.Thread(
                target=self._run, args=(interval_seconds,),
                name="corvane-span-bridge", daemon=True)
            self._thread.start()

    def export(self) -> int:
        """Creates an OpenTelemetry span for every span the store finished
        since the last export; returns how many. Warns (``RuntimeWarning``)
        when the store dropped spans because none were taken for long."""
        with self._lock:
            taken = self._store.take_spans()
            for recorded in taken["spans"]:
                self._emit(recorded)
        if taken["dropped"]:
            warnings.warn(f"corvane dropped {taken['dropped']} spans before they were "
                          "exported: export more often", RuntimeWarning, stacklevel=2)
        return len(taken["spans"])

    def close(self) -> None:
        """Stops the periodic export, if any, and exports what is left.
        Harmless to call twice."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._set_parent_source(None)
        # The store's spans can be taken after it is closed too.
        self.export()

    def __enter__(self) -> SpanBridge:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()

    def _set_parent_source(self, source: Any) -> None:
        setter = getattr(self._store, "_set_span_parent_source", None)
        if setter is not None:
            setter(source)

    def _run(self, interval_seconds: float) -> None:
        while not self._stop.wait(interval_seconds):
            self.export()

    def _emit(self, recorded: dict[str, Any]) -> None:
        span = self._tracer.start_span(
            recorded["name"], context=_parent_context(recorded.get("parent")),
            start_time=recorded["start_ns"], attributes=_attributes(recorded["attributes"]))
        for name, time_ns in recorded["events"]:
            span.add_event(name, timestamp=time_ns)
        if not recorded["ok"] and recorded["code"] != _NOT_FOUND:
            span.set_status(Status(StatusCode.ERROR, recorded["status"]))
        span.end(end_time=recorded["end_ns"])

