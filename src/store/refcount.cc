// Copyright (c) corvane developers.

#include "store/refcount.h"

#include <utility>

#include "format/records.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/object_removal.h"
#include "store/store_transaction.h"

namespace corvane::internal {

namespace {

// Locked read of the count of `id`. OK with *found false when there is no
// count record.
rocksdb::Status ReadCountForUpdate(StoreTransaction* txn,
                                   rocksdb::ColumnFamilyHandle* refcount_cf,
                                   const std::string& id, bool* found,
                                   uint64_t* count) {
  rocksdb::PinnableSlice stored;
  rocksdb::Status s = LockedRead(txn, refcount_cf, id, &stored);
  *found = false;
  // An absent record is an answer, not an error: a raise then starts at 1, while a lowering fails
  // or looks at the metadata. *count is left as it was.
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return s;
  if (!DecodeRefcount(stored.ToStringView(), count)) return RefcountMalformed();
  *found = true;
  return rocksdb::Status::OK();
}

rocksdb::Status StoreCount(StoreTransaction* txn,
                           rocksdb::ColumnFamilyHandle* refcount_cf,
                           const std::string& id, uint64_t count,
                           uint64_t* new_count) {
  rocksdb::Status s = txn->Put(refcount_cf, id, EncodeRefcount(count));
  if (!s.ok()) return s;
  *new_count = count;
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status AdjustRefcount(StoreTransaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               const std::string& id, int64_t delta,
                               uint64_t* new_count) {
  if (txn == nullptr) return TxnIsNull();
  bool found = false;
  uint64_t count = 0;
  // The lock taken by this read lasts until the transaction ends, so two transactions cannot both
  // compute a new count from the same old one.
  rocksdb::Status s = ReadCountForUpdate(txn, refcount_cf, id, &found, &count);
  if (!s.ok()) return s;
  if (delta == -1) {
    // Tested before the subtraction, since an unsigned 0 - 1 would wrap to 2^64 - 1 and be stored
    // as a huge count.
    if (!found || count == 0) return RefcountUnderflow();
    return StoreCount(txn, refcount_cf, id, count - 1, new_count);
  }
  // The size of `delta` is not used: 5 raises by one just as 1 does. A missing record becomes 1.
  return StoreCount(txn, refcount_cf, id, found ? count + 1 : 1, new_count);
}

rocksdb::Status CountRaises::Raise(StoreTransaction* txn,
                                   rocksdb::ColumnFamilyHandle* refcount_cf,
                                   const std::string& id) {
  if (txn == nullptr) return TxnIsNull();
  auto it = counts_.find(id);
  if (it != counts_.end()) {
    // With 4 stored, the first raise keeps 5 aside and two more make it 7; StageAll then writes 7
    // once.
    ++it->second;
    return rocksdb::Status::OK();
  }
  bool found = false;
  uint64_t count = 0;
  rocksdb::Status s = ReadCountForUpdate(txn, refcount_cf, id, &found, &count);
  if (!s.ok()) return s;
  // Holds the full new count, not an increment, so staging needs no second read. That is sound
  // because the lock from the read above is kept and other users of the count Stage it first.
  counts_.emplace(id, found ? count + 1 : 1);
  return rocksdb::Status::OK();
}

rocksdb::Status CountRaises::Stage(StoreTransaction* txn,
                                   rocksdb::ColumnFamilyHandle* refcount_cf,
                                   const std::string& id) {
  auto it = counts_.find(id);
  if (it == counts_.end()) return rocksdb::Status::OK();
  uint64_t unused = 0;
  rocksdb::Status s = StoreCount(txn, refcount_cf, id, it->second, &unused);
  // Forgotten once staged, so a later Raise reads the record again instead of building on a number
  // that a release in the same transaction may have lowered. This happens on a failed write too.
  counts_.erase(it);
  return s;
}

rocksdb::Status CountRaises::StageAll(StoreTransaction* txn,
                                      rocksdb::ColumnFamilyHandle* refcount_cf) {
  for (const auto& [id, count] : counts_) {
    uint64_t unused = 0;
    rocksdb::Status s = StoreCount(txn, refcount_cf, id, count, &unused);
    if (!s.ok()) return s;
  }
  // Reached only when every write was staged; after a failure the map stays whole, though some of
  // its counts are already in the transaction.
  counts_.clear();
  return rocksdb::Status::OK();
}

rocksdb::Status ReleaseReference(StoreTransaction* txn,
                                 const Families& families,
                                 const std::string& id, bool enable_gc,
                                 Release* release) {
  *release = Release();
  if (txn == nullptr) return TxnIsNull();
  bool found = false;
  uint64_t count = 0;
  rocksdb::Status s =
      ReadCountForUpdate(txn, families.refcount, id, &found, &count);
  if (!s.ok()) return s;
  if (!found) {
    // Maintenance removes an object whole, leaving its keys behind; such a
    // key's reference is already gone. A count lost on its own is damage.
    rocksdb::PinnableSlice unused;
    s = LockedRead(txn, families.object_meta, id, &unused);
    if (s.IsNotFound()) {
      release->object_gone = true;
      return rocksdb::Status::OK();
    }
    // Metadata without a count means the object exists but its count was lost, which is reported
    // as corruption; a failed metadata read keeps its own status.
    return s.ok() ? RefcountUnderflow() : s;
  }
  if (count == 0) return RefcountUnderflow();
  s = StoreCount(txn, families.refcount, id, count - 1, &release->new_count);
  if (!s.ok()) return s;
  release->count_lowered = true;
  // Without gc a count of 0 stays stored and the object remains.
  if (!enable_gc || release->new_count != 0) return rocksdb::Status::OK();
  // Set before the call, so that a failed removal shows as attempted but not removed, with
  // count_lowered already true.
  release->removal_attempted = true;
  s = RemoveObject(txn, families, id, &release->freed_bytes);
  if (!s.ok()) return s;
  release->removed = true;
  return rocksdb::Status::OK();
}

}  // namespace corvane::internal
