// Copyright (c) corvane developers.
//
// Sweep and Prune: a read-only scan of the counts over one snapshot that
// collects the objects to remove, then one small removal transaction per
// collected object (removal.cc). Keys are never touched: keys of a removed
// object stay and read as missing.

#include <memory>
#include <string>
#include <vector>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/coding.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "internal/ordered_meta_reader.h"
#include "internal/snapshot.h"
#include "observability/names.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

std::vector<std::string> Store::CollectSweepCandidates(uint64_t now_us) const {
  RemovalLimits limits;
  limits.now_us = now_us;
  // A time to live too large for microseconds expires nothing: no need to
  // read any metadata then.
  const bool ttl_set = options_.default_ttl_seconds != 0 &&
                       internal::FitsInMicros(options_.default_ttl_seconds);
  std::vector<std::string> ids;
  internal::ScopedSnapshot snapshot(db_);
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(snapshot.read_options(), refcount_cf_));
  internal::OrderedMetaReader metas(db_, snapshot.read_options(),
                                    object_meta_cf_);
  // A read error ends the scan; what was collected is still removed.
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    uint64_t count = 0;
    if (!internal::DecodeRefcount(it->value().ToStringView(), &count)) {
      continue;
    }
    if (count != 0) {
      if (!ttl_set) continue;
      internal::ObjectMeta meta;
      if (!metas.Find(it->key(), &meta) ||
          !QualifiesByTime(RemovalRule::kOrphanOrExpired, limits, meta)) {
        continue;
      }
    }
    ids.emplace_back(it->key().data(), it->key().size());
  }
  return ids;
}

std::vector<std::string> Store::CollectPruneCandidates(
    const RemovalLimits& limits) const {
  std::vector<std::string> ids;
  internal::ScopedSnapshot snapshot(db_);
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(snapshot.read_options(), refcount_cf_));
  internal::OrderedMetaReader metas(db_, snapshot.read_options(),
                                    object_meta_cf_);
  // The count itself is not read: prune ignores it, even a malformed one.
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    internal::ObjectMeta meta;
    if (metas.Find(it->key(), &meta) &&
        QualifiesByTime(RemovalRule::kOldOrIdle, limits, meta)) {
      ids.emplace_back(it->key().data(), it->key().size());
    }
  }
  return ids;
}

rocksdb::Status Store::Sweep(uint64_t* deleted_count) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (deleted_count == nullptr) {
    return internal::NullArgument("deleted_count is null");
  }
  *deleted_count = 0;
  RemovalLimits limits;
  limits.now_us = GetWallClockMicros();
  *deleted_count =
      RemoveObjects(CollectSweepCandidates(limits.now_us),
                    RemovalRule::kOrphanOrExpired, limits);
  if (MetricsSink* sink = options_.metrics_sink.get()) {
    sink->Counter(internal::metric::kSweepDeletedTotal,
                  static_cast<int64_t>(*deleted_count));
  }
  return rocksdb::Status::OK();
}

rocksdb::Status Store::Prune(uint64_t max_age_seconds,
                             uint64_t max_idle_seconds,
                             uint64_t* deleted_count) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (deleted_count == nullptr) {
    return internal::NullArgument("deleted_count is null");
  }
  *deleted_count = 0;
  RemovalLimits limits;
  limits.now_us = GetWallClockMicros();
  limits.max_age_seconds = max_age_seconds;
  limits.max_idle_seconds = max_idle_seconds;
  if (max_age_seconds == 0 && max_idle_seconds == 0) {
    return rocksdb::Status::OK();
  }
  *deleted_count = RemoveObjects(CollectPruneCandidates(limits),
                                 RemovalRule::kOldOrIdle, limits);
  if (MetricsSink* sink = options_.metrics_sink.get()) {
    sink->Counter(internal::metric::kPruneDeletedTotal,
                  static_cast<int64_t>(*deleted_count));
  }
  return rocksdb::Status::OK();
}

}  // namespace corvane
