// Copyright (c) corvane developers.
//
// The first two steps of a put: its locks and its plan.

#include "store/put_plan.h"

#include <algorithm>
#include <utility>

#include "format/records.h"
#include "observability/names.h"
#include "store/locked_read.h"
#include "store/object_removal.h"

namespace corvane::internal {

// Takes the locks that puts need and works out what each put changes, staging no write itself.
// LockKeys fills states_ with what the keys map to, and LockEntries and ObjectOf both work from
// that. PlanPut may run once Take has succeeded, since it relies on those states and on the
// content entry being locked already. Remap keeps states_ in step with mappings staged so far, so
// a later plan in the attempt sees them.
PutLocks::PutLocks(std::vector<std::string_view> keys,
                   std::vector<std::string_view> contents)
    : keys_(std::move(keys)),
      contents_(std::move(contents)),
      states_(keys_.size()) {}

AttemptResult PutLocks::Take(const StoreContext& ctx, StoreTransaction* txn,
                             bool with_previous,
                             std::string_view previous_entry_event) {
  AttemptResult result = LockKeys(ctx, txn);
  if (!result.staged()) return result;
  return LockEntries(ctx, txn, with_previous, previous_entry_event);
}

AttemptResult PutLocks::LockKeys(const StoreContext& ctx,
                                 StoreTransaction* txn) {
  rocksdb::PinnableSlice id;
  for (size_t i = 0; i < keys_.size(); ++i) {
    id.Reset();
    rocksdb::Status s = LockedRead(txn, ctx.families.user_kv, keys_[i], &id);
    // Set for every key because states_ outlives the attempt: a retry must not see what an earlier
    // attempt read or Remap noted.
    states_[i].mapped = s.ok();
    if (s.ok()) {
      states_[i].object_id.assign(id.data(), id.size());
    } else if (!s.IsNotFound()) {
      return RetryOrFinish(s, event::kRetryUserKeyLock);
    }
  }
  return AttemptResult::Commit();
}

AttemptResult PutLocks::LockEntries(const StoreContext& ctx,
                                    StoreTransaction* txn, bool with_previous,
                                    std::string_view previous_entry_event) {
  size_t found = 0;
  if (with_previous) {
    previous_.resize(states_.size());
    for (const KeyState& state : states_) {
      if (!state.mapped) continue;
      rocksdb::Status s = ReadContentHash(txn, ctx.families, state.object_id,
                                          &previous_[found]);
      // Hashes are packed at the front of previous_: if the second of three mapped objects has no
      // metadata, slots 0 and 1 are filled and found ends at 2. Slots from found on may hold an
      // earlier attempt's hashes, so the merge stops there.
      if (s.ok()) {
        ++found;
      } else if (!s.IsNotFound()) {
        return RetryOrFinish(s, event::kRetryReleaseLock);
      }
    }
  }
  entries_.assign(contents_.begin(), contents_.end());
  entries_.insert(entries_.end(), previous_.begin(), previous_.begin() + found);
  std::sort(entries_.begin(), entries_.end());
  entries_.erase(std::unique(entries_.begin(), entries_.end()),
                 entries_.end());
  for (std::string_view entry : entries_) {
    rocksdb::Status s = txn->Lock(ctx.families.content_hash_index, entry);
    if (s.ok()) continue;
    const bool put = std::binary_search(contents_.begin(), contents_.end(),
                                        entry);
    return RetryOrFinish(
        s, put ? event::kRetryDedupLock : previous_entry_event);
  }
  return AttemptResult::Commit();
}

// Relies on keys_ being sorted and on key being one of them: for another key, lower_bound gives
// the next larger key's position, or the end.
size_t PutLocks::IndexOf(std::string_view key) const {
  return std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin();
}

const std::string* PutLocks::ObjectOf(std::string_view key) const {
  const KeyState& state = states_[IndexOf(key)];
  return state.mapped ? &state.object_id : nullptr;
}

void PutLocks::Remap(std::string_view key, const std::string& object_id) {
  KeyState& state = states_[IndexOf(key)];
  state.mapped = true;
  state.object_id = object_id;
}

AttemptResult PlanPut(const PutAttempt& attempt, const PutItem& item,
                      PutPlan* plan) {
  const StoreContext& ctx = attempt.ctx;
  StoreTransaction* const txn = attempt.txn;
  const std::string* old_id = attempt.locks->ObjectOf(item.key);
  plan->had_old = old_id != nullptr;
  plan->expiry_changed = false;
  // Copied, because Remap overwrites the string old_id points to before the release of the object
  // the key leaves, which still needs this id.
  if (old_id != nullptr) plan->old_id = *old_id;

  rocksdb::PinnableSlice slot;
  rocksdb::Status s =
      txn->ReadLocked(ctx.families.content_hash_index, item.content_hash, &slot);
  // A missing entry is a valid plan, so it is told apart before other failures; StageNewObject
  // then sets object_id.
  plan->create = s.IsNotFound();
  if (plan->create) return AttemptResult::Commit();
  if (!s.ok()) return RetryOrFinish(s, event::kRetryDedupLock);
  plan->object_id.assign(slot.data(), slot.size());
  if (ctx.options.default_ttl_seconds != 0) {
    // An object already past its time to live would make the value just
    // written read as expired.
    rocksdb::PinnableSlice stored_meta;
    if (txn->Get(ctx.families.object_meta, plan->object_id, &stored_meta)
            .ok()) {
      ObjectMeta meta;
      ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
      // For an expired object, object_id still names the old one until StageNewObject replaces it.
      // Without readable metadata, create stays false and the object is reused.
      plan->create = Expired(meta, ctx.options.default_ttl_seconds,
                             ctx.NowMicros());
    }
  }
  return AttemptResult::Commit();
}

}  // namespace corvane::internal
