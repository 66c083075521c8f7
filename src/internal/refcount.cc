// Copyright (c) corvane developers.

#include "internal/refcount.h"

#include <utility>

#include "internal/coding.h"
#include "internal/locked_read.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "rocksdb/utilities/transaction.h"

namespace corvane::internal {

namespace {

// Locked read of the count of `id`. OK with *found false when there is no
// count record.
rocksdb::Status ReadCountForUpdate(rocksdb::Transaction* txn,
                                   rocksdb::ColumnFamilyHandle* refcount_cf,
                                   const std::string& id, bool* found,
                                   uint64_t* count) {
  rocksdb::PinnableSlice stored;
  rocksdb::Status s = LockedRead(txn, refcount_cf, id, &stored);
  *found = false;
  // The lock is held even though nothing was found, so no other transaction can create the count
  // before this one ends.
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return s;
  if (!DecodeRefcount(stored.ToStringView(), count)) return RefcountMalformed();
  *found = true;
  return rocksdb::Status::OK();
}

// Stages `count` as the record of `id`. A count of 0 is written like any other value, not deleted,
// and *new_count is touched only once the write has been accepted.
rocksdb::Status StoreCount(rocksdb::Transaction* txn,
                           rocksdb::ColumnFamilyHandle* refcount_cf,
                           const std::string& id, uint64_t count,
                           uint64_t* new_count) {
  rocksdb::Status s = txn->Put(refcount_cf, id, EncodeRefcount(count));
  if (!s.ok()) return s;
  *new_count = count;
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status ReadContentHash(rocksdb::Transaction* txn,
                                const ObjectFamilies& families,
                                const std::string& id, std::string* hash) {
  if (txn == nullptr) return TxnIsNull();
  rocksdb::PinnableSlice stored_meta;
  rocksdb::Status s =
      txn->Get(rocksdb::ReadOptions(), families.object_meta, id, &stored_meta);
  if (!s.ok()) return s;
  ObjectMeta meta;
  // The result needs no check: parsing fails only for a null output. A legacy record yields its
  // whole value as the hash.
  ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
  *hash = std::move(meta.content_hash);
  return rocksdb::Status::OK();
}

rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               const std::string& id, int64_t delta,
                               uint64_t* new_count) {
  if (txn == nullptr) return TxnIsNull();
  bool found = false;
  uint64_t count = 0;
  rocksdb::Status s = ReadCountForUpdate(txn, refcount_cf, id, &found, &count);
  if (!s.ok()) return s;
  // Only the exact value -1 lowers; the size of any other delta is ignored. With a stored count of
  // 2, delta -1 stores 1, while delta 1 or 5 stores 3.
  if (delta == -1) {
    if (!found || count == 0) return RefcountUnderflow();
    return StoreCount(txn, refcount_cf, id, count - 1, new_count);
  }
  // A missing record counts as zero, so the first reference stores 1 and creates the record.
  return StoreCount(txn, refcount_cf, id, found ? count + 1 : 1, new_count);
}

rocksdb::Status RemoveObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             const std::string& id, uint64_t* freed_bytes) {
  if (txn == nullptr) return TxnIsNull();
  rocksdb::PinnableSlice stored_meta;
  // The metadata is read under its lock because the content hash and last_access_us in it give the
  // keys of two further records. Were it to change before the commit, the LRU delete below could
  // miss the current entry.
  rocksdb::Status s = LockedRead(txn, families.object_meta, id, &stored_meta);
  if (s.IsNotFound()) {
    // Without metadata the content-hash and LRU entries cannot be found;
    // delete what the id alone reaches. The caller does not commit this.
    txn->Delete(families.object_store, id).PermitUncheckedError();
    txn->Delete(families.refcount, id).PermitUncheckedError();
    return ObjectMetaMissing();
  }
  if (!s.ok()) return s;
  ObjectMeta meta;
  ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);

  rocksdb::PinnableSlice indexed_id;
  s = LockedRead(txn, families.dedup_index, meta.content_hash, &indexed_id);
  if (s.ok()) {
    // The entry may name a newer object with the same content; keep it.
    if (indexed_id.ToStringView() == id) {
      // If the entry for this hash names object B while A is being removed, it stays and later
      // lookups of the content still reach B. A missing entry is accepted too, as there is then
      // nothing to delete.
      s = txn->Delete(families.dedup_index, meta.content_hash);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

  // The LRU key is rebuilt from the recorded access time, so it matches the entry only while the
  // two are updated together. Records without timestamps have no entry to delete.
  if (families.lru_index != nullptr && meta.HasTimestamps()) {
    txn->Delete(families.lru_index, MakeLRUKey(meta.last_access_us, id))
        .PermitUncheckedError();
  }
  s = txn->Delete(families.object_store, id);
  if (!s.ok()) return s;
  s = txn->Delete(families.object_meta, id);
  if (!s.ok()) return s;
  s = txn->Delete(families.refcount, id);
  if (!s.ok()) return s;
  *freed_bytes = meta.size_bytes;
  return rocksdb::Status::OK();
}

// *release is reset first and filled in as steps succeed, so after an error it shows how far the
// call got. The count stays locked from the first read on, which keeps the decision to remove the
// object valid until the transaction ends.
rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const ObjectFamilies& families,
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
    // Only the presence of the metadata matters here. The count is locked before the metadata, as
    // the lock order asks.
    s = LockedRead(txn, families.object_meta, id, &unused);
    if (s.IsNotFound()) {
      release->object_gone = true;
      return rocksdb::Status::OK();
    }
    return s.ok() ? RefcountUnderflow() : s;
  }
  if (count == 0) return RefcountUnderflow();
  // Lowering a count of 1 stages a 0 first; if the object is then removed, RemoveObject stages the
  // delete of that same record, and the later delete wins at commit.
  s = StoreCount(txn, families.refcount, id, count - 1, &release->new_count);
  if (!s.ok()) return s;
  release->count_lowered = true;
  // With gc off, the object and its zero count stay stored, and a later AdjustRefcount can raise
  // the count to 1 again.
  if (!enable_gc || release->new_count != 0) return rocksdb::Status::OK();
  // Set before the call, so a failed removal shows as attempted but not removed, with
  // count_lowered still true.
  release->removal_attempted = true;
  s = RemoveObject(txn, families, id, &release->freed_bytes);
  if (!s.ok()) return s;
  release->removed = true;
  return rocksdb::Status::OK();
}

}  // namespace corvane::internal
