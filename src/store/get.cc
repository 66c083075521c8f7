// Copyright (c) corvane developers.
//
// Get, GetMany and GetObjectId: plain point reads without locks or
// snapshots, and the access-time update of Get and GetMany. Get and
// GetMany answer from the store's read cache where they can and fill it
// (store/read_cache.h).

#include <algorithm>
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

// Reads the records of `family` named names[p] for each p of `positions`
// with one MultiGet (none when `positions` is empty); (*found)[p] and
// (*reads)[p] receive each answer, the other places stay as they were.
void MultiRead(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* family,
               const std::vector<rocksdb::Slice>& names,
               const std::vector<size_t>& positions,
               std::vector<rocksdb::PinnableSlice>* found,
               std::vector<rocksdb::Status>* reads) {
  if (positions.empty()) return;
  if (positions.size() == names.size()) {  // every one: no gathering
    db->MultiGet(rocksdb::ReadOptions(), family, names.size(),
                 names.data(), found->data(), reads->data());
    return;
  }
  std::vector<rocksdb::Slice> wanted;
  wanted.reserve(positions.size());
  for (size_t p : positions) wanted.push_back(names[p]);
  std::vector<rocksdb::PinnableSlice> answers(positions.size());
  std::vector<rocksdb::Status> results(positions.size());
  db->MultiGet(rocksdb::ReadOptions(), family, wanted.size(),
               wanted.data(), answers.data(), results.data());
  for (size_t k = 0; k < positions.size(); ++k) {
    (*found)[positions[k]] = std::move(answers[k]);
    (*reads)[positions[k]] = std::move(results[k]);
  }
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
  internal::ReadCache::Fill key_fill;
  int64_t start_us = op.Now();
  rocksdb::Status s;
  if (cache != nullptr) id_cached = cache->FindId(key, &cached_id, &key_fill);
  if (!id_cached) {
    s = ctx_.db->Get(rocksdb::ReadOptions(), ctx_.families.user_kv, key,
                     &read_id);
  }
  op.Histogram(internal::metric::kGetUserLookupUs, op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);
  const std::string_view object_id =
      id_cached ? std::string_view(cached_id) : read_id.ToStringView();

  // The object: its metadata serves the expiry test and the access-time
  // update; cached with its value or remembered without it, else read
  // once here.
  std::shared_ptr<const internal::ReadCache::Object> cached;
  internal::ReadCache::Fill object_fill;
  internal::ReadCache::KnownMeta known;
  if (cache != nullptr) {
    cached = cache->FindObject(object_id, &object_fill, &known);
  }
  const bool reads_meta =
      options.default_ttl_seconds != 0 || options.track_access_time;
  internal::ObjectMeta meta;
  bool timed = false;
  if (cached != nullptr) {
    meta = cached->meta;
    timed = cached->timed;
  } else if (known.found) {
    meta = std::move(known.meta);
    timed = known.timed;
  } else if (reads_meta) {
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
    if (!id_cached) cache->InsertId(key, object_id, key_fill);
    if (cached == nullptr &&
        cache->Admits(object_fill, value_bytes_out->size())) {
      auto object = std::make_shared<internal::ReadCache::Object>();
      object->value = *value_bytes_out;
      object->meta = meta;
      object->meta.content_hash.clear();
      object->timed = timed;
      cache->InsertObject(object_id, std::move(object), object_fill);
    } else if (cached == nullptr && reads_meta && !known.found) {
      cache->InsertMeta(object_id, meta, timed, object_fill);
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
  internal::ReadCache* const cache = ctx_.read_cache.get();

  // Keys to object ids: from the cache, the others with one read. The
  // lookup histogram times both.
  std::vector<rocksdb::PinnableSlice> ids(n);
  std::vector<internal::ReadCache::Fill> key_fills(cache != nullptr ? n : 0);
  std::vector<size_t> unread;  // keys whose id the cache did not hold
  int64_t start_us = op.Now();
  for (size_t i = 0; i < n; ++i) {
    if (cache != nullptr && cache->FindId(keys[i], ids[i].GetSelf(),
                                          &key_fills[i])) {
      ids[i].PinSelf();
    } else {
      unread.push_back(i);
    }
  }
  std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
  MultiRead(ctx_.db, ctx_.families.user_kv, slices, unread, &ids, statuses);
  op.Histogram(internal::metric::kGetUserLookupUs, op.Now() - start_us);
  if (cache != nullptr) {
    for (size_t i : unread) {
      if ((*statuses)[i].ok()) {
        cache->InsertId(keys[i], ids[i].ToStringView(), key_fills[i]);
      }
    }
  }

  // From here on, `live` lists the keys still being read, slices[j] holds
  // the object id of live[j], and objects[j] its cached object or null.
  std::vector<size_t> live;
  live.reserve(n);
  slices.clear();
  for (size_t i = 0; i < n; ++i) {
    if (!(*statuses)[i].ok()) continue;
    live.push_back(i);
    slices.emplace_back(ids[i]);
  }
  std::vector<std::shared_ptr<const internal::ReadCache::Object>> objects(
      live.size());
  std::vector<internal::ReadCache::Fill> object_fills(
      cache != nullptr ? live.size() : 0);
  // The metadata the cache remembers of objects it holds without values.
  std::vector<internal::ReadCache::KnownMeta> known(
      cache != nullptr ? live.size() : 0);
  if (cache != nullptr) {
    for (size_t j = 0; j < live.size(); ++j) {
      objects[j] = cache->FindObject(slices[j].ToStringView(),
                                     &object_fills[j], &known[j]);
    }
  }
  // Positions in `live` of the objects the cache did not hold.
  auto uncached = [&] {
    std::vector<size_t> positions;
    for (size_t j = 0; j < live.size(); ++j) {
      if (objects[j] == nullptr) positions.push_back(j);
    }
    return positions;
  };

  // Metadata of the objects found: one read serves the expiry test and
  // the access-time update; a cached object carries its own.
  const bool with_ttl = options.default_ttl_seconds != 0;
  const bool with_access = options.track_access_time;
  // A record that could not be read stays all zero: no timestamps.
  std::vector<internal::ObjectMeta> parsed;
  if ((with_ttl || with_access) && !live.empty()) {
    parsed.resize(live.size());
    std::vector<size_t> positions = uncached();
    if (cache != nullptr) {
      positions.erase(std::remove_if(positions.begin(), positions.end(),
                                     [&](size_t j) { return known[j].found; }),
                      positions.end());
    }
    std::vector<rocksdb::PinnableSlice> metas(live.size());
    std::vector<rocksdb::Status> meta_reads(live.size());
    MultiRead(ctx_.db, ctx_.families.object_meta, slices, positions, &metas,
              &meta_reads);
    for (size_t j = 0; j < live.size(); ++j) {
      if (objects[j] != nullptr) {
        parsed[j] = objects[j]->meta;
      } else if (cache != nullptr && known[j].found) {
        // Records without timestamps are remembered as all zero, as a
        // read of them parses.
        parsed[j] = known[j].meta;
      } else {
        ParseTimedMeta(meta_reads[j], metas[j].ToStringView(), &parsed[j]);
      }
    }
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
      objects[kept] = std::move(objects[j]);
      if (cache != nullptr) {
        object_fills[kept] = object_fills[j];
        known[kept] = std::move(known[j]);
      }
      ++kept;
    }
    live.resize(kept);
    slices.resize(kept);
    objects.resize(kept);
  }

  // Object ids to values.
  if (!live.empty()) {
    std::vector<rocksdb::PinnableSlice> found(live.size());
    std::vector<rocksdb::Status> reads(live.size());
    start_us = op.Now();
    MultiRead(ctx_.db, ctx_.families.object_store, slices, uncached(), &found,
              &reads);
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
      (*values)[i].assign(objects[j] != nullptr ? objects[j]->value
                                                : found[j].ToStringView());
      op.Histogram(internal::metric::kGetValueBytes,
                   static_cast<int64_t>((*values)[i].size()));
      const std::string_view id = slices[j].ToStringView();
      if (objects[j] == nullptr && cache != nullptr &&
          cache->Admits(object_fills[j], found[j].size())) {
        auto object = std::make_shared<internal::ReadCache::Object>();
        object->value = (*values)[i];
        if (!parsed.empty()) {
          object->meta = parsed[j];
          object->meta.content_hash.clear();
          object->timed = parsed[j].HasTimestamps();
        }
        cache->InsertObject(id, std::move(object), object_fills[j]);
      } else if (objects[j] == nullptr && cache != nullptr &&
                 !parsed.empty() && !known[j].found) {
        cache->InsertMeta(id, parsed[j], parsed[j].HasTimestamps(),
                          object_fills[j]);
      }
      if (!with_access) continue;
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
