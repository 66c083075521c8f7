// Copyright (c) corvane developers.
//
// Reference counting and object removal inside a caller's transaction.
// Nothing here begins, commits or rolls back: every change is staged in
// `txn` and takes effect when the caller commits. A failed call may leave
// writes staged; callers then destroy the transaction uncommitted.
//
// Locks taken (exclusive, until the transaction ends, waiting at most the
// transaction's lock timeout): AdjustRefcount locks the count; RemoveObject
// locks the metadata, then the content-hash entry, then every key it
// deletes.

#ifndef CORVANE_INTERNAL_REFCOUNT_H_
#define CORVANE_INTERNAL_REFCOUNT_H_

#include <cstdint>
#include <string>

#include "rocksdb/status.h"

namespace rocksdb {
class ColumnFamilyHandle;
class Transaction;
}  // namespace rocksdb

namespace corvane::internal {

// The families that hold an object's records.
struct ObjectFamilies {
  rocksdb::ColumnFamilyHandle* object_store = nullptr;
  rocksdb::ColumnFamilyHandle* dedup_index = nullptr;
  rocksdb::ColumnFamilyHandle* refcount = nullptr;
  rocksdb::ColumnFamilyHandle* object_meta = nullptr;
  // May be null: the LRU entry is then left alone.
  rocksdb::ColumnFamilyHandle* lru_index = nullptr;
};

// Lowers (delta -1) or raises (any other delta) the count of object `id`
// by one and stores the result, also when it is 0. On OK *new_count holds
// the new count. Errors: InvalidArgument "txn is null"; Corruption
// "refcount underflow" when lowering a missing or zero count; Corruption
// "refcount value is not uint64_le"; a failed read or write unchanged.
rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               const std::string& id, int64_t delta,
                               uint64_t* new_count);

// Stages the deletion of object `id` with every record that describes it:
// value, metadata, count, its content-hash entry (only while that entry
// still names `id`) and its LRU entry. Does not look at the count or at
// user keys. On OK *freed_bytes holds the object's size_bytes, which the
// caller takes off the running total once the transaction commits.
// Errors: InvalidArgument "txn is null"; Corruption "object_meta missing;
// best-effort cleanup done" when the metadata is missing (the value and
// count deletes are staged); a failed read or write unchanged.
rocksdb::Status RemoveObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             const std::string& id, uint64_t* freed_bytes);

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
// its count is missing, returns Corruption "refcount underflow".
rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const ObjectFamilies& families,
                                 const std::string& id, bool enable_gc,
                                 Release* release);

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_REFCOUNT_H_
