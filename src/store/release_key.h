// Copyright (c) corvane developers.

#ifndef CORVANE_STORE_RELEASE_KEY_H_
#define CORVANE_STORE_RELEASE_KEY_H_

#include <string>

#include "observability/names.h"
#include "observability/operation.h"
#include "store/attempt.h"
#include "store/refcount.h"

namespace corvane::internal {

// Reports, for put and delete, the removal of the object a key left: the
// gc counter and the span event.
inline void ReportRemoval(Operation* op) {
  op->Counter(metric::kGcDeletedObjectsTotal, 1);
  op->AddEvent(event::kGcDeleteObject);
}

// Drops the reference a key held on object `id`, for delete:
// lowers the count, removes the object when that was its last reference
// and gc is on, and reports a removal (gc counter and span event) with the
// bytes it frees, which reach the running total when the attempt commits.
// Counts the staged count write; the removal's five writes are counted by
// the caller.
inline rocksdb::Status ReleaseKeyReference(StoreTransaction* txn,
                                           const Families& families,
                                           const std::string& id,
                                           bool enable_gc, Operation* op,
                                           ByteChange* change,
                                           Release* release) {
  rocksdb::Status s = ReleaseReference(txn, families, id, enable_gc, release);
  if (release->count_lowered) ++op->batch_writes;
  if (s.ok() && release->removed) {
    ReportRemoval(op);
    change->freed = release->freed_bytes;
  }
  return s;
}

}  // namespace corvane::internal

#endif  // CORVANE_STORE_RELEASE_KEY_H_
