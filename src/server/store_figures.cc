// Copyright (c) corvane developers.

#include "server/store_figures.h"

namespace corvane::server {
namespace {

// Collects a store's figures for display by filtering a StoreReport by group bits and, for gauges,
// adding the read cache's counters. Both entry points clear *out only once every store call has
// succeeded, so a failure leaves the caller's list as it was.
void AppendFigures(const StoreReport& report, unsigned groups,
                   std::vector<Figure>* out) {
  for (const Figure& f : report.Figures()) {
    // Groups are bits, so one shared bit is enough.
    if ((f.groups & groups) != 0) out->push_back(f);
  }
}

Figure Count(const char* name, uint64_t value, const char* meaning) {
  return Figure{name, StoreReport::kGauge, false, value, 0.0, meaning};
}

}  // namespace

rocksdb::Status ReportFigures(const Store& store, unsigned groups,
                              std::vector<Figure>* out) {
  StoreReport report;
  rocksdb::Status s = store.GetReport(&report);
  if (!s.ok()) return s;
  out->clear();
  AppendFigures(report, groups, out);
  return s;
}

rocksdb::Status GaugeFigures(const Store& store, std::vector<Figure>* out) {
  StoreReport report;
  rocksdb::Status s = store.GetLastReport(&report);
  // Only a missing report triggers the full walk; other errors go to the caller.
  if (s.IsNotFound()) s = store.GetReport(&report);
  if (!s.ok()) return s;
  ReadCacheStats cache;
  s = store.GetReadCacheStats(&cache);
  if (!s.ok()) return s;
  out->clear();
  AppendFigures(report, StoreReport::kGauge, out);
  // Appended after the report's gauges; the cache counters are fetched on each call, even when the
  // report is old.
  out->push_back(Count("read_cache_hits", cache.hits,
                       "read cache lookups answered since open"));
  out->push_back(Count("read_cache_misses", cache.misses,
                       "read cache lookups not answered since open"));
  out->push_back(Count("read_cache_bytes_held", cache.bytes_held,
                       "bytes the read cache's entries take now"));
  out->push_back(Count("read_cache_capacity_bytes", cache.capacity_bytes,
                       "the read cache's bound (read_cache_bytes)"));
  return s;
}

}  // namespace corvane::server
