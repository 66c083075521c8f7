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
  if (db_ == nullptr) return internal::DbIsClosed();
  return DeleteImpl(key);
}

rocksdb::Status Store::DeleteImpl(std::string_view key) {
  internal::Operation op(internal::kDeleteNames, options_);
  op.Start(key.size());

  const internal::ObjectFamilies families = Families();
  std::string object_id;

  auto attempt = [&](rocksdb::Transaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    rocksdb::PinnableSlice slot;
    rocksdb::Status s = internal::LockedRead(txn, user_kv_cf_, key, &slot);
    if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
    }
    if (!s.ok()) return AttemptResult::Finish(s);
    object_id.assign(slot.data(), slot.size());

    s = txn->Delete(user_kv_cf_, key);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.batch_writes;

    internal::Release release;
    s = internal::ReleaseKeyReference(txn, families, object_id,
                                      options_.enable_gc, &op, change,
                                      &release);
    if (release.removal_attempted) op.batch_writes += 5;
    if (!s.ok()) return AttemptResult::Finish(s);
    return AttemptResult::Commit();
  };
  return RunTransaction(&op, internal::DeleteRetriesExhausted, attempt);
}

}  // namespace corvane
