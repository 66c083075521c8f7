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
//
// The lock order. Deadlock detection is off, so two transactions that each
// wait for a lock the other holds would both wait out the lock timeout.
// Every transaction of the store therefore takes the locks of these
// records in this order, families first, then bytewise within a family:
//   1. user keys (one per put or delete);
//   2. content-hash entries, those of the new content and of any object
//      the transaction may remove (see ReadContentHash);
//   3. reference counts, by object id;
//   4. metadata, then the other records of an object (value, LRU entry).
// Locks taken again (a lock the transaction already holds) do not wait. A
// new object's records are locked when staged: nobody else knows its id.
// A batch of puts follows the order within each item only.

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

// Plain (unlocked) read of the content hash recorded in the metadata of
// object `id`, into *hash. NotFound when the object has no metadata. An
// object's content hash never changes, so a transaction may learn it this
// way and lock the content-hash entry before the object's count, as the
// lock order asks of one that may remove the object (ReleaseReference,
// RemoveObject).
rocksdb::Status ReadContentHash(rocksdb::Transaction* txn,
                                const ObjectFamilies& families,
                                const std::string& id, std::string* hash);

// Lowers (delta -1) or raises (any other delta) the count of object `id`
// by one and stores the result, also when it is 0. On OK *new_count holds
// the new count. Errors: InvalidArgument "txn is null"; Corruption
// "refcount underflow" when lowering a missing or zero count; Corruption
// "refcount value is not uint64_le"; a failed read or write unchanged.
rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               const std::string& id, int64_t delta,
                               uint64_t* new_count);

// Stages the deletion of object `id` with every record that describes it.
// The caller holds the lock of its content-hash entry already (lock order
// above); RemoveObject only reads it again. Deletes:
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
// its count is missing, returns Corruption "refcount underflow". With
// `enable_gc` the caller holds the lock of the object's content-hash entry
// already (lock order above).
rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const ObjectFamilies& families,
                                 const std::string& id, bool enable_gc,
                                 Release* release);

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_REFCOUNT_H_
