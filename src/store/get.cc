// Copyright (c) corvane developers.
//
// Get, GetMany and GetObjectId: plain point reads without locks or
// snapshots, and the access-time update of Get and GetMany. A key whose
// expiry has passed reads as missing (store/key_expiry.h). Get and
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
#include "store/key_expiry.h"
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

// Whether a read needs an object's metadata: for the expiry test or the
// access-time update.
bool ReadsMeta(const Options& options) {
  return options.default_ttl_seconds != 0 || options.track_access_time;
}

// The object id a Get found for its key, in the read cache or the
// database.
struct IdLookup {
  std::string cached_id;
  rocksdb::PinnableSlice read_id;
  bool cached = false;
  internal::ReadCache::Fill fill;

  std::string_view view() const {
    return cached ? std::string_view(cached_id) : read_id.ToStringView();
  }
};

// Looks up the object id of `key`: from the cache, else from the database.
// The lookup histogram times whichever answered. Errors: the read's.
rocksdb::Status LookUpId(const internal::StoreContext& ctx,
                         std::string_view key, internal::Operation* op,
                         IdLookup* id) {
  internal::ReadCache* const cache = ctx.read_cache.get();
  const int64_t start_us = op->Now();
  rocksdb::Status s;
  if (cache != nullptr) {
    id->cached = cache->FindId(key, &id->cached_id, &id->fill);
  }
  if (!id->cached) {
    s = ctx.db->Get(rocksdb::ReadOptions(), ctx.families.user_kv, key,
                    &id->read_id);
  }
  op->Histogram(internal::metric::kGetUserLookupUs, op->Now() - start_us);
  return s;
}

// What a Get knows of the object before reading its value: cached with
// its value, or its metadata remembered by the cache without it, or
// neither; and the metadata, which serves the expiry test and the
// access-time update.
struct ObjectLookup {
  std::shared_ptr<const internal::ReadCache::Object> cached;
  internal::ReadCache::Fill fill;
  internal::ReadCache::KnownMeta known;
  internal::ObjectMeta meta;
  bool timed = false;
};

// Looks object `id` up in the cache and, when the cache knows nothing of
// it and a read needs it, reads its metadata once.
void LookUpObject(const internal::StoreContext& ctx, std::string_view id,
                  ObjectLookup* object) {
  if (internal::ReadCache* cache = ctx.read_cache.get(); cache != nullptr) {
    object->cached = cache->FindObject(id, &object->fill, &object->known);
  }
  if (object->cached != nullptr) {
    object->meta = object->cached->meta;
    object->timed = object->cached->timed;
  } else if (object->known.found) {
    object->meta = std::move(object->known.meta);
    object->timed = object->known.timed;
  } else if (ReadsMeta(ctx.options)) {
    object->timed = ReadTimedMeta(ctx.db, ctx.families.object_meta, id,
                                  &object->meta);
  }
}

// Fills `cache` after a Get of `key` read `value`: with the key's id when
// it was read, and with the object when it was not cached: its value when
// the cache admits it, else the metadata read (`reads_meta`).
void FillCache(internal::ReadCache* cache, std::string_view key,
               const IdLookup& id, const ObjectLookup& object,
               const std::string& value, bool reads_meta) {
  if (!id.cached) cache->InsertId(key, id.view(), id.fill);
  if (object.cached != nullptr) return;
  if (cache->Admits(object.fill, value.size())) {
    auto cached = std::make_shared<internal::ReadCache::Object>();
    cached->value = value;
    cached->meta = object.meta;
    cached->meta.content_hash.clear();
    cached->timed = object.timed;
    cache->InsertObject(id.view(), std::move(cached), object.fill);
  } else if (reads_meta && !object.known.found) {
    cache->InsertMeta(id.view(), object.meta, object.timed, object.fill);
  }
}

// One GetMany call on its way from keys to values, a step per call, in
// the order declared. Each key's status is in (*statuses)[i] and its value
// in (*values)[i]; a key whose read failed or expired drops out.
class ManyReads {
 public:
  ManyReads(const internal::StoreContext& ctx, internal::Operation* op,
            const std::vector<std::string_view>& keys,
            std::vector<std::string>* values,
            std::vector<rocksdb::Status>* statuses)
      : ctx_(ctx),
        op_(op),
        cache_(ctx.read_cache.get()),
        keys_(keys),
        values_(values),
        statuses_(statuses),
        with_ttl_(ctx.options.default_ttl_seconds != 0),
        with_access_(ctx.options.track_access_time) {}

  // Keys to object ids: from the cache, the others with one read. The
  // lookup histogram times both.
  void ReadIds();
  // Lists the keys found (live_, slices_) and looks their objects up in
  // the cache.
  void FindObjects();
  // With a time to live or access tracking: the metadata of the objects
  // found. One read serves the expiry test and the access-time update; a
  // cached object carries its own.
  void ReadMetas();
  // With a time to live: drops the keys whose objects expired.
  void DropExpired();
  // Object ids to values, filling the cache and recording accesses.
  void ReadValues();

 private:
  // Positions in live_ of the objects the cache did not hold.
  std::vector<size_t> Uncached() const;
  // Copies the value just read for live_[j] into the cache when it admits
  // it, or else remembers the object's metadata.
  void CacheObject(size_t j, const rocksdb::PinnableSlice& found);
  // Records the access of live_[j]'s object, when it is tracked.
  void RecordAccess(size_t j,
                    std::unordered_map<std::string_view, size_t>* refreshed);

  const internal::StoreContext& ctx_;
  internal::Operation* const op_;
  internal::ReadCache* const cache_;
  const std::vector<std::string_view>& keys_;
  std::vector<std::string>* const values_;
  std::vector<rocksdb::Status>* const statuses_;
  const bool with_ttl_;
  const bool with_access_;

  std::vector<rocksdb::PinnableSlice> ids_;  // per key
  // The keys still being read; slices_[j] holds the object id of
  // live_[j], objects_[j] its cached object or null.
  std::vector<size_t> live_;
  std::vector<rocksdb::Slice> slices_;
  std::vector<std::shared_ptr<const internal::ReadCache::Object>> objects_;
  // With a cache, per live key: the fill of its object, and the metadata
  // the cache remembers of objects it holds without values.
  std::vector<internal::ReadCache::Fill> object_fills_;
  std::vector<internal::ReadCache::KnownMeta> known_;
  // Per live key, with a time to live or access tracking: its object's
  // metadata. A record that could not be read stays all zero: no
  // timestamps.
  std::vector<internal::ObjectMeta> parsed_;
};

void ManyReads::ReadIds() {
  const size_t n = keys_.size();
  ids_.resize(n);
  std::vector<internal::ReadCache::Fill> key_fills(cache_ != nullptr ? n : 0);
  std::vector<size_t> unread;  // keys whose id the cache did not hold
  const int64_t start_us = op_->Now();
  for (size_t i = 0; i < n; ++i) {
    if (cache_ != nullptr && cache_->FindId(keys_[i], ids_[i].GetSelf(),
                                            &key_fills[i])) {
      ids_[i].PinSelf();
    } else {
      unread.push_back(i);
    }
  }
  slices_.assign(keys_.begin(), keys_.end());
  MultiRead(ctx_.db, ctx_.families.user_kv, slices_, unread, &ids_,
            statuses_);
  op_->Histogram(internal::metric::kGetUserLookupUs, op_->Now() - start_us);
  if (cache_ == nullptr) return;
  for (size_t i : unread) {
    if ((*statuses_)[i].ok()) {
      cache_->InsertId(keys_[i], ids_[i].ToStringView(), key_fills[i]);
    }
  }
}

void ManyReads::FindObjects() {
  live_.reserve(keys_.size());
  slices_.clear();
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (!(*statuses_)[i].ok()) continue;
    live_.push_back(i);
    slices_.emplace_back(ids_[i]);
  }
  objects_.resize(live_.size());
  if (cache_ == nullptr) return;
  object_fills_.resize(live_.size());
  known_.resize(live_.size());
  for (size_t j = 0; j < live_.size(); ++j) {
    objects_[j] = cache_->FindObject(slices_[j].ToStringView(),
                                     &object_fills_[j], &known_[j]);
  }
}

std::vector<size_t> ManyReads::Uncached() const {
  std::vector<size_t> positions;
  for (size_t j = 0; j < live_.size(); ++j) {
    if (objects_[j] == nullptr) positions.push_back(j);
  }
  return positions;
}

void ManyReads::ReadMetas() {
  if ((!with_ttl_ && !with_access_) || live_.empty()) return;
  parsed_.resize(live_.size());
  std::vector<size_t> positions = Uncached();
  if (cache_ != nullptr) {
    positions.erase(std::remove_if(positions.begin(), positions.end(),
                                   [&](size_t j) { return known_[j].found; }),
                    positions.end());
  }
  std::vector<rocksdb::PinnableSlice> metas(live_.size());
  std::vector<rocksdb::Status> meta_reads(live_.size());
  MultiRead(ctx_.db, ctx_.families.object_meta, slices_, positions, &metas,
            &meta_reads);
  for (size_t j = 0; j < live_.size(); ++j) {
    if (objects_[j] != nullptr) {
      parsed_[j] = objects_[j]->meta;
    } else if (cache_ != nullptr && known_[j].found) {
      // Records without timestamps are remembered as all zero, as a read
      // of them parses.
      parsed_[j] = known_[j].meta;
    } else {
      ParseTimedMeta(meta_reads[j], metas[j].ToStringView(), &parsed_[j]);
    }
  }
}

void ManyReads::DropExpired() {
  if (!with_ttl_) return;
  const uint64_t now = ctx_.NowMicros();
  size_t kept = 0;
  for (size_t j = 0; j < live_.size(); ++j) {
    if (internal::Expired(parsed_[j], ctx_.options.default_ttl_seconds,
                          now)) {
      op_->Counter(internal::metric::kGetExpiredTotal, 1);
      (*statuses_)[live_[j]] = internal::ObjectExpired();
      continue;
    }
    live_[kept] = live_[j];
    slices_[kept] = slices_[j];
    parsed_[kept] = std::move(parsed_[j]);
    objects_[kept] = std::move(objects_[j]);
    if (cache_ != nullptr) {
      object_fills_[kept] = object_fills_[j];
      known_[kept] = std::move(known_[j]);
    }
    ++kept;
  }
  live_.resize(kept);
  slices_.resize(kept);
  objects_.resize(kept);
}

void ManyReads::ReadValues() {
  if (live_.empty()) return;
  std::vector<rocksdb::PinnableSlice> found(live_.size());
  std::vector<rocksdb::Status> reads(live_.size());
  const int64_t start_us = op_->Now();
  MultiRead(ctx_.db, ctx_.families.object_store, slices_, Uncached(), &found,
            &reads);
  op_->Histogram(internal::metric::kGetObjectLookupUs,
                 op_->Now() - start_us);
  // Objects whose metadata the access update read again under its lock
  // (and rewrote when due): a later read of the same object in this call
  // goes on from that record, as Gets made one after another would.
  // Filled only by due updates, which cost a transaction each anyway.
  std::unordered_map<std::string_view, size_t> refreshed;
  for (size_t j = 0; j < live_.size(); ++j) {
    const size_t i = live_[j];
    if (!reads[j].ok()) {
      (*statuses_)[i] = reads[j];
      continue;
    }
    (*values_)[i].assign(objects_[j] != nullptr ? objects_[j]->value
                                                : found[j].ToStringView());
    op_->Histogram(internal::metric::kGetValueBytes,
                   static_cast<int64_t>((*values_)[i].size()));
    if (objects_[j] == nullptr && cache_ != nullptr) CacheObject(j, found[j]);
    if (with_access_) RecordAccess(j, &refreshed);
  }
}

void ManyReads::CacheObject(size_t j, const rocksdb::PinnableSlice& found) {
  const std::string_view id = slices_[j].ToStringView();
  if (cache_->Admits(object_fills_[j], found.size())) {
    auto object = std::make_shared<internal::ReadCache::Object>();
    object->value = (*values_)[live_[j]];
    if (!parsed_.empty()) {
      object->meta = parsed_[j];
      object->meta.content_hash.clear();
      object->timed = parsed_[j].HasTimestamps();
    }
    cache_->InsertObject(id, std::move(object), object_fills_[j]);
  } else if (!parsed_.empty() && !known_[j].found) {
    cache_->InsertMeta(id, parsed_[j], parsed_[j].HasTimestamps(),
                       object_fills_[j]);
  }
}

void ManyReads::RecordAccess(
    size_t j, std::unordered_map<std::string_view, size_t>* refreshed) {
  const std::string_view id = slices_[j].ToStringView();
  size_t m = j;
  if (!refreshed->empty()) {
    auto it = refreshed->find(id);
    if (it != refreshed->end()) m = it->second;
  }
  if (!parsed_[m].HasTimestamps()) return;
  if (internal::RecordAccess(ctx_, op_, id, &parsed_[m]) && m == j) {
    refreshed->emplace(id, j);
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

  IdLookup id;
  rocksdb::Status s = LookUpId(ctx_, key, &op, &id);
  if (s.ok()) s = internal::CheckKeyLive(ctx_, key);
  if (!s.ok()) return op.Finish(s);
  ObjectLookup object;
  LookUpObject(ctx_, id.view(), &object);
  if (object.timed && internal::Expired(object.meta,
                                        options.default_ttl_seconds,
                                        ctx_.NowMicros())) {
    op.Counter(internal::metric::kGetExpiredTotal, 1);
    return op.Finish(internal::ObjectExpired());
  }

  const int64_t start_us = op.Now();
  if (object.cached != nullptr) {
    value_bytes_out->assign(object.cached->value);
  } else {
    s = ctx_.db->Get(rocksdb::ReadOptions(), ctx_.families.object_store,
                     id.view(), value_bytes_out);
  }
  op.Histogram(internal::metric::kGetObjectLookupUs, op.Now() - start_us);
  if (!s.ok()) return op.Finish(s);
  op.Histogram(internal::metric::kGetValueBytes,
               static_cast<int64_t>(value_bytes_out->size()));

  if (cache != nullptr) {
    FillCache(cache, key, id, object, *value_bytes_out,
              ReadsMeta(options));
  }
  if (options.track_access_time && object.timed) {
    internal::RecordAccess(ctx_, &op, id.view(), &object.meta);
  }
  return op.Finish(rocksdb::Status::OK());
}

rocksdb::Status StoreImpl::GetMany(const std::vector<std::string_view>& keys,
                               std::vector<std::string>* values,
                               std::vector<rocksdb::Status>* statuses) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (values == nullptr) return internal::NullArgument("values is null");
  if (statuses == nullptr) return internal::NullArgument("statuses is null");
  internal::Operation op(internal::kGetNames, ctx_.options);
  uint64_t key_bytes = 0;
  for (std::string_view key : keys) key_bytes += key.size();
  op.Start(key_bytes);
  op.SetAttribute(internal::attr::kBatchSize,
                  static_cast<int64_t>(keys.size()));

  values->resize(keys.size());
  statuses->assign(keys.size(), rocksdb::Status::OK());
  if (keys.empty()) return op.Finish(rocksdb::Status::OK());
  ManyReads reads(ctx_, &op, keys, values, statuses);
  reads.ReadIds();
  internal::DropExpiredKeys(ctx_, keys, statuses);
  reads.FindObjects();
  reads.ReadMetas();
  reads.DropExpired();
  reads.ReadValues();
  for (size_t i = 0; i < keys.size(); ++i) {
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
  if (s.ok()) s = internal::CheckKeyLive(ctx_, key);
  if (s.ok()) object_id_out->assign(object_id.data(), object_id.size());
  return s;
}

}  // namespace corvane
