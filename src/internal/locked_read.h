// Copyright (c) corvane developers.

#ifndef CORVANE_INTERNAL_LOCKED_READ_H_
#define CORVANE_INTERNAL_LOCKED_READ_H_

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

#endif  // CORVANE_INTERNAL_LOCKED_READ_H_
