// Copyright (c) corvane developers.
//
// The last steps of a put: staging what its plan says, and reporting it.

#include <utility>

#include "format/records.h"
#include "observability/names.h"
#include "store/key_expiry.h"
#include "store/locked_read.h"
#include "store/put_plan.h"
#include "store/release_key.h"
#include "util/object_id.h"

namespace corvane::internal {

namespace {

// Stages a put's writes one after another, counting each in *count, until
// one fails; the writes after a failed one are not staged. Result() is
// the put's "stage this or retry": Commit() when every write was staged,
// else the end of the attempt, retried at "retry.write_lock" when the
// failure is retryable.
class StagedWrites {
 public:
  StagedWrites(StoreTransaction* txn, int* count) : txn_(txn), count_(count) {}

  void Put(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
           const rocksdb::Slice& value) {
    if (status_.ok()) Count(txn_->Put(cf, key, value));
  }
  void PutNew(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
              const rocksdb::Slice& value) {
    if (status_.ok()) Count(txn_->PutNew(cf, key, value));
  }
  // As Put or (`fresh`) PutNew, for a record the put never reads back: it
  // stays out of the transaction's write index, which every locked read
  // and write of the transaction searches.
  void PutUnread(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                 const rocksdb::Slice& value, bool fresh) {
    if (!status_.ok()) return;
    txn_->DisableIndexing();
    Count(fresh ? txn_->PutNew(cf, key, value) : txn_->Put(cf, key, value));
    txn_->EnableIndexing();
  }

  bool ok() const { return status_.ok(); }
  AttemptResult Result() const {
    if (status_.ok()) return AttemptResult::Commit();
    return RetryOrFinish(status_, event::kRetryWriteLock);
  }

 private:
  void Count(rocksdb::Status s) {
    if (s.ok()) {
      ++*count_;
    } else {
      status_ = std::move(s);
    }
  }

  StoreTransaction* const txn_;
  int* const count_;
  rocksdb::Status status_;
};

// Stages the five records of a new object holding item.value under a new
// id, set in plan->object_id. A large value's record is ingested rather
// than staged, under item.ingested_id (at once, when the value was not
// ingested before the transaction), and counted as the write it stands
// for. The count goes in once, already raised to 1 for item.key: the
// record that staging 0 and raising it would leave, without a second
// locked read and write of the same record.
AttemptResult StageNewObject(const PutAttempt& attempt, const PutItem& item,
                             PutPlan* plan, int* count) {
  const StoreContext& ctx = attempt.ctx;
  const Families& families = ctx.families;
  StagedWrites writes(attempt.txn, count);
  if (item.ingested_id == nullptr) {
    plan->object_id = NewObjectId128();
    // A removal later in the same transaction deletes the value and the
    // LRU entry without reading them.
    writes.PutUnread(families.object_store, plan->object_id, item.value,
                     /*fresh=*/true);
    if (!writes.ok()) return writes.Result();
  } else {
    if (item.ingested_id->empty()) {
      // The content was stored when the put looked, without a lock, and
      // is gone now: ingest under the locks.
      std::string id = NewObjectId128();
      rocksdb::Status s = ctx.large_values.Ingest(ctx, id, item.value);
      if (!s.ok()) return AttemptResult::Finish(s);
      *item.ingested_id = std::move(id);
    }
    plan->object_id = *item.ingested_id;
    ++*count;
  }
  const NewObjectRecords records(item.content_hash, plan->object_id,
                                 ctx.NowMicros(), item.value.size());
  writes.PutNew(families.object_meta, plan->object_id, records.meta);
  writes.PutUnread(families.lru_index, records.lru_key, rocksdb::Slice(),
                   /*fresh=*/false);
  writes.Put(families.content_hash_index, item.content_hash, plan->object_id);
  writes.Put(families.refcount, plan->object_id, records.count);
  return writes.Result();
}

// Raises the count of plan.object_id, a stored object, by one, in the
// attempt's raises when there are. Counts are locked by object id: the
// previous object's first when its id is the smaller one.
AttemptResult RaiseCount(const PutAttempt& attempt, const PutPlan& plan) {
  StoreTransaction* const txn = attempt.txn;
  rocksdb::ColumnFamilyHandle* refcount = attempt.ctx.families.refcount;
  rocksdb::Status s;
  if (plan.had_old && plan.old_id < plan.object_id) {
    rocksdb::PinnableSlice unused;
    s = LockedRead(txn, refcount, plan.old_id, &unused);
    if (!s.ok() && !s.IsNotFound()) {
      return RetryOrFinish(s, event::kRetryReleaseLock);
    }
  }
  if (attempt.raises != nullptr) {
    s = attempt.raises->Raise(txn, refcount, plan.object_id);
  } else {
    uint64_t new_count = 0;
    s = AdjustRefcount(txn, refcount, plan.object_id, +1, &new_count);
  }
  if (!s.ok()) return RetryOrFinish(s, event::kRetryRefcountLock);
  return AttemptResult::Commit();
}

// Stages item.key's mapping to plan.object_id and the raise of that
// object's count (a new object's is staged already, and counted here as
// the second of the two writes it stands for).
AttemptResult StageMapping(const PutAttempt& attempt, const PutItem& item,
                           const PutPlan& plan, int* count) {
  StagedWrites writes(attempt.txn, count);
  writes.Put(attempt.ctx.families.user_kv, item.key, plan.object_id);
  AttemptResult result = writes.Result();
  if (result.staged() && !plan.create) result = RaiseCount(attempt, plan);
  if (result.staged()) ++*count;
  return result;
}

// Drops the reference the key held on its previous object `old_id`,
// removing the object when that was its last reference and gc is on. A
// count of it kept in the attempt's raises (an earlier put of the batch
// raised it) is staged first, so that the release reads it.
AttemptResult ReleasePrevious(const PutAttempt& attempt,
                              const std::string& old_id,
                              PutOutcome* outcome) {
  const StoreContext& ctx = attempt.ctx;
  if (attempt.raises != nullptr) {
    rocksdb::Status s =
        attempt.raises->Stage(attempt.txn, ctx.families.refcount, old_id);
    if (!s.ok()) return RetryOrFinish(s, event::kRetryWriteLock);
  }
  Release release;
  rocksdb::Status s = ReleaseReference(attempt.txn, ctx.families, old_id,
                                       ctx.options.enable_gc, &release);
  if (release.count_lowered) ++outcome->writes;
  if (!s.ok()) return RetryOrFinish(s, event::kRetryReleaseLock);
  if (release.removed) {
    outcome->removed_old = true;
    outcome->writes += 5;
    attempt.change->freed += release.freed_bytes;
  }
  return AttemptResult::Commit();
}

// Stages the change of item.key's expiry that attempt.expiry asks for,
// under the key's lock, noting in plan->expiry_changed whether there is
// one. A kept expiry that has passed goes: the key is a new one.
AttemptResult StageExpiry(const PutAttempt& attempt, const PutItem& item,
                          PutPlan* plan, int* count) {
  const StoreContext& ctx = attempt.ctx;
  const ExpiryChange& expiry = attempt.expiry;
  if (expiry.kind != ExpiryChange::Kind::kSet && !ctx.MayHoldKeyExpiries()) {
    return AttemptResult::Commit();
  }
  uint64_t from_us = 0;
  rocksdb::Status s =
      ReadLockedKeyExpiry(ctx, attempt.txn, item.key, &from_us);
  if (!s.ok()) return RetryOrFinish(s, event::kRetryUserKeyLock);
  uint64_t to_us = 0;
  if (expiry.kind == ExpiryChange::Kind::kSet) {
    to_us = expiry.expires_at_us;
  } else if (expiry.kind == ExpiryChange::Kind::kKeep && from_us != 0 &&
             !KeyExpired(from_us, ctx.NowMicros())) {
    to_us = from_us;
  }
  plan->expiry_changed = from_us != to_us;
  s = StageKeyExpiry(ctx, attempt.txn, item.key, from_us, to_us, count);
  if (!s.ok()) return RetryOrFinish(s, event::kRetryWriteLock);
  return AttemptResult::Commit();
}

// StagePut without the key's expiry.
AttemptResult StageMappingAndObjects(const PutAttempt& attempt,
                                     const PutItem& item, PutPlan* plan,
                                     PutOutcome* outcome) {
  if (plan->create) {
    AttemptResult result =
        StageNewObject(attempt, item, plan, &outcome->writes);
    if (!result.staged()) return result;
    attempt.change->added += item.value.size();
  }
  outcome->content_staged = true;
  outcome->had_old = plan->had_old;
  if (plan->unchanged()) {
    outcome->unchanged = true;
    return AttemptResult::Commit();
  }
  AttemptResult result = StageMapping(attempt, item, *plan, &outcome->writes);
  if (!result.staged()) return result;
  attempt.locks->Remap(item.key, plan->object_id);
  if (!plan->had_old) return result;
  return ReleasePrevious(attempt, plan->old_id, outcome);
}

}  // namespace

AttemptResult StagePut(const PutAttempt& attempt, const PutItem& item,
                       PutPlan* plan, PutOutcome* outcome) {
  AttemptResult result = StageMappingAndObjects(attempt, item, plan, outcome);
  if (!result.staged()) return result;
  return StageExpiry(attempt, item, plan, &outcome->writes);
}

AttemptResult PutOne(const PutAttempt& attempt, const PutItem& item,
                     PutPlan* plan, Operation* op) {
  PutOutcome outcome;
  AttemptResult result = PlanPut(attempt, item, plan);
  if (result.staged()) {
    outcome.planned = true;
    outcome.dedup_hit = !plan->create;
    result = StagePut(attempt, item, plan, &outcome);
  }
  ReportPut(outcome, op);
  return result;
}

void ReportPut(const PutOutcome& outcome, Operation* op) {
  if (outcome.planned) {
    if (outcome.dedup_hit) {
      op->Counter(metric::kPutDedupHitTotal, 1);
    } else {
      op->Counter(metric::kPutDedupMissTotal, 1);
      op->Counter(metric::kPutObjectCreatedTotal, 1);
    }
    op->dedup_hit = outcome.dedup_hit;
  }
  if (outcome.content_staged) op->had_old = outcome.had_old;
  if (outcome.unchanged) {
    op->noop_overwrite = true;
    op->Counter(metric::kPutNoopOverwriteTotal, 1);
  }
  if (outcome.removed_old) ReportRemoval(op);
  op->batch_writes += outcome.writes;
}

}  // namespace corvane::internal
