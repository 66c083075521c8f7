"""Metrics and spans for Python: the native recorders behind
corvane.open(path, metrics=True, traces=True), Store.metrics() and
Store.take_spans(), and the adapters for the real prometheus_client and
OpenTelemetry SDK."""

from __future__ import annotations

import sys
import threading
import time
import warnings
from pathlib import Path
from typing import Any

import pytest

import corvane

prometheus_client = pytest.importorskip("prometheus_client")
otel_sdk_trace = pytest.importorskip("opentelemetry.sdk.trace")
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import (  # noqa: E402
    InMemorySpanExporter,
)
from opentelemetry.trace import StatusCode  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from corvane.otel import SpanBridge  # noqa: E402
from corvane.prometheus import StoreCollector  # noqa: E402


def _workload(store: corvane.Store) -> None:
    """Three puts of two distinct values, a hit, a miss and a delete."""
    store.put("a", "shared")
    store.put("b", "shared")
    store.put("c", "own")
    assert store.get("a") == b"shared"
    assert store.get("missing", None) is None
    store.delete("c")


# The counters the store reports for _workload, by the names it reports
# them under (garbage collection on, no time to live, no eviction).
WORKLOAD_COUNTERS = {
    "corvane.put.calls": 3,
    "corvane.put.ok_total": 3,
    "corvane.put.dedup_hit_total": 1,
    "corvane.put.dedup_miss_total": 2,
    "corvane.put.object_created_total": 2,
    "corvane.get.calls": 2,
    "corvane.get.ok_total": 1,
    "corvane.get.not_found_total": 1,
    "corvane.lru.skip_total": 1,
    "corvane.delete.calls": 1,
    "corvane.delete.ok_total": 1,
    "corvane.gc.deleted_objects_total": 1,
}


@pytest.fixture
def observed(tmp_path: Path) -> corvane.Store:
    store = corvane.open(tmp_path / "db", metrics=True, traces=True)
    yield store
    store.close()


def test_metrics_name_and_count_every_call(observed: corvane.Store) -> None:
    _workload(observed)
    recorded = observed.metrics()
    assert recorded["counters"] == WORKLOAD_COUNTERS
    histograms = recorded["histograms"]
    assert histograms["corvane.put.latency_us"]["count"] == 3
    assert histograms["corvane.get.latency_us"]["count"] == 2
    sizes = histograms["corvane.put.value_bytes"]
    assert (sizes["count"], sizes["sum"], sizes["min"], sizes["max"]) == (3, 15, 3, 6)
    # Every value falls in exactly one bucket; bounds ascend, the last is open.
    bounds = [bound for bound, _ in sizes["buckets"]]
    assert bounds[:4] == [1, 2, 5, 10] and bounds[-1] is None
    assert sum(count for _, count in sizes["buckets"]) == 3
    assert dict(sizes["buckets"])[5] == 1 and dict(sizes["buckets"])[10] == 2


def test_metrics_survive_close_and_add_up_across_threads(tmp_path: Path) -> None:
    store = corvane.open(tmp_path / "db", metrics=True)

    def writer(n: int) -> None:
        for i in range(250):
            store.put(f"t{n}-{i}", f"value {i % 7}")

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    store.close()
    counters = store.metrics()["counters"]
    assert counters["corvane.put.calls"] == counters["corvane.put.ok_total"] == 1000
    assert counters["corvane.put.object_created_total"] == 7
    assert counters["corvane.close.ok_total"] == 1


@pytest.mark.parametrize("call, flag", [("metrics", "metrics=True"), ("take_spans", "traces=True")])
def test_a_store_opened_without_recording_says_how_to_record(
        tmp_path: Path, call: str, flag: str) -> None:
    with corvane.open(tmp_path / "db") as store:
        with pytest.raises(ValueError, match=flag):
            getattr(store, call)()
        store.put("k", "v")  # the plain store works as ever


def test_spans_carry_the_store_names_attributes_and_status(observed: corvane.Store) -> None:
    _workload(observed)
    with pytest.raises(corvane.NotFoundError):
        observed.delete("missing")
    taken = observed.take_spans()
    assert taken["dropped"] == 0
    spans = taken["spans"]
    assert [s["name"] for s in spans] == [
        "corvane.Put", "corvane.Put", "corvane.Put", "corvane.Get", "corvane.Get",
        "corvane.Delete", "corvane.Delete"]
    first = spans[0]
    assert first["attributes"]["key_bytes"] == 1 and first["attributes"]["value_bytes"] == 6
    assert first["attributes"]["dedup_hit"] == 0 and spans[1]["attributes"]["dedup_hit"] == 1
    assert first["ok"] and first["status"] == "OK"
    assert 0 < first["start_ns"] <= first["end_ns"] <= spans[1]["start_ns"]
    assert abs(first["start_ns"] / 1e9 - time.time()) < 600
    missing = spans[4]
    assert (missing["ok"], missing["code"], missing["attributes"]["status"]) == (
        False, 1, "not_found")
    failed = spans[-1]
    assert (failed["ok"], failed["code"], failed["status"]) == (False, 1, "NotFound: ")
    assert observed.take_spans() == {"spans": [], "dropped": 0}


def test_a_full_span_queue_drops_the_oldest_and_counts_them(observed: corvane.Store) -> None:
    extra = 10
    for i in range(65536 + extra):
        observed.get("missing", None)
    observed.put("last", "v")
    taken = observed.take_spans()
    assert taken["dropped"] == extra + 1
    assert len(taken["spans"]) == 65536
    assert taken["spans"][-1]["name"] == "corvane.Put"


def test_prometheus_collector_exports_through_the_real_client(observed: corvane.Store) -> None:
    registry = prometheus_client.CollectorRegistry()
    registry.register(StoreCollector(observed, namespace="app"))
    _workload(observed)
    text = prometheus_client.generate_latest(registry).decode()
    families = {f.name: f for f in
                text_string_to_metric_families(text)}
    assert families["app_corvane_put_calls"].type == "counter"
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
               for f in families.values() for s in f.samples}
    assert samples[("app_corvane_put_calls_total", ())] == 3
    assert samples[("app_corvane_get_not_found_total", ())] == 1
    assert families["app_corvane_put_value_bytes"].type == "histogram"
    assert samples[("app_corvane_put_value_bytes_bucket", (("le", "5.0"),))] == 1
    assert samples[("app_corvane_put_value_bytes_bucket", (("le", "10.0"),))] == 3
    assert samples[("app_corvane_put_value_bytes_bucket", (("le", "+Inf"),))] == 3
    assert samples[("app_corvane_put_value_bytes_sum", ())] == 15
    # A second scrape sees later calls.
    observed.put("d", "more")
    again = prometheus_client.generate_latest(registry).decode()
    assert "app_corvane_put_calls_total 4.0" in again


def test_prometheus_collector_refuses_a_store_without_metrics(tmp_path: Path) -> None:
    with corvane.open(tmp_path / "db", traces=True) as store:
        with pytest.raises(ValueError, match="metrics=True"):
            StoreCollector(store)


def _otel() -> tuple[Any, InMemorySpanExporter]:
    exporter = InMemorySpanExporter()
    provider = otel_sdk_trace.TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider.get_tracer("test"), exporter


def test_span_bridge_creates_opentelemetry_spans(observed: corvane.Store) -> None:
    tracer, exporter = _otel()
    bridge = SpanBridge(observed, tracer=tracer)
    _workload(observed)
    assert bridge.export() == 6
    spans = exporter.get_finished_spans()
    assert [s.name for s in spans] == [
        "corvane.Put", "corvane.Put", "corvane.Put", "corvane.Get", "corvane.Get",
        "corvane.Delete"]
    recorded_start = spans[0].start_time
    attributes = dict(spans[0].attributes or {})
    assert attributes["value_bytes"] == attributes["corvane.value_bytes"] == 6
    # Every attribute is under the prefix; only the three earlier names
    # are kept bare beside it.
    assert attributes["corvane.key_bytes"] == 1 and attributes["corvane.dedup_hit"] == 0
    assert {name for name in attributes if not name.startswith("corvane.")} == {
        "value_bytes", "status", "attempts"}
    assert recorded_start is not None and spans[0].end_time is not None
    assert recorded_start <= spans[0].end_time <= (spans[1].start_time or 0)
    assert spans[0].status.status_code == StatusCode.UNSET
    assert spans[4].status.status_code == StatusCode.UNSET  # a miss is an answer
    assert bridge.export() == 0
    bridge.close()


class _FailedCallStore:
    """Stands in for a store whose one recorded call failed (a lock wait
    that timed out), which a test cannot provoke on demand."""

    def __init__(self) -> None:
        self.spans = [{"name": "corvane.Put", "start_ns": 1_000, "end_ns": 2_000,
                       "attributes": {"status": "timed_out", "attempts": 4},
                       "events": [("retry.user_key_lock", 1_500)], "ok": False,
                       "code": 9, "status": "Operation timed out: "}]

    def take_spans(self) -> dict[str, Any]:
        spans, self.spans = self.spans, []
        return {"spans": spans, "dropped": 0}


def test_span_bridge_marks_a_failed_call_as_error() -> None:
    tracer, exporter = _otel()
    SpanBridge(_FailedCallStore(), tracer=tracer).close()  # type: ignore[arg-type]
    (span,) = exporter.get_finished_spans()
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description == "Operation timed out: "
    assert (span.start_time, span.end_time) == (1_000, 2_000)
    assert [(e.name, e.timestamp) for e in span.events] == [("retry.user_key_lock", 1_500)]
    assert dict(span.attributes or {}) == {
        "corvane.status": "timed_out", "corvane.attempts": 4,
        "status": "timed_out", "attempts": 4}
    assert span.parent is None


def test_span_bridge_exports_periodically_and_at_close(observed: corvane.Store) -> None:
    tracer, exporter = _otel()
    with SpanBridge(observed, tracer=tracer, interval_seconds=0.05):
        observed.put("k", "v")
        deadline = time.monotonic() + 30
        while not exporter.get_finished_spans() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [s.name for s in exporter.get_finished_spans()] == ["corvane.Put"]
        observed.get("k")
        observed.close()  # the spans recorded before the close still arrive
    assert [s.name for s in exporter.get_finished_spans()] == ["corvane.Put", "corvane.Get"]


def test_span_bridge_warns_about_dropped_spans(observed: corvane.Store) -> None:
    tracer, exporter = _otel()
    bridge = SpanBridge(observed, tracer=tracer)
    for _ in range(65536 + 5):
        observed.get("missing", None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert bridge.export() == 65536
    assert any("dropped 5 spans" in str(w.message) for w in caught)
    bridge.close()


def test_spans_are_children_of_the_callers_current_span(observed: corvane.Store) -> None:
    """Each thread's calls land under the span current in that thread when
    it called, however late the bridge exports them; a call made with no
    current span gives a root span."""
    tracer, exporter = _otel()
    bridge = SpanBridge(observed, tracer=tracer, interval_seconds=0.05)
    requests: dict[str, Any] = {}

    def handle(name: str) -> None:
        with tracer.start_as_current_span(name) as request:
            requests[name] = request.get_span_context()
            observed.put(name, "value")
            observed.get(name)

    threads = [threading.Thread(target=handle, args=(f"request-{n}",)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    observed.get("request-0")  # outside any span
    bridge.close()
    by_span_id = {request.span_id: request for request in requests.values()}
    *inside, outside = [s for s in exporter.get_finished_spans()
                        if s.name.startswith("corvane.")]
    under: dict[int, list[str]] = {}
    for span in inside:
        assert span.parent is not None
        request = by_span_id[span.parent.span_id]
        assert span.context.trace_id == request.trace_id
        under.setdefault(request.span_id, []).append(span.name)
    assert sorted(under.values()) == [["corvane.Put", "corvane.Get"]] * 3
    assert (outside.name, outside.parent) == ("corvane.Get", None)
    assert outside.context.trace_id not in {r.trace_id for r in requests.values()}


def test_a_failing_span_parent_source_changes_no_outcome(
        observed: corvane.Store, monkeypatch: pytest.MonkeyPatch) -> None:
    def broken() -> None:
        raise RuntimeError("no context here")

    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    observed._set_span_parent_source(broken)
    observed.put("k", "v")
    assert [str(r.exc_value) for r in reported] == ["no context here"]
    observed._set_span_parent_source(None)
    assert observed.get("k") == b"v"
    assert [s["parent"] for s in observed.take_spans()["spans"]] == [None, None]


def test_a_cache_reports_its_own_counters_beside_its_stores(tmp_path: Path) -> None:
    with corvane.Cache(tmp_path / "cache", size_limit=4000, metrics=True) as cache:
        cache["a"] = "x" * 1000
        assert cache["a"] == "x" * 1000
        assert cache.get("missing") is None
        del cache["a"]
        for i in range(8):  # distinct values of 1,000 bytes: some are evicted
            cache[f"k{i}"] = str(i) * 1000
        cache.set("short", "v", ttl=0.001)
        deadline = time.monotonic() + 30
        while "short" in cache and time.monotonic() < deadline:
            time.sleep(0.005)
        assert cache.expire() == 1
        recorded = cache.metrics()
        counters = recorded["counters"]
        stats = cache.stats()
        assert stats.evictions > 0
        assert {name: counters[f"corvane.entry_cache.{name}"] for name in (
            "hit_total", "miss_total", "set_total", "delete_total", "eviction_total",
            "expired_total")} == {
            "hit_total": 1, "miss_total": 1, "set_total": 10, "delete_total": 1,
            "eviction_total": stats.evictions, "expired_total": 1}
        assert counters["corvane.put.calls"] >= 10  # the store's own, beside
        assert recorded["gauges"]["corvane.entry_cache.volume_bytes"] == cache.volume
        assert recorded["gauges"]["corvane.entry_cache.size_limit_bytes"] == 4000
        registry = prometheus_client.CollectorRegistry()
        registry.register(StoreCollector(cache))
        text = prometheus_client.generate_latest(registry).decode()
        assert "corvane_entry_cache_hit_total 1.0" in text
        assert f"corvane_entry_cache_eviction_total {float(stats.evictions)}" in text
        assert "corvane_store_total_keys" in text


def test_cache_spans_reach_opentelemetry_under_the_callers_span(tmp_path: Path) -> None:
    tracer, exporter = _otel()
    with corvane.Cache(tmp_path / "cache", traces=True) as cache:
        bridge = SpanBridge(cache, tracer=tracer)
        with tracer.start_as_current_span("request") as request:
            cache["k"] = "value"
            assert cache["k"] == "value"
            assert cache.get("missing") is None
            del cache["k"]
        bridge.close()
    spans = [s for s in exporter.get_finished_spans() if s.name != "request"]
    own = [s for s in spans if s.name.startswith("corvane.Cache.")]
    assert [s.name for s in own] == ["corvane.Cache.set", "corvane.Cache.get",
                                     "corvane.Cache.get", "corvane.Cache.delete"]
    assert {s.name for s in spans} > {"corvane.Put", "corvane.Get"}  # the store's
    for span in spans:
        assert span.parent is not None and span.parent.span_id == request.context.span_id
    hit, miss = (dict(s.attributes or {}) for s in own[1:3])
    assert (hit["corvane.hit"], hit["corvane.status"]) == (1, "ok")
    assert (miss["corvane.hit"], miss["corvane.status"]) == (0, "not_found")
    assert miss is not None and own[2].status.status_code == StatusCode.UNSET
    assert dict(own[0].attributes or {})["corvane.value_bytes"] == 5


def test_a_cache_opened_without_recording_says_how_to_record(tmp_path: Path) -> None:
    with corvane.Cache(tmp_path / "cache") as cache:
        with pytest.raises(ValueError, match="metrics=True"):
            cache.metrics()
        with pytest.raises(ValueError, match="traces=True"):
            cache.take_spans()
        cache["k"] = "v"  # the plain cache works as ever
    with pytest.raises(ValueError, match="shared=True takes no metrics or traces"):
        corvane.Cache(tmp_path / "shared", shared=True, metrics=True)
