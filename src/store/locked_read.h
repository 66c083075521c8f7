// Copyright (c) corvane developers.
//
// The locked read of the store's transactions, and the order in which
// they take their locks.
//
// The lock order. Deadlock detection is off, so two transactions that each
// wait for a lock the other holds would both wait out the lock timeout.
// Every transaction of the store therefore takes the locks of these
// records in this order, families first, then bytewise within a family:
//   1. user keys (one per put or delete);
//   2. content-hash entries, those of the new content and of any object
//      the transaction may remove (see ReadContentHash in
//      store/object_removal.h);
//   3. reference counts, by object id;
//   4. metadata, then the other records of an object (value, LRU entry).
// Locks taken again (a lock the transaction already holds) do not wait. A
// new object's records are locked when staged: nobody else knows its id.
// A batch of puts follows the order within each item only.

#ifndef CORVANE_STORE_LOCKED_READ_H_
#define CORVANE_STORE_LOCKED_READ_H_

#include "rocksdb/utilities/transaction.h"

namespace corvane::internal {

// The one form of locked read the store uses: GetForUpdate with default
// read options, an exclusive lock and validation. The lock is held until
// the transaction ends; waiting for it is bounded by the transaction's
// lock timeout, which comes back as TimedOut. A missing key is NotFound
// and still takes the lock.
inline rocksdb::Status LockedRead(rocksdb::Transaction* txn,
                                  rocksdb::ColumnFamilyHandle* cf,
                                  const rocksdb::Slice& key,
                                  rocksdb::PinnableSlice* value) {
  return txn->GetForUpdate(rocksdb::ReadOptions(), cf, key, value,
                           /*exclusive=*/true, /*do_validate=*/true);
}

}  // namespace corvane::internal

#endif  // CORVANE_STORE_LOCKED_READ_H_
