// Copyright (c) corvane developers.
//
// Object removal inside a caller's transaction: every record of one
// object goes, in the store's lock order (store/locked_read.h). Nothing
// here begins, commits or rolls back.

#ifndef CORVANE_STORE_OBJECT_REMOVAL_H_
#define CORVANE_STORE_OBJECT_REMOVAL_H_

#include <cstdint>
#include <string>

#include "format/families.h"
#include "rocksdb/status.h"

namespace corvane::internal {
class StoreTransaction;
}  // namespace corvane::internal

namespace corvane::internal {

// Plain (unlocked) read of the content hash recorded in the metadata of
// object `id`, into *hash. NotFound when the object has no metadata. An
// object's content hash never changes, so a transaction may learn it this
// way and lock the content-hash entry before the object's count, as the
// lock order asks of one that may remove the object (ReleaseReference,
// RemoveObject).
rocksdb::Status ReadContentHash(StoreTransaction* txn,
                                const Families& families,
                                const std::string& id, std::string* hash);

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
rocksdb::Status RemoveObject(StoreTransaction* txn,
                             const Families& families,
                             const std::string& id, uint64_t* freed_bytes);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_OBJECT_REMOVAL_H_
