// Copyright (c) corvane developers.
//
// Sweep and Prune: a read-only scan of the counts over one snapshot that
// collects the objects to remove, then one small removal transaction per
// collected object (removal.cc). Sweep first removes the keys whose
// expiry has passed (store/key_removal.h); no other key is touched: keys
// of a removed object stay and read as missing.

#include <string>
#include <vector>

#include "format/records.h"
#include "maintenance/count_scan.h"
#include "maintenance/removal.h"
#include "observability/names.h"
#include "rocksdb/db.h"
#include "store/key_removal.h"
#include "store/messages.h"
#include "store/store_impl.h"
#include "util/clock.h"
#include "util/coding.h"
#include "util/scan.h"

namespace corvane {

namespace internal {

rocksdb::Status CollectSweepCandidates(const StoreContext& ctx,
                                       uint64_t now_us,
                                       std::vector<std::string>* ids) {
  RemovalLimits limits;
  limits.now_us = now_us;
  // A time to live too large for microseconds expires nothing: no need to
  // read any metadata then.
  const uint64_t ttl_seconds = ctx.options.default_ttl_seconds;
  const bool ttl_set = ttl_seconds != 0 && FitsInMicros(ttl_seconds);
  ScopedSnapshot snapshot(ctx.db);
  return ScanCountsWithMeta(
      ctx, snapshot.read_options(),
      [&](const rocksdb::Iterator& it, OrderedMetaReader& metas) {
        uint64_t count = 0;
        if (!DecodeRefcount(it.value().ToStringView(), &count)) return true;
        if (count != 0) {
          if (!ttl_set) return true;
          ObjectMeta meta;
          if (!metas.Find(it.key(), &meta) ||
              !QualifiesByTime(ctx, RemovalRule::kOrphanOrExpired, limits,
                               meta)) {
            return true;
          }
        }
        ids->emplace_back(it.key().data(), it.key().size());
        return true;
      });
}

rocksdb::Status CollectPruneCandidates(const StoreContext& ctx,
                                       const RemovalLimits& limits,
                                       std::vector<std::string>* ids) {
  ScopedSnapshot snapshot(ctx.db);
  // The count itself is not read: prune ignores it, even a malformed one.
  return ScanCountsWithMeta(
      ctx, snapshot.read_options(),
      [&](const rocksdb::Iterator& it, OrderedMetaReader& metas) {
        ObjectMeta meta;
        if (metas.Find(it.key(), &meta) &&
            QualifiesByTime(ctx, RemovalRule::kOldOrIdle, limits, meta)) {
          ids->emplace_back(it.key().data(), it.key().size());
        }
        return true;
      });
}

}  // namespace internal

namespace {

// The second half of Sweep and Prune: removes what the scan collected
// (also after a read error ended the scan) and reports the count. Sweep
// and Prune return OK after their argument checks whatever the pass met:
// an object that could not be removed is found again by the next call,
// and the count says what was done. The scan's and the removals' errors
// stop here, at the one place that sets them aside. `removed_before`
// counts objects an earlier step of the call removed.
rocksdb::Status RemoveCollected(internal::StoreContext& ctx,
                                const std::vector<std::string>& ids,
                                internal::RemovalRule rule,
                                const internal::RemovalLimits& limits,
                                std::string_view metric,
                                uint64_t* deleted_count,
                                uint64_t removed_before = 0) {
  internal::RemoveObjects(ctx, ids, rule, limits, deleted_count)
      .PermitUncheckedError();
  *deleted_count += removed_before;
  if (MetricsSink* sink = ctx.options.metrics_sink.get()) {
    sink->Counter(metric, static_cast<int64_t>(*deleted_count));
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status StoreImpl::Sweep(uint64_t* deleted_count) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (deleted_count == nullptr) {
    return internal::NullArgument("deleted_count is null");
  }
  *deleted_count = 0;
  // Expired keys first: the objects they leave without a key are then
  // orphans (or gone already, with gc), which this sweep removes.
  uint64_t expired_keys = 0;
  uint64_t released_objects = 0;
  // Set aside as the object pass's errors are (RemoveCollected).
  internal::RemoveExpiredKeysOf(ctx_, &expired_keys, &released_objects,
                                /*removed=*/nullptr)
      .PermitUncheckedError();
  internal::RemovalLimits limits;
  limits.now_us = ctx_.NowMicros();
  std::vector<std::string> ids;
  internal::CollectSweepCandidates(ctx_, limits.now_us, &ids)
      .PermitUncheckedError();
  RemoveCollected(ctx_, ids, internal::RemovalRule::kOrphanOrExpired, limits,
                  internal::metric::kSweepDeletedTotal, deleted_count,
                  released_objects)
      .PermitUncheckedError();
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::Prune(uint64_t max_age_seconds,
                                 uint64_t max_idle_seconds,
                                 uint64_t* deleted_count) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (deleted_count == nullptr) {
    return internal::NullArgument("deleted_count is null");
  }
  *deleted_count = 0;
  internal::RemovalLimits limits;
  limits.now_us = ctx_.NowMicros();
  limits.max_age_seconds = max_age_seconds;
  limits.max_idle_seconds = max_idle_seconds;
  if (max_age_seconds == 0 && max_idle_seconds == 0) {
    return rocksdb::Status::OK();
  }
  std::vector<std::string> ids;
  internal::CollectPruneCandidates(ctx_, limits, &ids).PermitUncheckedError();
  return RemoveCollected(ctx_, ids, internal::RemovalRule::kOldOrIdle,
                         limits, internal::metric::kPruneDeletedTotal,
                         deleted_count);
}

}  // namespace corvane
