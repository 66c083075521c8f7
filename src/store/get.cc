// Copyright (c) corvane developers.
//
// Get and GetObjectId: plain point reads without locks or snapshots, plus
// the expiry test and the access-time bookkeeping of Get.

#include <memory>
#include <string>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

namespace {

// Reads and parses the metadata of `id`. False when it cannot be read or
// carries no timestamps: such an object never expires and is not tracked.
bool ReadTimedMeta(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf,
                   const rocksdb::Slice& id, internal::ObjectMeta* meta) {
  rocksdb::PinnableSlice stored;
  if (!db->Get(rocksdb::ReadOptions(), cf, id, &stored).ok()) return false;
  internal::ObjectMeta::Deserialize(stored.ToStringView(), meta);
  return meta->HasTimestamps();
}

}  // namespace

bool Store::Expired(const internal::ObjectMeta& meta, uint64_t now_us) const {
  return options_.default_ttl_seconds != 0 && meta.HasTimestamps() &&
         internal::OlderThan(internal::AgeMicros(now_us, meta.created_at_us),
                             options_.default_ttl_seconds);
}

rocksdb::Status Store::Get(std::string_view key,
                           std::string* value_bytes_out) const {
  if (db_ == nullptr) return internal::DbIsClosed();
  if (value_bytes_out == nullptr) {
    return internal::NullArgument("value_bytes_out is null");
  }
  internal::Operation op(internal::kGetNames, options_);
  op.Start(key.size());

  rocksdb::PinnableSlice object_id;
  int64_t start_us = internal::MonotonicMicros();
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), user_kv_cf_, key, &object_id);
  op.Histogram(internal::metric::kGetUserLookupUs,
               internal::MonotonicMicros() - start_us);
  if (!s.ok()) return op.Finish(s);

  if (options_.default_ttl_seconds != 0) {
    internal::ObjectMeta meta;
    if (ReadTimedMeta(db_, object_meta_cf_, object_id, &meta) &&
        Expired(meta, GetWallClockMicros())) {
      op.Counter(internal::metric::kGetExpiredTotal, 1);
      return op.Finish(internal::ObjectExpired());
    }
  }

  start_us = internal::MonotonicMicros();
  s = db_->Get(rocksdb::ReadOptions(), object_store_cf_, object_id,
               value_bytes_out);
  op.Histogram(internal::metric::kGetObjectLookupUs,
               internal::MonotonicMicros() - start_us);
  if (!s.ok()) return op.Finish(s);
  op.Histogram(internal::metric::kGetValueBytes,
               static_cast<int64_t>(value_bytes_out->size()));

  if (options_.track_access_time) RecordAccess(&op, object_id.ToStringView());
  return op.Finish(rocksdb::Status::OK());
}

void Store::RecordAccess(internal::Operation* op, std::string_view id) const {
  internal::ObjectMeta meta;
  if (!ReadTimedMeta(db_, object_meta_cf_, id, &meta)) return;
  const uint64_t now = GetWallClockMicros();
  const uint64_t interval = options_.lru_update_interval_seconds;
  if (!internal::AtLeast(internal::AgeMicros(now, meta.last_access_us),
                         interval)) {
    op->Counter(internal::metric::kLruSkipTotal, 1);
    return;
  }
  // Rewrite under the metadata lock so that an object removed meanwhile is
  // not brought back and two readers cannot leave two LRU entries. A read
  // never waits for it: when the lock is busy the rewrite is skipped.
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = 0;
  std::unique_ptr<rocksdb::Transaction> txn(
      db_->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  if (txn == nullptr) return;
  rocksdb::PinnableSlice stored;
  if (!txn->GetForUpdate(rocksdb::ReadOptions(), object_meta_cf_, id, &stored,
                         /*exclusive=*/true, /*do_validate=*/true)
           .ok()) {
    return;
  }
  internal::ObjectMeta::Deserialize(stored.ToStringView(), &meta);
  if (!meta.HasTimestamps() ||
      !internal::AtLeast(internal::AgeMicros(now, meta.last_access_us),
                         interval)) {
    return;  // another reader recorded this access first
  }
  const uint64_t previous = meta.last_access_us;
  meta.last_access_us = now;
  if (txn->Put(object_meta_cf_, id, meta.Serialize()).ok() &&
      txn->Delete(lru_index_cf_, internal::MakeLRUKey(previous, id)).ok() &&
      txn->Put(lru_index_cf_, internal::MakeLRUKey(now, id), rocksdb::Slice())
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
  op->Counter(internal::metric::kLruUpdateTotal, 1);
}

rocksdb::Status Store::GetObjectId(std::string_view key,
                                   std::string* object_id_out) const {
  if (db_ == nullptr) return internal::DbIsClosed();
  if (object_id_out == nullptr) {
    return internal::NullArgument("object_id_out is null");
  }
  rocksdb::PinnableSlice object_id;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), user_kv_cf_, key, &object_id);
  if (s.ok()) object_id_out->assign(object_id.data(), object_id.size());
  return s;
}

}  // namespace corvane
