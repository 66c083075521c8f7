// Copyright (c) corvane developers.
//
// Get and GetObjectId: plain point reads without locks or snapshots, plus
// the expiry test and the access-time bookkeeping of Get.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/store.h"
#include "internal/clock.h"
#include "internal/locked_read.h"
#include "internal/messages.h"
#include "internal/object_meta.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

namespace {

// Parses the metadata a read returned. False when the read failed or the
// record carries no timestamps: such an object never expires and is not
// tracked.
bool ParseTimedMeta(const rocksdb::Status& read, std::string_view stored,
                    internal::ObjectMeta* meta) {
  if (!read.ok()) return false;
  internal::ObjectMeta::Deserialize(stored, meta);
  return meta->HasTimestamps();
}

// Reads and parses the metadata of `id`, as ParseTimedMeta.
bool ReadTimedMeta(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf,
                   const rocksdb::Slice& id, internal::ObjectMeta* meta) {
  rocksdb::PinnableSlice stored;
  const rocksdb::Status s = db->Get(rocksdb::ReadOptions(), cf, id, &stored);
  return ParseTimedMeta(s, stored.ToStringView(), meta);
}

// The access-time update of Get and GetMany, given what it needs of the
// store.
struct AccessRecorder {
  const Store* store;
  rocksdb::TransactionDB* db;
  rocksdb::ColumnFamilyHandle* object_meta;
  rocksdb::ColumnFamilyHandle* lru_index;
  uint64_t interval_seconds;

  // Rewrites the access time of object `id`, whose metadata was read as
  // *meta (with timestamps), when the recorded one is old enough. Returns
  // true when it read the record again under its lock, leaving in *meta
  // what it read, with the new access time when it rewrote it.
  bool Record(internal::Operation* op, std::string_view id,
              internal::ObjectMeta* meta) const;
};

bool AccessRecorder::Record(internal::Operation* op, std::string_view id,
                            internal::ObjectMeta* meta) const {
  const uint64_t now = store->GetWallClockMicros();
  if (!internal::AtLeast(internal::AgeMicros(now, meta->last_access_us),
                         interval_seconds)) {
    op->Counter(internal::metric::kLruSkipTotal, 1);
    return false;
  }
  // Rewrite under the metadata lock so that an object removed meanwhile is
  // not brought back and two readers cannot leave two LRU entries. A read
  // never waits for it: when the lock is busy the rewrite is skipped.
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = 0;
  std::unique_ptr<rocksdb::Transaction> txn(
      db->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  if (txn == nullptr) return false;
  rocksdb::PinnableSlice stored;
  if (!internal::LockedRead(txn.get(), object_meta, id, &stored).ok()) {
    return false;
  }
  internal::ObjectMeta::Deserialize(stored.ToStringView(), meta);
  if (!meta->HasTimestamps() ||
      !internal::AtLeast(internal::AgeMicros(now, meta->last_access_us),
                         interval_seconds)) {
    return true;  // another reader recorded this access first
  }
  const uint64_t previous = meta->last_access_us;
  meta->last_access_us = now;
  if (txn->Put(object_meta, id, meta->Serialize()).ok() &&
      txn->Delete(lru_index, internal::MakeLRUKey(previous, id)).ok() &&
      txn->Put(lru_index, internal::MakeLRUKey(now, id), rocksdb::Slice())
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
  op->Counter(internal::metric::kLruUpdateTotal, 1);
  return true;
}

}  // namespace

bool Store::Expired(const internal::ObjectMeta& meta, uint64_t now_us) const {
  return options_.default_ttl_seconds != 0 && meta.HasTimestamps() &&
         internal::OlderThan(internal::AgeMicros(now_us, meta.created_at_us),
                             options_.default_ttl_seconds);
}

rocksdb::Status Store::Get(std::string_view key,
                           std::string* value_bytes_out) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (value_bytes_out == nullptr) {
    return internal::NullArgument("value_bytes_out is null");
  }
  internal::Operation op(internal::kGetNames, options_);
  op.Start(key.size());

  rocksdb::PinnableSlice object_id;
  int64_t start_us = op.Now();
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), user_kv_cf_, key, &object_id);
  op.Histogram(internal::metric::kGetUserLookupUs,
               op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);

  if (options_.default_ttl_seconds != 0) {
    internal::ObjectMeta meta;
    if (ReadTimedMeta(db_, object_meta_cf_, object_id, &meta) &&
        Expired(meta, GetWallClockMicros())) {
      op.Counter(internal::metric::kGetExpiredTotal, 1);
      return op.Finish(internal::ObjectExpired());
    }
  }

  start_us = op.Now();
  s = db_->Get(rocksdb::ReadOptions(), object_store_cf_, object_id,
               value_bytes_out);
  op.Histogram(internal::metric::kGetObjectLookupUs,
               op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);
  op.Histogram(internal::metric::kGetValueBytes,
               static_cast<int64_t>(value_bytes_out->size()));

  if (options_.track_access_time) RecordAccess(&op, object_id.ToStringView());
  return op.Finish(rocksdb::Status::OK());
}

void Store::RecordAccess(internal::Operation* op, std::string_view id) const {
  internal::ObjectMeta meta;
  if (!ReadTimedMeta(db_, object_meta_cf_, id, &meta)) return;
  const AccessRecorder recorder{this, db_, object_meta_cf_, lru_index_cf_,
                                options_.lru_update_interval_seconds};
  recorder.Record(op, id, &meta);
}

rocksdb::Status Store::GetMany(const std::vector<std::string_view>& keys,
                               std::vector<std::string>* values,
                               std::vector<rocksdb::Status>* statuses) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (values == nullptr) return internal::NullArgument("values is null");
  if (statuses == nullptr) return internal::NullArgument("statuses is null");
  internal::Operation op(internal::kGetNames, options_);
  uint64_t key_bytes = 0;
  for (std::string_view key : keys) key_bytes += key.size();
  op.Start(key_bytes);
  op.SetAttribute(internal::attr::kBatchSize,
                  static_cast<int64_t>(keys.size()));

  const size_t n = keys.size();
  values->resize(n);
  statuses->assign(n, rocksdb::Status::OK());
  if (n == 0) return op.Finish(rocksdb::Status::OK());
  const rocksdb::ReadOptions read_options;

  // Keys to object ids.
  std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
  std::vector<rocksdb::PinnableSlice> ids(n);
  int64_t start_us = op.Now();
  db_->MultiGet(read_options, user_kv_cf_, n, slices.data(), ids.data(),
                statuses->data());
  op.Histogram(internal::metric::kGetUserLookupUs,
               op.Now() - start_us);

  // From here on, `live` lists the keys still being read, and slices[j]
  // holds the object id of live[j].
  std::vector<size_t> live;
  live.reserve(n);
  slices.clear();
  for (size_t i = 0; i < n; ++i) {
    if (!(*statuses)[i].ok()) continue;
    live.push_back(i);
    slices.emplace_back(ids[i]);
  }

  // Metadata of the objects found: one read serves the expiry test and
  // the access-time update.
  const bool with_ttl = options_.default_ttl_seconds != 0;
  const bool with_access = options_.track_access_time;
  std::vector<rocksdb::PinnableSlice> metas;
  std::vector<rocksdb::Status> meta_reads;
  if ((with_ttl || with_access) && !live.empty()) {
    metas.resize(live.size());
    meta_reads.resize(live.size());
    db_->MultiGet(read_options, object_meta_cf_, live.size(), slices.data(),
                  metas.data(), meta_reads.data());
  }
  // A record that could not be read stays all zero: no timestamps.
  std::vector<internal::ObjectMeta> parsed(metas.size());
  for (size_t j = 0; j < metas.size(); ++j) {
    ParseTimedMeta(meta_reads[j], metas[j].ToStringView(), &parsed[j]);
  }
  if (with_ttl) {
    const uint64_t now = GetWallClockMicros();
    size_t kept = 0;
    for (size_t j = 0; j < live.size(); ++j) {
      if (Expired(parsed[j], now)) {
        op.Counter(internal::metric::kGetExpiredTotal, 1);
        (*statuses)[live[j]] = internal::ObjectExpired();
        continue;
      }
      live[kept] = live[j];
      slices[kept] = slices[j];
      parsed[kept] = std::move(parsed[j]);
      ++kept;
    }
    live.resize(kept);
    slices.resize(kept);
  }

  // Object ids to values.
  if (!live.empty()) {
    std::vector<rocksdb::PinnableSlice> found(live.size());
    std::vector<rocksdb::Status> reads(live.size());
    start_us = op.Now();
    db_->MultiGet(read_options, object_store_cf_, live.size(), slices.data(),
                  found.data(), reads.data());
    op.Histogram(internal::metric::kGetObjectLookupUs,
                 op.Now() - start_us);
    const AccessRecorder recorder{this, db_, object_meta_cf_, lru_index_cf_,
                                  options_.lru_update_interval_seconds};
    // Objects whose metadata the access update read again under its lock
    // (and rewrote when due): a later read of the same object in this call
    // goes on from that record, as Gets made one after another would.
    // Filled only by due updates, which cost a transaction each anyway.
    std::unordered_map<std::string_view, size_t> refreshed;
    for (size_t j = 0; j < live.size(); ++j) {
      const size_t i = live[j];
      if (!reads[j].ok()) {
        (*statuses)[i] = reads[j];
        continue;
      }
      (*values)[i].assign(found[j].data(), found[j].size());
      op.Histogram(internal::metric::kGetValueBytes,
                   static_cast<int64_t>(found[j].size()));
      if (!with_access) continue;
      const std::string_view id = slices[j].ToStringView();
      size_t m = j;
      if (!refreshed.empty()) {
        auto it = refreshed.find(id);
        if (it != refreshed.end()) m = it->second;
      }
      if (!parsed[m].HasTimestamps()) continue;
      if (recorder.Record(&op, id, &parsed[m]) && m == j) {
        refreshed.emplace(id, j);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!(*statuses)[i].ok()) (*values)[i].clear();
  }
  return op.Finish(rocksdb::Status::OK());
}

rocksdb::Status Store::GetObjectId(std::string_view key,
                                   std::string* object_id_out) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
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
