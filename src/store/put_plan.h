// Copyright (c) corvane developers.
//
// The write path of Put and PutMany. Every attempt runs the same steps:
//   1. PutLocks::Take takes the locks of every record the attempt's puts
//      may change before any of them stages a write, in the store's lock
//      order (store/locked_read.h), and reads what their keys map to;
//   2. for each put, PlanPut works out what it changes (PutPlan): the
//      object its key leaves and the object the key will map to, found
//      through the content-hash entry or to be created;
//   3. StagePut stages that change: a new object's records
//      (format/records.h), the key's mapping, the counts, and the release
//      of the object the key leaves;
//   4. ReportPut writes the put's metrics and span flags from what the
//      steps did (PutOutcome), once they are over.
// A step that fails ends the attempt with the AttemptResult that the
// retry loop takes (store/attempt.h); one that succeeds returns
// AttemptResult::Commit() and the attempt goes on.
//
// Nothing here begins, commits or rolls back: every write is staged in the
// caller's transaction. One thread uses these at a time, with its own
// transaction.

#ifndef CORVANE_STORE_PUT_PLAN_H_
#define CORVANE_STORE_PUT_PLAN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observability/operation.h"
#include "store/attempt.h"
#include "store/context.h"
#include "store/refcount.h"
#include "store/store_transaction.h"

namespace corvane::internal {

// One key to put, with the content hash of its value.
struct PutItem {
  std::string_view key;
  std::string_view value;
  std::string_view content_hash;
  // For a large value (store/large_values.h), the id of the object whose
  // value record is ingested already, or "" while none is; null for a value
  // that goes through the transaction's batch.
  std::string* ingested_id = nullptr;
};

// What a call's puts do to their keys' expiries (Store::PutOptions).
struct ExpiryChange {
  enum class Kind {
    kClear,  // the key never expires after the put
    kSet,    // the key expires at expires_at_us
    kKeep,   // the key keeps the expiry it has, unless that has passed
  };
  Kind kind = Kind::kClear;
  uint64_t expires_at_us = 0;  // kSet only
};

// The locks of one attempt's puts and what their keys map to, kept from
// one attempt to the next.
class PutLocks {
 public:
  // The records to lock: the keys put and the content hashes of the values
  // put, each sorted bytewise without repeats. The views must outlive
  // every attempt.
  PutLocks(std::vector<std::string_view> keys,
           std::vector<std::string_view> contents);

  // Takes in `txn`, in this order: the lock of every key, reading the
  // object it maps to; with `with_previous`, the content hash of each such
  // object (a plain read of its metadata; an object without metadata
  // adds none); then the locks of the content-hash entries of the contents
  // put and of those previous contents, as one set, bytewise. Releasing a
  // key's previous object then reaches its count, and when it removes the
  // object its entry and metadata, under locks taken in order.
  //
  // Ends the attempt when a lock or read fails: at retry point
  // "retry.user_key_lock" for a key, "retry.release_lock" for a previous
  // content's hash, "retry.dedup_lock" for the entry of a content put and
  // `previous_entry_event` for an entry only a previous content needs.
  AttemptResult Take(const StoreContext& ctx, StoreTransaction* txn,
                     bool with_previous, std::string_view previous_entry_event);

  // The object that `key` (one of the keys) maps to in the attempt so far,
  // or null when it maps to none.
  const std::string* ObjectOf(std::string_view key) const;
  // Notes that `key` maps to `object_id` from now on in the attempt.
  void Remap(std::string_view key, const std::string& object_id);

 private:
  // What one key maps to; parallel to keys_.
  struct KeyState {
    bool mapped = false;
    std::string object_id;
  };

  AttemptResult LockKeys(const StoreContext& ctx, StoreTransaction* txn);
  AttemptResult LockEntries(const StoreContext& ctx, StoreTransaction* txn,
                            bool with_previous,
                            std::string_view previous_entry_event);
  // The position of `key`, one of the keys, in keys_.
  size_t IndexOf(std::string_view key) const;

  const std::vector<std::string_view> keys_;
  const std::vector<std::string_view> contents_;
  std::vector<KeyState> states_;
  // Scratch of LockEntries: the previous contents' hashes and every entry.
  std::vector<std::string> previous_;
  std::vector<std::string_view> entries_;
};

// What the steps of one attempt share: the store, the attempt's
// transaction and locks, the count raises of a batch (null for a put
// alone: each raise is staged at once) and the object bytes the attempt
// creates and frees.
struct PutAttempt {
  const StoreContext& ctx;
  StoreTransaction* txn;
  PutLocks* locks;
  CountRaises* raises;
  ByteChange* change;
  ExpiryChange expiry;
};

// What one put changes.
struct PutPlan {
  bool had_old = false;
  std::string old_id;     // with had_old: the object the key leaves
  bool create = false;    // a new object will hold the content
  std::string object_id;  // the object the key maps to after the put
  bool expiry_changed = false;  // the key's expiry changes (StagePut)

  // The key maps to its content's object already: no mapping to stage.
  bool unchanged() const { return had_old && !create && old_id == object_id; }
  // Neither the mapping nor the expiry changes: nothing to write.
  bool writes_nothing() const { return unchanged() && !expiry_changed; }
};

// Works out what putting `item` changes, under the locks the attempt
// took: the key's object from its PutLocks, the content's from its
// content-hash entry, read through the transaction (so an earlier put of
// the attempt is seen). A content
// whose object is past its time to live is stored afresh (the expired
// object lives on for its own keys until maintenance). Ends the attempt at
// "retry.dedup_lock" when the entry cannot be read.
AttemptResult PlanPut(const PutAttempt& attempt, const PutItem& item,
                      PutPlan* plan);

// What the steps of one put did, for its metrics and span.
struct PutOutcome {
  bool planned = false;  // PlanPut found the content or its absence
  bool dedup_hit = false;
  bool content_staged = false;  // the content's object is there
  bool had_old = false;
  bool unchanged = false;    // the key mapped to the object already
  bool removed_old = false;  // the object the key left was removed
  int writes = 0;            // writes staged, as the put reports them
};

// Stages the change `plan` describes, and then the change of the key's
// expiry that attempt.expiry asks for (setting plan->expiry_changed). With
// plan->create: a new object
// (its id drawn into plan->object_id) with its five records; a large
// value's record is ingested instead (under item.ingested_id, at once when
// it is not yet). Unless the plan changes nothing: the key's mapping, the
// raise of the object's count (kept in the attempt's raises when there
// are, for the caller to stage before it commits, else staged at once)
// and the release of the key's previous object, removed when that was its
// last reference and gc is on. Adds the object bytes created and freed to
// the attempt's change, notes the key's new object in its locks and fills
// *outcome.
AttemptResult StagePut(const PutAttempt& attempt, const PutItem& item,
                       PutPlan* plan, PutOutcome* outcome);

// Plans, stages and reports one put: PlanPut, StagePut, ReportPut.
AttemptResult PutOne(const PutAttempt& attempt, const PutItem& item,
                     PutPlan* plan, Operation* op);

// Reports what one put did: its dedup counters and flag once it was
// planned, the had_old flag once its content was staged, the no-op
// overwrite, the removal of the object its key left, and its writes.
void ReportPut(const PutOutcome& outcome, Operation* op);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_PUT_PLAN_H_
