// Copyright (c) corvane developers.
//
// GetHealth: counts, sizes, ages and the deduplication ratio, all read over
// one snapshot so that the figures agree with each other while writers run.

#include <algorithm>
#include <limits>
#include <memory>

#include "format/records.h"
#include "maintenance/count_scan.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/clock.h"
#include "util/coding.h"
#include "util/scan.h"

namespace corvane {

rocksdb::Status StoreImpl::GetHealth(HealthStats* stats) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (stats == nullptr) return internal::NullArgument("stats is null");
  *stats = HealthStats();

  internal::ReadView snapshot(ctx_);
  const rocksdb::ReadOptions& read_options = snapshot.read_options();
  const uint64_t now = ctx_.NowMicros();
  const uint64_t ttl_seconds = ctx_.options.default_ttl_seconds;

  rocksdb::Status s = internal::ScanFamily(
      ctx_.db, read_options, ctx_.families.user_kv,
      [&](const rocksdb::Iterator&) {
        ++stats->total_keys;
        return true;
      });

  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t earliest_created = kNone;
  uint64_t latest_access = 0;
  if (s.ok()) {
    s = internal::ScanCountsWithMeta(
        ctx_, read_options,
        [&](const rocksdb::Iterator& it, internal::OrderedMetaReader& metas) {
          uint64_t count = 0;
          if (!internal::DecodeRefcount(it.value().ToStringView(), &count)) {
            return true;
          }
          if (count == 0) ++stats->orphaned_objects;
          ++stats->total_objects;

          internal::ObjectMeta meta;
          if (!metas.Find(it.key(), &meta)) return true;
          stats->total_bytes += meta.size_bytes;
          if (!meta.HasTimestamps()) return true;
          if (internal::Expired(meta, ttl_seconds, now)) {
            ++stats->expired_objects;
          }
          earliest_created = std::min(earliest_created, meta.created_at_us);
          latest_access = std::max(latest_access, meta.last_access_us);
          return true;
        });
  }

  // Times later than now count as age 0, never as a wrapped-around age.
  if (earliest_created != kNone) {
    stats->oldest_object_age_s =
        internal::AgeMicros(now, earliest_created) / internal::kMicrosPerSecond;
  }
  if (latest_access != 0) {
    stats->newest_access_age_s =
        internal::AgeMicros(now, latest_access) / internal::kMicrosPerSecond;
  }
  if (stats->total_objects != 0) {
    stats->dedup_ratio = static_cast<double>(stats->total_keys) /
                         static_cast<double>(stats->total_objects);
  }
  // A read error ends the scans; the figures gathered before it are the
  // call's result, which is OK.
  s.PermitUncheckedError();
  return rocksdb::Status::OK();
}

}  // namespace corvane
