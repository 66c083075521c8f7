// Copyright (c) corvane developers.
//
// The locked read of the store's transactions, and the order in which
// they take their locks.
//
// The lock order. Nothing detects deadlocks, so two transactions that
// each wait for a lock the other holds would both wait out the lock
// timeout. Every transaction of the store therefore takes the locks of
// these records in this order, families first, then bytewise within a
// family:
//   1. user keys (one per put or delete). A key's expiry records
//      (store/key_expiry.h) are written under its lock and never locked
//      themselves;
//   2. content-hash entries, those of the new content and of any object
//      the transaction may remove (see ReadContentHash in
//      store/object_removal.h);
//   3. reference counts, by object id;
//   4. metadata. The other records of an object (value, LRU entry) are
//      written under its metadata's lock and never locked themselves.
// Locks taken again (a lock the transaction already holds) do not wait. A
// new object's records are written without locks: nobody else knows its
// id. A put, alone or in a batch (store/put_plan.h), first locks every
// key it puts, then the content-hash entries of every value it puts and of
// every content its keys hold (a put alone: only with gc on, when it may
// remove that content's object), as one set, each set bytewise. A put
// alone then takes its counts by object id. A batch's items take their
// further locks (counts, metadata) in the order within each item: they
// are all of objects whose content-hash entries the batch holds, so no
// other transaction that reaches those objects holds them meanwhile.

#ifndef CORVANE_STORE_LOCKED_READ_H_
#define CORVANE_STORE_LOCKED_READ_H_

#include "store/store_transaction.h"

namespace corvane::internal {

// The one form of locked read the store uses: an exclusive lock on the
// record, held until the transaction ends, then a read through the
// transaction. Waiting for the lock is bounded by the transaction's lock
// timeout, which comes back as TimedOut. A missing key is NotFound and
// still takes the lock.
inline rocksdb::Status LockedRead(StoreTransaction* txn,
                                  rocksdb::ColumnFamilyHandle* cf,
                                  const rocksdb::Slice& key,
                                  rocksdb::PinnableSlice* value) {
  return txn->GetForUpdate(cf, key, value);
}

}  // namespace corvane::internal

#endif  // CORVANE_STORE_LOCKED_READ_H_
