// Copyright (c) corvane developers.
//
// The single-object removal shared by Sweep, Prune and EvictLRU: one short
// transaction per object, which confirms under its own locks that the
// object still qualifies before removing it, and which changes the running
// byte total only once its commit has succeeded.

#include "maintenance/removal.h"

#include <string>
#include <vector>

#include "format/records.h"
#include "rocksdb/db.h"
#include "store/attempt.h"
#include "store/key_expiry.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/object_removal.h"
#include "store/store_transaction.h"
#include "util/clock.h"
#include "util/coding.h"

namespace corvane::internal {

namespace {

// True when `limit_seconds` is set and `age_us` exceeds it.
bool Exceeds(uint64_t age_us, uint64_t limit_seconds) {
  return limit_seconds != 0 && OlderThan(age_us, limit_seconds);
}

// The status of a step of a removal that met `s`: OK (skip the object)
// for a busy lock or a conflict, `s` itself for a hard error.
rocksdb::Status SkipOrFail(const rocksdb::Status& s) {
  return IsRetryable(s) ? rocksdb::Status::OK() : s;
}

// A removal's transaction, waiting at most lock_timeout_ms for each lock.
// Destroying it uncommitted drops what it staged and frees its locks.
StoreTransaction BeginRemoval(StoreContext& ctx) {
  return StoreTransaction(ctx, ctx.options.lock_timeout_ms);
}

// Commits a removal: OK, or SkipOrFail of the failure, a failed commit's
// IOError remembered (StoreContext::NoteWriteError).
rocksdb::Status CommitRemoval(StoreContext& ctx, StoreTransaction* txn) {
  const rocksdb::Status s = txn->Commit();
  if (s.ok()) return s;
  ctx.NoteWriteError(s);
  return SkipOrFail(s);
}

// Under the locks of `txn`, reads the count and then the metadata of `id`
// and sets *qualifies when the object still qualifies under `rule`. A
// missing record means no; a busy lock or a conflict also means no (see
// SkipOrFail); another read error is returned.
rocksdb::Status StillQualifies(const StoreContext& ctx,
                               StoreTransaction* txn,
                               const std::string& id, RemovalRule rule,
                               const RemovalLimits& limits, bool* qualifies) {
  *qualifies = false;
  // The count is locked before the metadata even where the rule ignores
  // it: the lock order of every transaction (refcount.h).
  rocksdb::PinnableSlice stored_count;
  rocksdb::Status s =
      LockedRead(txn, ctx.families.refcount, id, &stored_count);
  if (!s.ok() && !s.IsNotFound()) return SkipOrFail(s);
  uint64_t count = 0;
  const bool count_known =
      s.ok() && DecodeRefcount(stored_count.ToStringView(), &count);

  bool orphan = false;
  switch (rule) {
    case RemovalRule::kReferenced:
      if (!count_known || count == 0) return rocksdb::Status::OK();
      break;
    case RemovalRule::kOrphanOrExpired:
      // A missing count means another removal came first; a malformed one
      // was never collected.
      if (!count_known) return rocksdb::Status::OK();
      orphan = count == 0;
      break;
    case RemovalRule::kOldOrIdle:
      break;  // whatever the count, even a malformed one
  }
  // An object without metadata is never removed: its content-hash and LRU
  // entries cannot be found, so its removal could not be whole.
  rocksdb::PinnableSlice stored_meta;
  s = LockedRead(txn, ctx.families.object_meta, id, &stored_meta);
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return SkipOrFail(s);
  ObjectMeta meta;
  ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
  *qualifies = orphan || QualifiesByTime(ctx, rule, limits, meta);
  return rocksdb::Status::OK();
}

}  // namespace

bool QualifiesByTime(const StoreContext& ctx, RemovalRule rule,
                     const RemovalLimits& limits, const ObjectMeta& meta) {
  switch (rule) {
    case RemovalRule::kOrphanOrExpired:
      return Expired(meta, ctx.options.default_ttl_seconds, limits.now_us);
    case RemovalRule::kOldOrIdle:
      return meta.HasTimestamps() &&
             (Exceeds(AgeMicros(limits.now_us, meta.created_at_us),
                      limits.max_age_seconds) ||
              Exceeds(AgeMicros(limits.now_us, meta.last_access_us),
                      limits.max_idle_seconds));
    case RemovalRule::kReferenced:
      // An object read since its LRU entry was found now sits later in the
      // LRU order: it is no longer the least recently used.
      return meta.HasTimestamps() && meta.last_access_us == limits.lru_time_us;
  }
  return false;
}

rocksdb::Status RemoveIfQualifies(StoreContext& ctx, const std::string& id,
                                  RemovalRule rule,
                                  const RemovalLimits& limits, bool* removed) {
  *removed = false;
  StoreTransaction txn = BeginRemoval(ctx);
  // The content-hash entry that RemoveObject deletes comes before the
  // count in the lock order (refcount.h): lock it first.
  std::string content_hash;
  rocksdb::Status s = ReadContentHash(&txn, ctx.families, id,
                                      &content_hash);
  if (s.ok()) {
    rocksdb::PinnableSlice unused;
    s = LockedRead(&txn, ctx.families.content_hash_index, content_hash,
                   &unused);
  }
  if (!s.ok() && !s.IsNotFound()) return SkipOrFail(s);
  bool qualifies = false;
  s = StillQualifies(ctx, &txn, id, rule, limits, &qualifies);
  if (!s.ok() || !qualifies) return s;
  uint64_t freed_bytes = 0;
  s = RemoveObject(&txn, ctx.families, id, &freed_bytes);
  if (!s.ok()) return SkipOrFail(s);
  s = CommitRemoval(ctx, &txn);
  if (!s.ok()) return s;
  ctx.SubtractBytes(freed_bytes);
  *removed = true;
  return rocksdb::Status::OK();
}

rocksdb::Status RemoveKeyIfDangling(StoreContext& ctx, const std::string& key,
                                    const std::string& id, bool* removed) {
  *removed = false;
  StoreTransaction txn = BeginRemoval(ctx);
  // The key is the first lock of every transaction that changes it.
  rocksdb::PinnableSlice stored_id;
  rocksdb::Status s = LockedRead(&txn, ctx.families.user_kv, key, &stored_id);
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return SkipOrFail(s);
  if (stored_id.ToStringView() != id) return rocksdb::Status::OK();
  // Object ids are never reused, so a gone object stays gone:
  // plain reads confirm it, without locks that could only wait.
  for (rocksdb::ColumnFamilyHandle* cf :
       {ctx.families.refcount, ctx.families.object_meta}) {
    rocksdb::PinnableSlice record;
    s = txn.Get(cf, id, &record);
    if (s.ok()) return rocksdb::Status::OK();
    if (!s.IsNotFound()) return SkipOrFail(s);
  }
  s = txn.Delete(ctx.families.user_kv, key);
  int writes = 0;
  if (s.ok()) s = StageKeyExpiryRemoval(ctx, &txn, key, &writes);
  if (!s.ok()) return SkipOrFail(s);
  s = CommitRemoval(ctx, &txn);
  if (!s.ok()) return s;
  *removed = true;
  return rocksdb::Status::OK();
}

rocksdb::Status RemoveObjects(StoreContext& ctx,
                              const std::vector<std::string>& ids,
                              RemovalRule rule, const RemovalLimits& limits,
                              uint64_t* removed) {
  *removed = 0;
  rocksdb::Status first_error;
  for (const std::string& id : ids) {
    bool committed = false;
    rocksdb::Status s = RemoveIfQualifies(ctx, id, rule, limits, &committed);
    if (committed) ++*removed;
    if (!s.ok() && first_error.ok()) first_error = s;
  }
  return first_error;
}

}  // namespace corvane::internal
