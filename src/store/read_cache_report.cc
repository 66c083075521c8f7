// Copyright (c) corvane developers.
//
// GetReadCacheStats and EmitReadCacheMetrics: the read cache's lookups
// and bytes, which EmitCacheMetrics' block-cache counters do not see.

#include "corvane/metrics_sink.h"
#include "corvane/read_cache_stats.h"
#include "observability/names.h"
#include "store/messages.h"
#include "store/read_cache.h"
#include "store/store_impl.h"

namespace corvane {

// Takes the read cache's counters, summed over its shards, to two places: a caller's
// ReadCacheStats and the store's metrics sink. EmitReadCacheMetrics obtains its numbers through
// GetReadCacheStats, so both share one usability check and one snapshot shape. The result is built
// in a local and copied out at the end, which leaves *stats untouched on an error.
rocksdb::Status StoreImpl::GetReadCacheStats(ReadCacheStats* stats) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (stats == nullptr) return internal::NullArgument("stats is null");
  ReadCacheStats found;
  // A store without a read cache is no error: `found` stays as constructed and the call returns
  // OK.
  if (const internal::ReadCache* cache = ctx_.read_cache.get()) {
    const internal::ReadCache::Stats counted = cache->GetStats();
    found.hits = counted.hits;
    found.misses = counted.misses;
    found.bytes_held = counted.bytes_held;
    found.capacity_bytes = ctx_.options.read_cache_bytes;
  }
  *stats = found;
  return rocksdb::Status::OK();
}

void StoreImpl::EmitReadCacheMetrics() {
  MetricsSink* sink = ctx_.options.metrics_sink.get();
  ReadCacheStats stats;
  // With no sink the shards are not summed at all; a failed status ends here, as this method
  // returns nothing.
  if (sink == nullptr || !GetReadCacheStats(&stats).ok()) return;
  sink->Gauge(internal::metric::kReadCacheHits,
              static_cast<double>(stats.hits));
  sink->Gauge(internal::metric::kReadCacheMisses,
              static_cast<double>(stats.misses));
  sink->Gauge(internal::metric::kReadCacheBytesHeld,
              static_cast<double>(stats.bytes_held));
  sink->Gauge(internal::metric::kReadCacheCapacityBytes,
              static_cast<double>(stats.capacity_bytes));
}

}  // namespace corvane
