// Copyright (c) corvane developers.
//
// Counting and listing: read-only scans over one snapshot, and constant-
// time estimates from RocksDB's properties. No locks, metrics or spans.

#include <memory>

#include "corvane/store.h"
#include "internal/coding.h"
#include "internal/messages.h"
#include "internal/snapshot.h"
#include "rocksdb/utilities/transaction_db.h"

namespace corvane {

namespace {

rocksdb::Status EstimateNumKeys(rocksdb::DB* db,
                                rocksdb::ColumnFamilyHandle* cf,
                                uint64_t* out) {
  uint64_t estimate = 0;
  if (!db->GetIntProperty(cf, "rocksdb.estimate-num-keys", &estimate)) {
    return internal::EstimateUnavailable();
  }
  *out = estimate;
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status Store::CountKeys(uint64_t* out_key_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_key_count == nullptr) {
    return internal::NullArgument("out_key_count is null");
  }
  uint64_t count = 0;
  rocksdb::Status s;
  {
    internal::ScopedSnapshot snapshot(db_);
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(snapshot.read_options(), user_kv_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
    s = it->status();
  }
  if (!s.ok()) return s;
  *out_key_count = count;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountUniqueValues(
    uint64_t* out_unique_value_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_unique_value_count == nullptr) {
    return internal::NullArgument("out_unique_value_count is null");
  }
  uint64_t count = 0;
  bool malformed = false;
  rocksdb::Status s;
  {
    internal::ScopedSnapshot snapshot(db_);
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(snapshot.read_options(), refcount_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      uint64_t refs = 0;
      if (!internal::DecodeRefcount(it->value().ToStringView(), &refs)) {
        malformed = true;
        break;
      }
      if (refs != 0) ++count;
    }
    s = it->status();
  }
  if (malformed) return internal::RefcountMalformed();
  if (!s.ok()) return s;
  *out_unique_value_count = count;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountKeysApprox(uint64_t* out_key_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_key_count == nullptr) {
    return internal::NullArgument("out_key_count is null");
  }
  return EstimateNumKeys(db_, user_kv_cf_, out_key_count);
}

rocksdb::Status Store::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_unique_value_count == nullptr) {
    return internal::NullArgument("out_unique_value_count is null");
  }
  return EstimateNumKeys(db_, refcount_cf_, out_unique_value_count);
}

rocksdb::Status Store::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_bytes == nullptr) return internal::NullArgument("out_bytes is null");
  uint64_t sum = 0;
  for (rocksdb::ColumnFamilyHandle* cf :
       {object_store_cf_, object_meta_cf_, user_kv_cf_}) {
    uint64_t live = 0;
    if (db_->GetIntProperty(cf, "rocksdb.estimate-live-data-size", &live)) {
      sum += live;
    }
  }
  *out_bytes = sum;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::ListKeys(std::vector<std::string>* out_keys,
                                uint64_t limit,
                                std::string_view prefix) const {
  return ListKeysAfter(out_keys, limit, prefix, std::string_view());
}

rocksdb::Status Store::ListKeysAfter(std::vector<std::string>* out_keys,
                                     uint64_t limit, std::string_view prefix,
                                     std::string_view start_after) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_keys == nullptr) return internal::NullArgument("out_keys is null");
  out_keys->clear();
  internal::ScopedSnapshot snapshot(db_);
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(snapshot.read_options(), user_kv_cf_));
  // Start at the later of the prefix and start_after, then step over
  // start_after itself.
  const std::string_view start =
      start_after.compare(prefix) > 0 ? start_after : prefix;
  if (start.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(rocksdb::Slice(start.data(), start.size()));
  }
  if (!start_after.empty() && it->Valid() && it->key() == start_after) {
    it->Next();
  }
  // Keys with the prefix are contiguous in byte order: stop at the first
  // key without it.
  for (; it->Valid(); it->Next()) {
    if (!prefix.empty() && !it->key().starts_with(prefix)) break;
    out_keys->emplace_back(it->key().data(), it->key().size());
    if (limit != 0 && out_keys->size() >= limit) break;
  }
  return it->status();
}

}  // namespace corvane
