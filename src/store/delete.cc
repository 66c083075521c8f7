// Copyright (c) corvane developers.
//
// Delete: remove a key and its expiry, and release its object.

#include <string>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "store/attempt.h"
#include "store/key_expiry.h"
#include "store/key_removal.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/object_removal.h"
#include "store/refcount.h"
#include "store/release_key.h"
#include "store/store_impl.h"
#include "store/store_transaction.h"
#include "store/transaction_loop.h"

namespace corvane {

using internal::AttemptResult;

namespace internal {

AttemptResult StageKeyRemoval(const StoreContext& ctx, StoreTransaction* txn,
                              std::string_view key, KeyRemovalRule rule,
                              Operation* op, ByteChange* change,
                              KeyRemovalState* state) {
  const Families& families = ctx.families;
  std::string& object_id = state->object_id;
  std::string& content_hash = state->content_hash;
  state->removed_object = false;
  rocksdb::PinnableSlice slot;
  rocksdb::Status s = LockedRead(txn, families.user_kv, key, &slot);
  if (IsRetryable(s)) return AttemptResult::Retry(event::kRetryUserKeyLock);
  if (!s.ok()) return AttemptResult::Finish(s);
  object_id.assign(slot.data(), slot.size());

  // The key's lock guards its expiry.
  uint64_t expires_at_us = 0;
  s = ReadLockedKeyExpiry(ctx, txn, key, &expires_at_us);
  if (!s.ok()) return RetryOrFinish(s, event::kRetryUserKeyLock);
  const bool expired =
      expires_at_us != 0 && KeyExpired(expires_at_us, ctx.NowMicros());
  if (rule == KeyRemovalRule::kExpired && !expired) {
    return AttemptResult::Finish(rocksdb::Status::OK());
  }

  // Removing the object when this was its last key locks its content-hash
  // entry, which comes before its count in the lock order (refcount.h).
  if (ctx.options.enable_gc) {
    s = ReadContentHash(txn, families, object_id, &content_hash);
    if (s.ok()) {
      rocksdb::PinnableSlice unused;
      s = LockedRead(txn, families.content_hash_index, content_hash, &unused);
    }
    if (!s.ok() && !s.IsNotFound()) {
      return RetryOrFinish(s, event::kRetryReleaseLock);
    }
  }

  s = txn->Delete(families.user_kv, key);
  if (s.ok()) {
    ++op->batch_writes;
    s = StageKeyExpiry(ctx, txn, key, expires_at_us, 0, &op->batch_writes);
  }
  if (!s.ok()) return RetryOrFinish(s, event::kRetryWriteLock);

  Release release;
  s = ReleaseKeyReference(txn, families, object_id, ctx.options.enable_gc, op,
                          change, &release);
  if (release.removal_attempted) op->batch_writes += 5;
  if (!s.ok()) return RetryOrFinish(s, event::kRetryReleaseLock);
  state->removed_object = release.removed;
  // A key whose expiry has passed reads as missing: Delete removes it all
  // the same, and reports it missing.
  if (expired && rule == KeyRemovalRule::kAny) {
    return AttemptResult::CommitThenReport(rocksdb::Status::NotFound());
  }
  return AttemptResult::Commit();
}

}  // namespace internal

rocksdb::Status StoreImpl::Delete(std::string_view key) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::Operation op(internal::kDeleteNames, ctx_.options);
  op.Start(key.size());
  internal::KeyRemovalState state;
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    return internal::StageKeyRemoval(ctx_, txn, key,
                                     internal::KeyRemovalRule::kAny, &op,
                                     change, &state);
  };
  return internal::RunTransaction(ctx_, &op, internal::DeleteRetriesExhausted,
                                  attempt);
}

}  // namespace corvane
