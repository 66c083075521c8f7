// Copyright (c) corvane developers.
//
// Reference counting inside a caller's transaction. Nothing here begins,
// commits or rolls back: every change is staged in `txn` and takes effect
// when the caller commits. A failed call may leave writes staged; callers
// then destroy the transaction uncommitted.
//
// Locks taken (exclusive, until the transaction ends, waiting at most the
// transaction's lock timeout, in the store's lock order, see
// store/locked_read.h): AdjustRefcount locks the count; ReleaseReference
// locks the count and, when it removes the object, what RemoveObject
// locks.

#ifndef CORVANE_STORE_REFCOUNT_H_
#define CORVANE_STORE_REFCOUNT_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "format/families.h"
#include "rocksdb/status.h"

namespace corvane::internal {
class StoreTransaction;
}  // namespace corvane::internal

namespace corvane::internal {

// Lowers (delta -1) or raises (any other delta) the count of object `id`
// by one and stores the result, also when it is 0. On OK *new_count holds
// the new count. Errors: InvalidArgument "txn is null"; Corruption
// "refcount underflow" when lowering a missing or zero count; Corruption
// "refcount value is not uint64_le"; a failed read or write unchanged.
rocksdb::Status AdjustRefcount(StoreTransaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               const std::string& id, int64_t delta,
                               uint64_t* new_count);

// Raises of object counts that the items of one transaction make, kept
// aside and staged once per object when the transaction is about to
// commit: a batch of puts sharing one object writes its count once rather
// than once per item, and the record committed is the one that staging
// every raise would leave. The first raise of an object locks and reads
// its count as AdjustRefcount does (same errors); the raises after it
// touch neither the lock table nor the transaction. Anything else that
// reads or writes a count kept aside must Stage it first. One per
// transaction attempt.
class CountRaises {
 public:
  // Raises the count of `id` by one, as AdjustRefcount(+1) would.
  rocksdb::Status Raise(StoreTransaction* txn,
                        rocksdb::ColumnFamilyHandle* refcount_cf,
                        const std::string& id);
  // Stages the raised count of `id` when one is kept aside. Errors: those
  // of the staged write.
  rocksdb::Status Stage(StoreTransaction* txn,
                        rocksdb::ColumnFamilyHandle* refcount_cf,
                        const std::string& id);
  // Stages every raised count kept aside.
  rocksdb::Status StageAll(StoreTransaction* txn,
                           rocksdb::ColumnFamilyHandle* refcount_cf);

 private:
  // Object id -> its count with the raises so far.
  std::unordered_map<std::string, uint64_t> counts_;
};

// What ReleaseReference did.
struct Release {
  // The object no longer existed (no count, no metadata): the reference
  // was already gone and nothing was staged.
  bool object_gone = false;
  // The count was lowered and written (new_count holds it).
  bool count_lowered = false;
  uint64_t new_count = 0;
  // RemoveObject was called because the count reached 0 with gc on.
  bool removal_attempted = false;
  bool removed = false;
  uint64_t freed_bytes = 0;
};

// Drops the reference a user key held on object `id`: lowers the count
// and, when it reaches 0 and `enable_gc` is set, removes the object. A
// key whose object was already removed by maintenance (no count and no
// metadata) is released without error. Where the object still exists but
// its count is missing, returns Corruption "refcount underflow". With
// `enable_gc` the caller holds the lock of the object's content-hash entry
// already (lock order above).
rocksdb::Status ReleaseReference(StoreTransaction* txn,
                                 const Families& families,
                                 const std::string& id, bool enable_gc,
                                 Release* release);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_REFCOUNT_H_
