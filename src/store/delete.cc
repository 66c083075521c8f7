// Copyright (c) corvane developers.
//
// Delete: remove a key and release its object.

#include <string>

#include "observability/names.h"
#include "observability/operation.h"
#include "store/attempt.h"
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

rocksdb::Status StoreImpl::Delete(std::string_view key) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::Operation op(internal::kDeleteNames, ctx_.options);
  op.Start(key.size());

  const internal::Families& families = ctx_.families;
  std::string object_id;
  std::string content_hash;

  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    rocksdb::PinnableSlice slot;
    rocksdb::Status s = internal::LockedRead(txn, families.user_kv, key, &slot);
    if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
    }
    if (!s.ok()) return AttemptResult::Finish(s);
    object_id.assign(slot.data(), slot.size());

    // Removing the object when this was its last key locks its content-hash
    // entry, which comes before its count in the lock order (refcount.h).
    if (ctx_.options.enable_gc) {
      s = internal::ReadContentHash(txn, families, object_id, &content_hash);
      if (s.ok()) {
        rocksdb::PinnableSlice unused;
        s = internal::LockedRead(txn, families.content_hash_index, content_hash,
                                 &unused);
      }
      if (!s.ok() && !s.IsNotFound()) {
        return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
      }
    }

    s = txn->Delete(families.user_kv, key);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op.batch_writes;

    internal::Release release;
    s = internal::ReleaseKeyReference(txn, families, object_id,
                                      ctx_.options.enable_gc, &op, change,
                                      &release);
    if (release.removal_attempted) op.batch_writes += 5;
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
    return AttemptResult::Commit();
  };
  return internal::RunTransaction(ctx_, &op, internal::DeleteRetriesExhausted,
                                  attempt);
}

}  // namespace corvane
