// Copyright (c) corvane developers.

#include "store/access_time.h"

#include "observability/names.h"
#include "rocksdb/db.h"
#include "store/locked_read.h"
#include "store/store_transaction.h"
#include "util/clock.h"

namespace corvane::internal {

bool RecordAccess(const StoreContext& ctx, Operation* op, std::string_view id,
                  ObjectMeta* meta) {
  const uint64_t interval_seconds = ctx.options.lru_update_interval_seconds;
  const uint64_t now = ctx.NowMicros();
  if (!AtLeast(AgeMicros(now, meta->last_access_us), interval_seconds)) {
    op->Counter(metric::kLruSkipTotal, 1);
    return false;
  }
  // Rewrite under the metadata lock so that an object removed meanwhile is
  // not brought back and two readers cannot leave two LRU entries. A read
  // never waits for it: when the lock is busy the rewrite is skipped.
  StoreTransaction txn(ctx, /*lock_timeout_ms=*/0);
  // A last-access time that a power loss takes only ages the object less.
  txn.SkipSync();
  rocksdb::PinnableSlice stored;
  if (!LockedRead(&txn, ctx.families.object_meta, id, &stored).ok()) {
    return false;
  }
  ObjectMeta::Deserialize(stored.ToStringView(), meta);
  if (!meta->HasTimestamps() ||
      !AtLeast(AgeMicros(now, meta->last_access_us), interval_seconds)) {
    return true;  // another reader recorded this access first
  }
  const uint64_t previous = meta->last_access_us;
  meta->last_access_us = now;
  if (txn.Put(ctx.families.object_meta, id, meta->Serialize()).ok() &&
      txn.Delete(ctx.families.lru_index, MakeLRUKey(previous, id)).ok() &&
      txn.Put(ctx.families.lru_index, MakeLRUKey(now, id), rocksdb::Slice())
          .ok()) {
    txn.Commit().PermitUncheckedError();
  }
  op->Counter(metric::kLruUpdateTotal, 1);
  return true;
}

}  // namespace corvane::internal
