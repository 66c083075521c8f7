// Copyright (c) corvane developers.
//
// GetHealth: counts, sizes, ages and the deduplication ratio, all read over
// one snapshot so that the figures agree with each other while writers run.

#include <algorithm>
#include <limits>
#include <memory>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/coding.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "internal/ordered_meta_reader.h"
#include "internal/snapshot.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

rocksdb::Status Store::GetHealth(HealthStats* stats) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (stats == nullptr) return internal::NullArgument("stats is null");
  *stats = HealthStats();

  internal::ScopedSnapshot snapshot(db_);
  const rocksdb::ReadOptions& read_options = snapshot.read_options();
  const uint64_t now = GetWallClockMicros();

  // Iterator errors end a scan; the figures gathered so far are reported.
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(read_options, user_kv_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++stats->total_keys;
  }

  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t earliest_created = kNone;
  uint64_t latest_access = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(read_options, refcount_cf_));
    internal::OrderedMetaReader metas(db_, read_options, object_meta_cf_);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      uint64_t count = 0;
      if (!internal::DecodeRefcount(it->value().ToStringView(), &count)) {
        continue;
      }
      if (count == 0) ++stats->orphaned_objects;
      ++stats->total_objects;

      internal::ObjectMeta meta;
      if (!metas.Find(it->key(), &meta)) continue;
      stats->total_bytes += meta.size_bytes;
      if (!meta.HasTimestamps()) continue;
      if (Expired(meta, now)) ++stats->expired_objects;
      earliest_created = std::min(earliest_created, meta.created_at_us);
      latest_access = std::max(latest_access, meta.last_access_us);
    }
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
  return rocksdb::Status::OK();
}

}  // namespace corvane
