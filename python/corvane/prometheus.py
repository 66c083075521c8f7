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

Beside them, gauges an operator alerts on, named after the store's table of
figures (the same names ``Store.report()``, the command line and the
server's INFO use):

- from the store's last report (``Store.last_report()``: the last
  ``report()``, ``space_usage()`` or ``get_health()`` through this store),
  not read afresh, since a report walks the whole store:
  ``corvane_store_total_keys``, ``corvane_store_total_objects``,
  ``corvane_store_total_bytes`` (each distinct value once),
  ``corvane_store_logical_bytes`` (as if each key held its own copy),
  ``corvane_store_disk_bytes`` (every file of the store's directory), and
  ``corvane_store_report_age_s``, how many seconds old that report is. The
  collector makes one report when it is made, if the store has none yet;
  a program that wants fresher figures calls ``store.report()`` when it
  suits it (or passes ``report_every_s``);
- read now, cheaply: the store's read cache, ``corvane_read_cache_hits``
  and ``corvane_read_cache_misses`` (lookups since open),
  ``corvane_read_cache_bytes_held`` and ``corvane_read_cache_capacity_bytes``.
  ``corvane_cache_hit_total`` counts RocksDB's block cache only, which a
  get answered by the read cache never reaches.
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

from ._cache import Cache
from ._client import RemoteStore
from ._corvane import Store
from ._figures import in_group

_NOT_ALLOWED = re.compile(r"[^a-zA-Z0-9_:]")


def metric_name(name: str, namespace: str = "") -> str:
    """The Prometheus name of the store's metric ``name``."""
    full = f"{namespace}_{name}" if namespace else name
    return _NOT_ALLOWED.sub("_", full)


class StoreCollector(Collector):
    """A collector of one store's metrics, for ``REGISTRY.register``.

    ``store`` (a ``Store`` or a ``corvane.Cache``, whose metrics include
    its store's) must have been opened with ``metrics=True``
    (``ValueError`` otherwise, raised here rather than at the first
    scrape). The collector keeps reporting after the store is closed: the
    figures then stay as they were at the close.

    ``report_every_s``: when set, a scrape whose store's last report is
    older than this many seconds makes a new one first (a walk of the
    whole store, on the scraping thread). By default the collector walks
    the store only when it is made and the store has no report yet.
    """

    def __init__(self, store: Store | Cache, namespace: str = "",
                 report_every_s: float | None = None) -> None:
        store.metrics()  # refuses a store that records none
        self._store = store
        # A cache's metrics come with its store's; its reports are its store's.
        self._reported: Store | RemoteStore = store.store if isinstance(store, Cache) else store
        self._namespace = namespace
        self._report_every_s = report_every_s
        if self._reported.last_report() is None:
            self._reported.report()
        self._last_report: dict[str, int | float] | None = self._reported.last_report()

    def _store_gauges(self) -> Iterator[Metric]:
        """The gauges of the last report; the figures at the close once the
        store is closed."""
        try:
            report = self._reported.last_report()
            if (self._report_every_s is not None and report is not None
                    and report["report_age_s"] >= self._report_every_s):
                self._reported.report()
                report = self._reported.last_report()
            self._last_report = report
        except ValueError:  # closed: the figures stay as they were
            pass
        if self._last_report is None:
            return
        for figure in in_group("gauge"):
            yield GaugeMetricFamily(
                metric_name(f"corvane.store.{figure.name}", self._namespace),
                figure.meaning, value=self._last_report[figure.name])

    def collect(self) -> Iterator[Metric]:
        yield from self._store_gauges()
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
