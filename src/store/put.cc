// Copyright (c) corvane developers.
//
// Put: point a key at the object holding a value, creating the object
// only when no object with the same content hash exists.

#include <string>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/coding.h"
#include "internal/content_hash.h"
#include "internal/messages.h"
#include "internal/object_id.h"
#include "internal/object_meta.h"
#include "internal/refcount.h"
#include "internal/sha256.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store/attempt.h"
#include "store/release_key.h"

namespace corvane {

using internal::AttemptResult;

rocksdb::Status Store::Put(std::string_view key, std::string_view value) {
  if (db_ == nullptr) return internal::DbIsClosed();
  return PutImpl(key, value);
}

rocksdb::Status Store::PutImpl(std::string_view key, std::string_view value) {
  internal::Operation op(internal::kPutNames, options_);
  op.Histogram(internal::metric::kPutValueBytes,
               static_cast<int64_t>(value.size()));
  op.Start(key.size());
  op.SetAttribute(internal::attr::kValueBytes,
                  static_cast<int64_t>(value.size()));

  // The content hash: computed once, before any lock, reused by retries.
  const int64_t hash_start_us = internal::MonotonicMicros();
  std::string normalized;
  internal::ContentHashSteps steps;
  unsigned char digest[internal::kSha256Bytes];
  const bool hashed =
      internal::ContentHash(value, options_, &normalized, digest, &steps);
  if (steps.normalized) {
    op.Histogram(internal::metric::kPutNormalizeUs, steps.normalize_us);
    op.SetAttribute(internal::attr::kNormalizedBytes,
                    static_cast<int64_t>(steps.normalized_bytes));
  }
  op.Histogram(internal::metric::kPutSha256Us,
               internal::MonotonicMicros() - hash_start_us);
  // A partial digest would merge unrelated values under one object.
  if (!hashed) return op.Finish(internal::DigestFailed());
  const std::string_view content_hash(reinterpret_cast<const char*>(digest),
                                      sizeof(digest));

  const rocksdb::ReadOptions read_options;
  const internal::ObjectFamilies families = Families();
  std::string old_id;
  std::string object_id;

  auto attempt = [&](rocksdb::Transaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    rocksdb::PinnableSlice slot;
    rocksdb::Status s = txn->GetForUpdate(read_options, user_kv_cf_, key,
                                          &slot, /*exclusive=*/true,
                                          /*do_validate=*/true);
    bool had_old = false;
    if (s.ok()) {
      had_old = true;
      old_id.assign(slot.data(), slot.size());
    } else if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }

    slot.Reset();
    s = txn->GetForUpdate(read_options, dedup_index_cf_, content_hash, &slot,
                          /*exclusive=*/true, /*do_validate=*/true);
    bool create = false;
    if (s.ok()) {
      object_id.assign(slot.data(), slot.size());
      // An object already past its time to live would make the value just
      // written read as expired: store the content afresh instead and let
      // the expired object live on for its own keys until maintenance.
      if (options_.default_ttl_seconds != 0) {
        rocksdb::PinnableSlice stored_meta;
        if (txn->Get(read_options, object_meta_cf_, object_id, &stored_meta)
                .ok()) {
          internal::ObjectMeta meta;
          internal::ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
          create = Expired(meta, GetWallClockMicros());
        }
      }
    } else if (s.IsNotFound()) {
      create = true;
    } else if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(internal::event::kRetryDedupLock);
    } else {
      return AttemptResult::Finish(s);
    }

    if (create) {
      op.Counter(internal::metric::kPutDedupMissTotal, 1);
      op.Counter(internal::metric::kPutObjectCreatedTotal, 1);
      op.dedup_hit = false;
      object_id = internal::RandomObjectId128();
      s = txn->Put(object_store_cf_, object_id, value);
      if (!s.ok()) return AttemptResult::Finish(s);
      ++op.batch_writes;
      const uint64_t now = GetWallClockMicros();
      internal::ObjectMeta meta;
      meta.content_hash.assign(content_hash.data(), content_hash.size());
      meta.created_at_us = now;
      meta.last_access_us = now;
      meta.size_bytes = value.size();
      s = txn->Put(object_meta_cf_, object_id, meta.Serialize());
      if (!s.ok()) return AttemptResult::Finish(s);
      ++op.batch_writes;
      s = txn->Put(lru_index_cf_, internal::MakeLRUKey(now, object_id),
                   rocksdb::Slice());
      if (!s.ok()) return AttemptResult::Finish(s);
      ++op.batch_writes;
      s = txn->Put(dedup_index_cf_, content_hash, object_id);
      if (!s.ok()) return AttemptResult::Finish(s);
      ++op.batch_writes;
      s = txn->Put(refcount_cf_, object_id, internal::EncodeRefcount(0));
      if (!s.ok()) return AttemptResult::Finish(s);
      ++op.batch_writes;
      change->added = value.size();
    } else {
      op.Counter(internal::metric::kPutDedupHitTotal, 1);
      op.dedup_hit = true;
    }
    op.had_old = had_old;

    if (had_old && old_id == object_id) {
      op.noop_overwrite = true;
      op.Counter(internal::metric::kPutNoopOverwriteTotal, 1);
      txn->Rollback().PermitUncheckedError();
      return AttemptResult::Finish(rocksdb::Status::OK());
    }

    s = txn->Put(user_kv_cf_, key, object_id);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.batch_writes;
    uint64_t new_count = 0;
    s = internal::AdjustRefcount(txn, refcount_cf_, object_id, +1, &new_count);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.batch_writes;

    if (had_old) {
      internal::Release release;
      s = internal::ReleaseKeyReference(txn, families, old_id,
                                        options_.enable_gc, &op, change,
                                        &release);
      if (!s.ok()) return AttemptResult::Finish(s);
      if (release.removed) op.batch_writes += 5;
    }
    return AttemptResult::Commit();
  };
  return RunTransaction(&op, internal::PutRetriesExhausted, attempt);
}

}  // namespace corvane
