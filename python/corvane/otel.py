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
names, attributes and events and their recorded times, and the status
ERROR (with the store's status text) for a failed call; a key that is not
there is an answer, not a failure, and leaves the status unset. Each becomes a root
span: the store's calls do not know the caller's current span. ``export()``
does this for everything recorded so far; with ``interval_seconds`` a
daemon thread calls it periodically until ``close()``, which exports the
rest.
"""

from __future__ import annotations

import threading
import warnings
from types import TracebackType
from typing import Any

from opentelemetry import trace
from opentelemetry.trace import Status, StatusCode

from ._corvane import Store

_INSTRUMENTATION = "corvane"
_NOT_FOUND = 1  # rocksdb::Status::kNotFound


class SpanBridge:
    """Turns the spans of one store into OpenTelemetry spans.

    ``tracer`` is the OpenTelemetry tracer to create them with; by default
    ``opentelemetry.trace.get_tracer("corvane")`` of the global tracer
    provider. ``store`` must have been opened with ``traces=True``
    (``ValueError`` otherwise).
    """

    def __init__(self, store: Store, tracer: trace.Tracer | None = None,
                 interval_seconds: float | None = None) -> None:
        self._store = store
        self._tracer = tracer or trace.get_tracer(_INSTRUMENTATION)
        self._lock = threading.Lock()
        self.export()  # refuses a store that records no spans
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
        # The store's spans can be taken after it is closed too.
        self.export()

    def __enter__(self) -> SpanBridge:
        return self

    def __exit__(self, exc_type: type[BaseException] | None,
                 exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()

    def _run(self, interval_seconds: float) -> None:
        while not self._stop.wait(interval_seconds):
            self.export()

    def _emit(self, recorded: dict[str, Any]) -> None:
        span = self._tracer.start_span(
            recorded["name"], start_time=recorded["start_ns"],
            attributes=recorded["attributes"])
        for name, time_ns in recorded["events"]:
            span.add_event(name, timestamp=time_ns)
        if not recorded["ok"] and recorded["code"] != _NOT_FOUND:
            span.set_status(Status(StatusCode.ERROR, recorded["status"]))
        span.end(end_time=recorded["end_ns"])

