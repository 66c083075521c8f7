// Copyright (c) corvane developers.

#include "store/object_removal.h"

#include <utility>

#include "format/records.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/store_transaction.h"

namespace corvane::internal {

rocksdb::Status ReadContentHash(StoreTransaction* txn,
                                const Families& families,
                                const std::string& id, std::string* hash) {
  if (txn == nullptr) return TxnIsNull();
  rocksdb::PinnableSlice stored_meta;
  rocksdb::Status s =
      txn->Get(families.object_meta, id, &stored_meta);
  if (!s.ok()) return s;
  ObjectMeta meta;
  ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
  *hash = std::move(meta.content_hash);
  return rocksdb::Status::OK();
}

rocksdb::Status RemoveObject(StoreTransaction* txn,
                             const Families& families,
                             const std::string& id, uint64_t* freed_bytes) {
  if (txn == nullptr) return TxnIsNull();
  rocksdb::PinnableSlice stored_meta;
  rocksdb::Status s = LockedRead(txn, families.object_meta, id, &stored_meta);
  if (s.IsNotFound()) {
    // Without metadata the content-hash and LRU entries cannot be found;
    // delete what the id alone reaches. The caller does not commit this:
    // the staged deletes and the status text are kept as they are because
    // they are the documented outcome of removing an object without
    // metadata, on which callers rely.
    txn->Delete(families.object_store, id).PermitUncheckedError();
    txn->Delete(families.refcount, id).PermitUncheckedError();
    return ObjectMetaMissing();
  }
  if (!s.ok()) return s;
  ObjectMeta meta;
  ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);

  rocksdb::PinnableSlice indexed_id;
  s = LockedRead(txn, families.content_hash_index, meta.content_hash, &indexed_id);
  if (s.ok()) {
    // The entry may name a newer object with the same content; keep it.
    if (indexed_id.ToStringView() == id) {
      s = txn->Delete(families.content_hash_index, meta.content_hash);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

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

}  // namespace corvane::internal
