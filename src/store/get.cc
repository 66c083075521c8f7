// Copyright (c) corvane developers.
//
// Get, GetMany and GetObjectId: plain point reads without locks or
// snapshots, and the access-time update of Get. Get answers from the
// store's read cache where it can and fills it (store/read_cache.h).

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "rocksdb/db.h"
#include "store/access_time.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/read_cache.h"
#include "store/store_impl.h"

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

}  // namespace

rocksdb::Status StoreImpl::Get(std::string_view key,
                               std::string* value_bytes_out) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (value_bytes_out == nullptr) {
    return internal::NullArgument("value_bytes_out is null");
  }
  const Options& options = ctx_.options;
  internal::Operation op(internal::kGetNames, options);
  op.Start(key.size());
  internal::ReadCache* const cache = ctx_.read_cache.get();

  // The key's object id: from the cache, else from the database. The
  // lookup histograms time whichever answered.
  std::string cached_id;
  rocksdb::PinnableSlice read_id;
  bool id_cached = false;
  uint64_t key_ticket = 0;
  int64_t start_us = op.Now();
  rocksdb::Status s;
  if (cache != nullptr) {
    id_cached = cache->FindId(key, &cached_id);
    if (!id_cached) key_ticket = cache->KeyTicket(key);
  }
  if (!id_cached) {
    s = ctx_.db->Get(rocksdb::ReadOptions(), ctx_.families.user_kv, key,
                     &read_id);
  }
  op.Histogram(internal::metric::kGetUserLookupUs, op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);
  const std::string_view object_id =
      id_cached ? std::string_view(cached_id) : read_id.ToStringView();

  // The object: its metadata serves the expiry test and the access-time
  // update; cached with its value, else read once here.
  std::shared_ptr<const internal::ReadCache::Object> cached;
  uint64_t object_ticket = 0;
  if (cache != nullptr) {
    cached = cache->FindObject(object_id);
    if (cached == nullptr) object_ticket = cache->ObjectTicket(object_id);
  }
  internal::ObjectMeta meta;
  bool timed = false;
  if (cached != nullptr) {
    meta = cached->meta;
    timed = cached->timed;
  } else if (options.default_ttl_seconds != 0 || options.track_access_time) {
    timed = ReadTimedMeta(ctx_.db, ctx_.families.object_meta, object_id,
                          &meta);
  }
  if (timed && internal::Expired(meta, options.default_ttl_seconds,
                                 ctx_.NowMicros())) {
    op.Counter(internal::metric::kGetExpiredTotal, 1);
    return op.Finish(internal::ObjectExpired());
  }

  start_us = op.Now();
  if (cached != nullptr) {
    value_bytes_out->assign(cached->value);
  } else {
    s = ctx_.db->Get(rocksdb::ReadOptions(), ctx_.families.object_store,
                     object_id, value_bytes_out);
  }
  op.Histogram(internal::metric::kGetObjectLookupUs, op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);
  op.Histogram(internal::metric::kGetValueBytes,
               static_cast<int64_t>(value_bytes_out->size()));

  if (cache != nullptr) {
    if (!id_cached) cache->InsertId(key, object_id, key_ticket);
    if (cached == nullptr && cache->Admits(value_bytes_out->size())) {
      auto object = std::make_shared<internal::ReadCache::Object>();
      object->value = *value_bytes_out;
      object->meta = meta;
      object->meta.content_hash.clear();
      object->timed = timed;
      cache->InsertObject(object_id, std::move(object), object_ticket);
    }
  }
  if (options.track_access_time && timed) {
    internal::RecordAccess(ctx_, &op, object_id, &meta);
  }
  return op.Finish(rocksdb::Status::OK());
}

rocksdb::Status StoreImpl::GetMany(const std::vector<std::string_view>& keys,
                               std::vector<std::string>* values,
                               std::vector<rocksdb::Status>* statuses) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (values == nullptr) return internal::NullArgument("values is null");
  if (statuses == nullptr) return internal::NullArgument("statuses is null");
  const Options& options = ctx_.options;
  internal::Operation op(internal::kGetNames, options);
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
  ctx_.db->MultiGet(read_options, ctx_.families.user_kv, n, slices.data(), ids.data(),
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
  const bool with_ttl = options.default_ttl_seconds != 0;
  const bool with_access = options.track_access_time;
  std::vector<rocksdb::PinnableSlice> metas;
  std::vector<rocksdb::Status> meta_reads;
  if ((with_ttl || with_access) && !live.empty()) {
    metas.resize(live.size());
    meta_reads.resize(live.size());
    ctx_.db->MultiGet(read_options, ctx_.families.object_meta, live.size(), slices.data(),
                  metas.data(), meta_reads.data());
  }
  // A record that could not be read stays all zero: no timestamps.
  std::vector<internal::ObjectMeta> parsed(metas.size());
  for (size_t j = 0; j < metas.size(); ++j) {
    ParseTimedMeta(meta_reads[j], metas[j].ToStringView(), &parsed[j]);
  }
  if (with_ttl) {
    const uint64_t now = ctx_.NowMicros();
    size_t kept = 0;
    for (size_t j = 0; j < live.size(); ++j) {
      if (internal::Expired(parsed[j], options.default_ttl_seconds, now)) {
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
    ctx_.db->MultiGet(read_options, ctx_.families.object_store, live.size(), slices.data(),
                  found.data(), reads.data());
    op.Histogram(internal::metric::kGetObjectLookupUs,
                 op.Now() - start_us);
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
      if (internal::RecordAccess(ctx_, &op, id, &parsed[m]) && m == j) {
        refreshed.emplace(id, j);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!(*statuses)[i].ok()) (*values)[i].clear();
  }
  return op.Finish(rocksdb::Status::OK());
}

rocksdb::Status StoreImpl::GetObjectId(std::string_view key,
                                   std::string* object_id_out) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (object_id_out == nullptr) {
    return internal::NullArgument("object_id_out is null");
  }
  rocksdb::PinnableSlice object_id;
  rocksdb::Status s = ctx_.db->Get(rocksdb::ReadOptions(),
                                   ctx_.families.user_kv, key, &object_id);
  if (s.ok()) object_id_out->assign(object_id.data(), object_id.size());
  return s;
}

}  // namespace corvane
