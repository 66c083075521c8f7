"""Export a store's metrics to Prometheus through ``prometheus_client``.

Needs the optional dependency (``pip install "corvane[prometheus]"``) and a
store opened with ``corvane.open(path, metrics=True)``::

    import prometheus_client
    import corvane
    from corvane.prometheus import StoreCollector

    store = corvane.open("/path/to/db", metrics=True)
    prometheus_client.REGISTRY.register(StoreCollector(store))
    prometheus_client.start_http_server(9100)

Each scrape reads the store's recorded metrics once. A metric's name is the
store's with every character Prometheus does not allow (the dots) made an
underscore, after an optional ``namespace``: ``corvane.put.calls`` becomes the
counter ``corvane_put_calls_total``, ``corvane.put.latency_us`` the histogram
``corvane_put_latency_us`` (its buckets bounded at 1, 2, 5, 10, ... in the
metric's own unit: microseconds, bytes or a count, as its name says).
"""

from __future__ import annotations

import re
from collections.abc import Iterator

from prometheus_client.core import (
    CounterMetricFamily,
    GaugeMetricFamily,
    HistogramMetricFamily,
    Metric,
)
from prometheus_client.registry import Collector

from ._corvane import Store

_NOT_ALLOWED = re.compile(r"[^a-zA-Z0-9_:]")


def metric_name(name: str, namespace: str = "") -> str:
    """The Prometheus name of the store's metric ``name``."""
    full = f"{namespace}_{name}" if namespace else name
    return _NOT_ALLOWED.sub("_", full)


class StoreCollector(Collector):
    """A collector of one store's metrics, for ``REGISTRY.register``.

    ``store`` must have been opened with ``metrics=True``
    (``ValueError`` otherwise, raised here rather than at the first
    scrape). The collector keeps reporting after the store is closed: the
    figures then stay as they were at the close.
    """

    def __init__(self, store: Store, namespace: str = "") -> None:
        store.metrics()  # refuses a store that records none
        self._store = store
        self._namespace = namespace

    def collect(self) -> Iterator[Metric]:
        recorded = self._store.metrics()
        for name, total in sorted(recorded["counters"].items()):
            counter = CounterMetricFamily(
                metric_name(name, self._namespace), f"corvane counter {name}")
            counter.add_metric([], total)
            yield counter
        for name, level in sorted(recorded["gauges"].items()):
            yield GaugeMetricFamily(
                metric_name(name, self._namespace), f"corvane gauge {name}", value=level)
        for name, dist in sorted(recorded["histograms"].items()):
            buckets: list[tuple[str, float]] = []
            cumulative = 0
            for bound, count in dist["buckets"]:
                cumulative += count
                if bound is not None:
                    buckets.append((repr(float(bound)), cumulative))
            buckets.append(("+Inf", dist["count"]))
            yield HistogramMetricFamily(
                metric_name(name, self._namespace), f"corvane histogram {name}",
                buckets=buckets, sum_value=dist["sum"])
