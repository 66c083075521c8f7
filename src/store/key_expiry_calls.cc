// Copyright (c) corvane developers.
//
// SetKeyExpiry, ClearKeyExpiry, GetKeyExpiry and RemoveExpiredKeys: the
// calls that read and change a key's expiry without its value.

#include <algorithm>
#include <string>
#include <vector>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/db.h"
#include "store/attempt.h"
#include "store/key_expiry.h"
#include "store/key_removal.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "store/transaction_loop.h"

namespace corvane {

using internal::AttemptResult;

namespace {

// Changes the expiry of `key` to `to_us` (0: none) in one transaction,
// retried as Put's: NotFound for a missing key or one whose expiry has
// passed; *had_expiry tells whether it had one.
rocksdb::Status ChangeKeyExpiry(internal::StoreContext& ctx,
                                std::string_view key, uint64_t to_us,
                                bool* had_expiry) {
  internal::Operation op(internal::kExpireNames, ctx.options);
  op.Start(key.size());
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange*) -> AttemptResult {
    rocksdb::PinnableSlice id;
    // This read takes the key's lock, which ReadLockedKeyExpiry and StageKeyExpiry rely on, so it
    // has to come first. Only its status matters here; the id is not used.
    rocksdb::Status s =
        internal::LockedRead(txn, ctx.families.user_kv, key, &id);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryUserKeyLock);
    }
    uint64_t from_us = 0;
    s = internal::ReadLockedKeyExpiry(ctx, txn, key, &from_us);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryUserKeyLock);
    }
    // An expired key may still have its records until a removal takes them. It counts as gone
    // already, so a new time cannot revive it: with an expiry of 100 and a clock at 150, a change
    // to 900 ends with NotFound.
    if (from_us != 0 && internal::KeyExpired(from_us, ctx.NowMicros())) {
      return AttemptResult::Finish(rocksdb::Status::NotFound());
    }
    *had_expiry = from_us != 0;
    // Nothing to write, as when clearing a key that has no expiry (0 to 0). *had_expiry is set
    // before this exit, so the caller still learns the answer.
    if (from_us == to_us) return AttemptResult::Finish(rocksdb::Status::OK());
    s = internal::StageKeyExpiry(ctx, txn, key, from_us, to_us,
                                 &op.batch_writes);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    return AttemptResult::Commit();
  };
  return internal::RunTransaction(ctx, &op, internal::ExpireRetriesExhausted,
                                  attempt);
}

}  // namespace

// A time already past is accepted: once it commits, reads report the key as missing, and
// RemoveExpiredKeys can take it.
rocksdb::Status StoreImpl::SetKeyExpiry(std::string_view key,
                                        uint64_t expires_at_us) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  bool had_expiry = false;
  // 0 stands for "none" in the records: the epoch itself is as past as 1.
  return ChangeKeyExpiry(ctx_, key, std::max<uint64_t>(expires_at_us, 1),
                         &had_expiry);
}

rocksdb::Status StoreImpl::ClearKeyExpiry(std::string_view key,
                                          bool* had_expiry) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  bool had = false;
  rocksdb::Status s = ChangeKeyExpiry(ctx_, key, 0, &had);
  // Copied out only on success, because an attempt may have set had before its transaction failed.
  if (s.ok() && had_expiry != nullptr) *had_expiry = had;
  return s;
}

rocksdb::Status StoreImpl::GetKeyExpiry(std::string_view key,
                                        uint64_t* expires_at_us) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (expires_at_us == nullptr) {
    return internal::NullArgument("expires_at_us is null");
  }
  // Both reads take their options from the same view, so the key and its expiry are not judged
  // from two different views of the store.
  internal::ReadView view(ctx_);
  rocksdb::PinnableSlice id;
  rocksdb::Status s =
      ctx_.db->Get(view.read_options(), ctx_.families.user_kv, key, &id);
  // A missing key ends here with NotFound, which keeps it apart from a key without an expiry,
  // answered with OK and 0.
  if (!s.ok()) return s;
  uint64_t at_us = 0;
  s = internal::ReadKeyExpiry(ctx_, view.read_options(), key, &at_us);
  if (!s.ok()) return s;
  if (at_us != 0 && internal::KeyExpired(at_us, ctx_.NowMicros())) {
    return rocksdb::Status::NotFound();
  }
  *expires_at_us = at_us;
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::RemoveExpiredKeys(
    uint64_t* removed_count, std::vector<std::string>* removed_keys) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  if (removed_count == nullptr) {
    return internal::NullArgument("removed_count is null");
  }
  // Cleared here because RemoveExpiredKeysOf only appends to it.
  if (removed_keys != nullptr) removed_keys->clear();
  uint64_t objects = 0;
  return internal::RemoveExpiredKeysOf(ctx_, removed_count, &objects,
                                       removed_keys);
}

namespace internal {

// Collects the expired keys first, then removes each in a transaction of its own. If the second of
// three fails with an IOError, the other two are still removed and counted, and that error is
// returned at the end.
rocksdb::Status RemoveExpiredKeysOf(StoreContext& ctx, uint64_t* keys,
                                    uint64_t* objects,
                                    std::vector<std::string>* removed) {
  *keys = 0;
  *objects = 0;
  std::vector<std::string> expired;
  rocksdb::Status first_error;
  {
    // The view ends with this block, before the first removal, so it is not held open during the
    // transactions. The list can be out of date by then, which is why each removal tests the
    // expiry again through KeyRemovalRule::kExpired.
    ReadView view(ctx);
    // An error here does not end the call: the keys found before it are still removed, and it is
    // kept as the first error.
    first_error = ScanExpiredKeys(ctx, view.read_options(), ctx.NowMicros(),
                                  [&](std::string_view key, uint64_t) {
                                    expired.emplace_back(key);
                                    return true;
                                  });
  }
  for (const std::string& key : expired) {
    Operation op(kExpireNames, ctx.options);
    op.Start(key.size());
    bool staged = false;
    KeyRemovalState state;
    auto attempt = [&](StoreTransaction* txn,
                       ByteChange* change) -> AttemptResult {
      AttemptResult result = StageKeyRemoval(
          ctx, txn, key, KeyRemovalRule::kExpired, &op, change, &state);
      // Each attempt overwrites this, so after the loop it describes the last one. A key whose
      // expiry was moved into the future meanwhile ends with OK and nothing staged, and is not
      // counted.
      staged = result.staged();
      return result;
    };
    rocksdb::Status s =
        RunTransaction(ctx, &op, ExpireRetriesExhausted, attempt);
    if (s.ok() && staged) {
      ++*keys;
      // An object that other keys still use stays, so *objects can be lower than *keys.
      if (state.removed_object) ++*objects;
      if (removed != nullptr) removed->push_back(key);
    }
    // A key a put or delete took meanwhile is theirs now; a busy lock
    // leaves the key for a later pass.
    if (!s.ok() && !s.IsNotFound() && !s.IsTimedOut() &&
        first_error.ok()) {
      first_error = s;
    }
  }
  return first_error;
}

}  // namespace internal

}  // namespace corvane
