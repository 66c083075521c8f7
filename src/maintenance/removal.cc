// Copyright (c) corvane developers.
//
// The single-object removal shared by Sweep, Prune and EvictLRU: one short
// transaction per object, which confirms under its own locks that the
// object still qualifies before removing it, and which changes the running
// byte total only once its commit has succeeded.

#include <memory>
#include <string>
#include <vector>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/coding.h"
#include "internal/locked_read.h"
#include "internal/object_meta.h"
#include "internal/refcount.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store/attempt.h"

namespace corvane {

namespace {

// True when `limit_seconds` is set and `age_us` exceeds it.
bool Exceeds(uint64_t age_us, uint64_t limit_seconds) {
  return limit_seconds != 0 && internal::OlderThan(age_us, limit_seconds);
}

}  // namespace

bool Store::QualifiesByTime(RemovalRule rule, const RemovalLimits& limits,
                            const internal::ObjectMeta& meta) const {
  switch (rule) {
    case RemovalRule::kOrphanOrExpired:
      return Expired(meta, limits.now_us);
    case RemovalRule::kOldOrIdle:
      return meta.HasTimestamps() &&
             (Exceeds(internal::AgeMicros(limits.now_us, meta.created_at_us),
                      limits.max_age_seconds) ||
              Exceeds(internal::AgeMicros(limits.now_us, meta.last_access_us),
                      limits.max_idle_seconds));
    case RemovalRule::kReferenced:
      // An object read since its LRU entry was found now sits later in the
      // LRU order: it is no longer the least recently used.
      return meta.HasTimestamps() && meta.last_access_us == limits.lru_time_us;
  }
  return false;
}

bool Store::StillQualifies(rocksdb::Transaction* txn, const std::string& id,
                           RemovalRule rule,
                           const RemovalLimits& limits) const {
  // The count is locked before the metadata even where the rule ignores
  // it: the lock order of every transaction (refcount.h).
  rocksdb::PinnableSlice stored_count;
  rocksdb::Status s =
      internal::LockedRead(txn, refcount_cf_, id, &stored_count);
  if (!s.ok() && !s.IsNotFound()) return false;
  uint64_t count = 0;
  const bool count_known =
      s.ok() && internal::DecodeRefcount(stored_count.ToStringView(), &count);

  switch (rule) {
    case RemovalRule::kReferenced:
      if (!count_known || count == 0) return false;
      break;
    case RemovalRule::kOrphanOrExpired:
      // A missing count means another removal came first; a malformed one
      // was never collected.
      if (!count_known) return false;
      if (count == 0) return true;
      break;
    case RemovalRule::kOldOrIdle:
      break;  // whatever the count, even a malformed one
  }
  rocksdb::PinnableSlice stored_meta;
  if (!internal::LockedRead(txn, object_meta_cf_, id, &stored_meta).ok()) {
    return false;
  }
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
  return QualifiesByTime(rule, limits, meta);
}

bool Store::RemoveIfQualifies(const std::string& id, RemovalRule rule,
                              const RemovalLimits& limits) {
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = options_.lock_timeout_ms;
  // Destroying an uncommitted transaction rolls it back and frees its locks.
  std::unique_ptr<rocksdb::Transaction> txn(
      db_->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  if (txn == nullptr) return false;
  // The content-hash entry that RemoveObject deletes comes before the
  // count in the lock order (refcount.h): lock it first. An object without
  // metadata is not removed (StillQualifies or RemoveObject fails).
  std::string content_hash;
  rocksdb::Status s =
      internal::ReadContentHash(txn.get(), Families(), id, &content_hash);
  if (s.ok()) {
    rocksdb::PinnableSlice unused;
    s = internal::LockedRead(txn.get(), dedup_index_cf_, content_hash,
                             &unused);
  }
  if (!s.ok() && !s.IsNotFound()) return false;
  if (!StillQualifies(txn.get(), id, rule, limits)) return false;
  uint64_t freed_bytes = 0;
  if (!internal::RemoveObject(txn.get(), Families(), id, &freed_bytes).ok()) {
    return false;
  }
  if (rocksdb::Status committed = txn->Commit(); !committed.ok()) {
    NoteWriteError(committed);
    return false;
  }
  SubtractStoredBytes(freed_bytes);
  return true;
}

uint64_t Store::RemoveObjects(const std::vector<std::string>& ids,
                              RemovalRule rule, const RemovalLimits& limits) {
  uint64_t removed = 0;
  for (const std::string& id : ids) {
    if (RemoveIfQualifies(id, rule, limits)) ++removed;
  }
  return removed;
}

}  // namespace corvane
