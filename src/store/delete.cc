// Copyright (c) corvane developers.
//
// Delete: remove a key and release its object.

#include <string>

#include "corvane/store.h"
#include "internal/locked_read.h"
#include "internal/messages.h"
#include "internal/refcount.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store/attempt.h"
#include "store/release_key.h"

namespace corvane {

using internal::AttemptResult;

rocksdb::Status Store::Delete(std::string_view key) {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  return DeleteImpl(key);
}

rocksdb::Status Store::DeleteImpl(std::string_view key) {
  internal::Operation op(internal::kDeleteNames, options_);
  op.Start(key.size());

  const internal::ObjectFamilies families = Families();
  std::string object_id;
  std::string content_hash;

  auto attempt = [&](rocksdb::Transaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    rocksdb::PinnableSlice slot;
    rocksdb::Status s = internal::LockedRead(txn, user_kv_cf_, key, &slot);
    if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
    }
    if (!s.ok()) return AttemptResult::Finish(s);
    object_id.assign(slot.data(), slot.size());

    // Removing the object when this was its last key locks its content-hash
    // entry, which comes before its count in the lock order (refcount.h).
    if (options_.enable_gc) {
      s = internal::ReadContentHash(txn, families, object_id, &content_hash);
      if (s.ok()) {
        rocksdb::PinnableSlice unused;
        s = internal::LockedRead(txn, families.dedup_index, content_hash,
                                 &unused);
      }
      if (!s.ok() && !s.IsNotFound()) {
        return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
      }
    }

    s = txn->Delete(user_kv_cf_, key);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op.batch_writes;

    internal::Release release;
    s = internal::ReleaseKeyReference(txn, families, object_id,
                                      options_.enable_gc, &op, change,
                                      &release);
    if (release.removal_attempted) op.batch_writes += 5;
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
    return AttemptResult::Commit();
  };
  return RunTransaction(&op, internal::DeleteRetriesExhausted, attempt);
}

}  // namespace corvane
