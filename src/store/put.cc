// Copyright (c) corvane developers.
//
// Put: point a key at the object holding a value, creating the object
// only when no object with the same content hash exists.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "store/attempt.h"
#include "store/context.h"
#include "store/large_values.h"
#include "store/locked_read.h"
#include "store/messages.h"
#include "store/object_removal.h"
#include "store/refcount.h"
#include "store/release_key.h"
#include "store/store_impl.h"
#include "store/store_transaction.h"
#include "store/transaction_loop.h"
#include "util/coding.h"
#include "util/content_hash.h"
#include "util/object_id.h"
#include "util/sha256.h"

namespace corvane {

using internal::AttemptResult;

namespace {

// One key to put, with the content hash of its value.
struct PutItem {
  std::string_view key;
  std::string_view value;
  std::string_view content_hash;
  // For a large value (store/large_values.h), the id of the object whose
  // value record is ingested already, or "" while none is; null for a value
  // that goes through the transaction's batch.
  std::string* ingested_id = nullptr;
};

// The content hash of an object that a key of a batch mapped to when the
// batch locked its keys.
struct PreviousContent {
  std::string object_id;
  std::string content_hash;
};

// Strings reused by the items of one call.
struct PutScratch {
  std::string old_id;
  std::string old_hash;
  std::string object_id;
  // A batch's keys' previous contents (PreviousContents), by object id: an
  // item whose key still maps to one of those objects takes its content
  // hash from here instead of reading the object's metadata again. An
  // object's content hash never changes, and the key's reference keeps
  // the object.
  std::vector<PreviousContent> previous;
};

// Computes the content hash of `value` into `digest`, reporting the
// normalization and digest durations to `op`; *steps tells whether
// normalization ran. False when the digest could not be computed.
bool HashValue(std::string_view value, const Options& options,
               internal::Operation* op, std::string* normalized,
               unsigned char digest[internal::kSha256Bytes],
               internal::ContentHashSteps* steps) {
  const int64_t hash_start_us = op->Now();
  const bool hashed =
      internal::ContentHash(value, options, normalized, digest, steps);
  if (steps->normalized) {
    op->Histogram(internal::metric::kPutNormalizeUs, steps->normalize_us);
  }
  op->Histogram(internal::metric::kPutSha256Us,
                op->Now() - hash_start_us);
  return hashed;
}

// Stages, in `txn`, the change that makes item.key map to the object
// holding item.value: the locked reads of the key and of the content hash,
// the new object when the content is not stored yet, the key's mapping,
// the object's count and the release of the key's previous object. Reads
// go through `txn`, so they see what earlier items of the same call
// staged. Sets the flags of `op` and counts its writes and metrics; the
// bytes the item creates and frees are added to *change.
//
// With `raises` (a batch), the raise of a stored object's count is kept
// there, for the caller to stage before it commits; without, it is staged
// at once.
//
// Returns Commit when the item is staged, with *unchanged set when the key
// already maps to that object and nothing was staged; otherwise the retry
// or the final status of the attempt.
AttemptResult StagePut(const internal::StoreContext& ctx,
                       internal::StoreTransaction* txn,
                       const PutItem& item, internal::Operation* op,
                       internal::ByteChange* change, PutScratch* scratch,
                       internal::CountRaises* raises, bool* unchanged) {
  *unchanged = false;
  const internal::Families& families = ctx.families;
  std::string& old_id = scratch->old_id;
  std::string& object_id = scratch->object_id;

  rocksdb::PinnableSlice slot;
  rocksdb::Status s = internal::LockedRead(txn, families.user_kv, item.key, &slot);
  bool had_old = false;
  if (s.ok()) {
    had_old = true;
    old_id.assign(slot.data(), slot.size());
  } else if (internal::IsRetryable(s)) {
    return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
  } else if (!s.IsNotFound()) {
    return AttemptResult::Finish(s);
  }

  // Content-hash entries come before counts in the lock order
  // (refcount.h). Dropping the last reference of the key's previous object
  // removes that object, which locks its content-hash entry: take that lock
  // now, in hash order with the new content's entry.
  std::string& old_hash = scratch->old_hash;
  bool lock_old_hash = false;
  if (had_old && ctx.options.enable_gc) {
    auto known = std::lower_bound(
        scratch->previous.begin(), scratch->previous.end(), old_id,
        [](const PreviousContent& p, const std::string& id) {
          return p.object_id < id;
        });
    if (known != scratch->previous.end() && known->object_id == old_id) {
      old_hash = known->content_hash;
      s = rocksdb::Status::OK();
    } else {
      s = internal::ReadContentHash(txn, families, old_id, &old_hash);
    }
    if (s.ok()) {
      lock_old_hash = old_hash != item.content_hash;
    } else if (!s.IsNotFound()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
  }
  auto lock_old_hash_entry = [&]() -> rocksdb::Status {
    rocksdb::PinnableSlice unused;
    rocksdb::Status locked =
        internal::LockedRead(txn, families.content_hash_index, old_hash, &unused);
    return locked.IsNotFound() ? rocksdb::Status::OK() : locked;
  };
  if (lock_old_hash && std::string_view(old_hash) < item.content_hash) {
    s = lock_old_hash_entry();
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
  }

  slot.Reset();
  s = internal::LockedRead(txn, families.content_hash_index, item.content_hash, &slot);
  bool create = false;
  if (s.ok()) {
    object_id.assign(slot.data(), slot.size());
    // An object already past its time to live would make the value just
    // written read as expired: store the content afresh instead and let
    // the expired object live on for its own keys until maintenance.
    if (ctx.options.default_ttl_seconds != 0) {
      rocksdb::PinnableSlice stored_meta;
      if (txn->Get(families.object_meta, object_id, &stored_meta).ok()) {
        internal::ObjectMeta meta;
        internal::ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
        create = internal::Expired(meta, ctx.options.default_ttl_seconds,
                                   ctx.NowMicros());
      }
    }
  } else if (s.IsNotFound()) {
    create = true;
  } else if (internal::IsRetryable(s)) {
    return AttemptResult::Retry(internal::event::kRetryDedupLock);
  } else {
    return AttemptResult::Finish(s);
  }
  if (lock_old_hash && std::string_view(old_hash) > item.content_hash) {
    s = lock_old_hash_entry();
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
  }

  if (create) {
    op->Counter(internal::metric::kPutDedupMissTotal, 1);
    op->Counter(internal::metric::kPutObjectCreatedTotal, 1);
    op->dedup_hit = false;
    if (item.ingested_id != nullptr) {
      // A large value's record is ingested under the object's id rather
      // than staged; counted as the write it stands for.
      if (item.ingested_id->empty()) {
        // The content was stored when the put looked, without a lock, and
        // is gone now: ingest under the locks.
        std::string id = internal::NewObjectId128();
        s = ctx.large_values.Ingest(ctx, id, item.value);
        if (!s.ok()) return AttemptResult::Finish(s);
        *item.ingested_id = std::move(id);
      }
      object_id = *item.ingested_id;
    } else {
      object_id = internal::NewObjectId128();
      // The value and the LRU entry are never read back in a put's
      // transaction (a removal later in the same transaction deletes them
      // without reading), so they stay out of its write index, which every
      // locked read and write of the transaction searches.
      txn->DisableIndexing();
      s = txn->PutNew(families.object_store, object_id, item.value);
      txn->EnableIndexing();
      if (!s.ok()) {
        return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
      }
    }
    ++op->batch_writes;
    const uint64_t now = ctx.NowMicros();
    internal::ObjectMeta meta;
    meta.content_hash.assign(item.content_hash.data(),
                             item.content_hash.size());
    meta.created_at_us = now;
    meta.last_access_us = now;
    meta.size_bytes = item.value.size();
    s = txn->PutNew(families.object_meta, object_id, meta.Serialize());
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op->batch_writes;
    txn->DisableIndexing();
    s = txn->Put(families.lru_index, internal::MakeLRUKey(now, object_id),
                 rocksdb::Slice());
    txn->EnableIndexing();
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op->batch_writes;
    s = txn->Put(families.content_hash_index, item.content_hash, object_id);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op->batch_writes;
    // The new object's count goes in once, already raised to 1 for this
    // key: the record that staging 0 and raising it would leave, without a
    // second locked read and write of the same key. Counted as the two
    // writes it stands for.
    s = txn->Put(families.refcount, object_id, internal::EncodeRefcount(1));
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
    }
    ++op->batch_writes;
    change->added += item.value.size();
  } else {
    op->Counter(internal::metric::kPutDedupHitTotal, 1);
    op->dedup_hit = true;
  }
  op->had_old = had_old;

  if (had_old && old_id == object_id) {
    op->noop_overwrite = true;
    op->Counter(internal::metric::kPutNoopOverwriteTotal, 1);
    *unchanged = true;
    return AttemptResult::Commit();
  }

  s = txn->Put(families.user_kv, item.key, object_id);
  if (!s.ok()) {
    return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
  }
  ++op->batch_writes;
  if (!create) {
    // Counts are locked by object id: the previous object's first when its
    // id is the smaller one.
    if (had_old && old_id < object_id) {
      rocksdb::PinnableSlice unused;
      s = internal::LockedRead(txn, families.refcount, old_id, &unused);
      if (!s.ok() && !s.IsNotFound()) {
        return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
      }
    }
    if (raises != nullptr) {
      s = raises->Raise(txn, families.refcount, object_id);
    } else {
      uint64_t new_count = 0;
      s = internal::AdjustRefcount(txn, families.refcount, object_id, +1,
                                   &new_count);
    }
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryRefcountLock);
    }
  }
  ++op->batch_writes;

  if (had_old) {
    // The release reads the previous object's count: an earlier item of
    // the batch may have raised it.
    if (raises != nullptr) {
      s = raises->Stage(txn, families.refcount, old_id);
      if (!s.ok()) {
        return internal::RetryOrFinish(s, internal::event::kRetryWriteLock);
      }
    }
    internal::Release release;
    internal::ByteChange released;
    s = internal::ReleaseKeyReference(txn, families, old_id,
                                      ctx.options.enable_gc, op, &released,
                                      &release);
    if (!s.ok()) {
      return internal::RetryOrFinish(s, internal::event::kRetryReleaseLock);
    }
    if (release.removed) op->batch_writes += 5;
    change->freed += released.freed;
  }
  return AttemptResult::Commit();
}

// True when content hash `hash` names an object that a put of that content
// would reuse. Read without locks, so only a hint: it decides whether a
// large value is ingested before the transaction, which finds out for sure.
bool ContentStored(const internal::StoreContext& ctx, std::string_view hash) {
  rocksdb::PinnableSlice id;
  if (!ctx.db->Get(rocksdb::ReadOptions(), ctx.families.content_hash_index,
                   hash, &id).ok()) {
    return false;
  }
  if (ctx.options.default_ttl_seconds == 0) return true;
  rocksdb::PinnableSlice stored_meta;
  if (!ctx.db->Get(rocksdb::ReadOptions(), ctx.families.object_meta, id,
                   &stored_meta).ok()) {
    return false;
  }
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(stored_meta.ToStringView(), &meta);
  return !internal::Expired(meta, ctx.options.default_ttl_seconds,
                            ctx.NowMicros());
}

// Prepares `item` for the large-value path when its value takes it: points
// item->ingested_id at `id` and, unless the content is stored already,
// ingests the value under a new id. Errors: those of the ingestion.
rocksdb::Status PrepareLargeValue(internal::StoreContext& ctx, PutItem* item,
                                  std::string* id) {
  if (!internal::LargeValues::Applies(ctx.options.large_value_threshold_bytes,
                                      item->value.size())) {
    return rocksdb::Status::OK();
  }
  item->ingested_id = id;
  if (ContentStored(ctx, item->content_hash)) return rocksdb::Status::OK();
  *id = internal::NewObjectId128();
  rocksdb::Status s = ctx.large_values.Ingest(ctx, *id, item->value);
  if (!s.ok()) {
    id->clear();
    ctx.NoteWriteError(s);
  }
  return s;
}

// True when putting `items` would change nothing, as one snapshot of the
// store shows: every item's key maps already to the object that the
// content-hash entry of its value names. StagePut would then find each
// item an unchanged overwrite, so the batch, made at that snapshot, stages
// nothing. Reads without locks, item by item, and stops at the first item
// that would change something (an item equal to the one before it is not
// read again), so a batch that changes something pays little: two reads
// when its first item does. Not for a store with a time to live, where the
// named object may be past it and a put stores the content afresh. False
// on any failed read: the transaction then finds out under its locks.
bool ChangesNothing(const internal::StoreContext& ctx,
                    const std::vector<PutItem>& items) {
  if (ctx.options.default_ttl_seconds != 0) return false;
  rocksdb::ReadOptions read_options;
  read_options.snapshot = ctx.db->GetSnapshot();
  rocksdb::PinnableSlice key_id;
  rocksdb::PinnableSlice content_id;
  const PutItem* before = nullptr;
  bool unchanged = true;
  for (const PutItem& item : items) {
    if (before != nullptr && item.key == before->key &&
        item.content_hash == before->content_hash) {
      continue;
    }
    before = &item;
    key_id.Reset();
    content_id.Reset();
    unchanged =
        ctx.db->Get(read_options, ctx.families.user_kv, item.key, &key_id)
            .ok() &&
        ctx.db->Get(read_options, ctx.families.content_hash_index,
                    item.content_hash, &content_id)
            .ok() &&
        key_id == content_id;
    if (!unchanged) break;
  }
  ctx.db->ReleaseSnapshot(read_options.snapshot);
  return unchanged;
}

// Locks the records `keys` of `cf` (sorted, without repeats) in order.
rocksdb::Status LockAll(internal::StoreTransaction* txn,
                        rocksdb::ColumnFamilyHandle* cf,
                        const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    rocksdb::Status s = txn->Lock(cf, key);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

// Sets *previous to the objects that `keys` (locked by `txn`) map to now,
// with their content hashes, read through `txn`, ordered by object id;
// keys that map to nothing, or to an object without metadata, add none.
rocksdb::Status PreviousContents(const internal::StoreContext& ctx,
                                 internal::StoreTransaction* txn,
                                 const std::vector<std::string_view>& keys,
                                 std::vector<PreviousContent>* previous) {
  previous->clear();
  rocksdb::PinnableSlice id;
  PreviousContent content;
  for (std::string_view key : keys) {
    rocksdb::Status s =
        internal::LockedRead(txn, ctx.families.user_kv, key, &id);
    if (s.IsNotFound()) continue;
    if (!s.ok()) return s;
    content.object_id = id.ToString();
    s = internal::ReadContentHash(txn, ctx.families, content.object_id,
                                  &content.content_hash);
    if (s.IsNotFound()) continue;
    if (!s.ok()) return s;
    previous->push_back(std::move(content));
  }
  std::sort(previous->begin(), previous->end(),
            [](const PreviousContent& a, const PreviousContent& b) {
              return a.object_id < b.object_id;
            });
  return rocksdb::Status::OK();
}

// `views` sorted bytewise, without repeats.
std::vector<std::string_view> SortedUnique(std::vector<std::string_view> views) {
  std::sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  return views;
}

}  // namespace

rocksdb::Status StoreImpl::Put(std::string_view key, std::string_view value) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::Operation op(internal::kPutNames, ctx_.options);
  op.Histogram(internal::metric::kPutValueBytes,
               static_cast<int64_t>(value.size()));
  op.Start(key.size());
  op.SetAttribute(internal::attr::kValueBytes,
                  static_cast<int64_t>(value.size()));

  // The content hash: computed once, before any lock, reused by retries.
  std::string normalized;
  unsigned char digest[internal::kSha256Bytes];
  internal::ContentHashSteps steps;
  const bool hashed =
      HashValue(value, ctx_.options, &op, &normalized, digest, &steps);
  if (steps.normalized) {
    op.SetAttribute(internal::attr::kNormalizedBytes,
                    static_cast<int64_t>(steps.normalized_bytes));
  }
  // A partial digest would merge unrelated values under one object.
  if (!hashed) return op.Finish(internal::DigestFailed());
  PutItem item{key, value,
               std::string_view(reinterpret_cast<const char*>(digest),
                                sizeof(digest))};
  std::string ingested_id;
  if (rocksdb::Status s = PrepareLargeValue(ctx_, &item, &ingested_id);
      !s.ok()) {
    return op.Finish(s);
  }

  PutScratch scratch;
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    bool unchanged = false;
    AttemptResult result = StagePut(ctx_, txn, item, &op, change, &scratch,
                                    /*raises=*/nullptr, &unchanged);
    if (unchanged) {
      txn->Rollback();
      return AttemptResult::Finish(rocksdb::Status::OK());
    }
    return result;
  };
  rocksdb::Status s = internal::RunTransaction(
      ctx_, &op, internal::PutRetriesExhausted, attempt);
  if (!ingested_id.empty()) ctx_.large_values.Finish(ctx_, ingested_id);
  return s;
}

rocksdb::Status StoreImpl::PutMany(
    const std::vector<std::pair<std::string_view, std::string_view>>& items) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::Operation op(internal::kPutNames, ctx_.options);
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const auto& [key, value] : items) {
    op.Histogram(internal::metric::kPutValueBytes,
                 static_cast<int64_t>(value.size()));
    key_bytes += key.size();
    value_bytes += value.size();
  }
  op.Start(key_bytes);
  op.SetAttribute(internal::attr::kValueBytes,
                  static_cast<int64_t>(value_bytes));
  op.SetAttribute(internal::attr::kBatchSize,
                  static_cast<int64_t>(items.size()));

  // Every content hash, before any lock; retries reuse them.
  constexpr size_t kHashBytes = internal::kSha256Bytes;
  std::string hashes(items.size() * kHashBytes, '\0');
  std::string normalized;
  bool any_normalized = false;
  uint64_t normalized_bytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    internal::ContentHashSteps steps;
    unsigned char* digest =
        reinterpret_cast<unsigned char*>(&hashes[i * kHashBytes]);
    if (!HashValue(items[i].second, ctx_.options, &op, &normalized, digest,
                   &steps)) {
      return op.Finish(internal::DigestFailed());
    }
    any_normalized = any_normalized || steps.normalized;
    normalized_bytes += steps.normalized_bytes;
  }
  if (any_normalized) {
    op.SetAttribute(internal::attr::kNormalizedBytes,
                    static_cast<int64_t>(normalized_bytes));
  }
  if (items.empty()) return op.Finish(rocksdb::Status::OK());

  // The batch's keys and contents, each in the order their locks are
  // taken before any item is staged (store/locked_read.h).
  std::vector<std::string_view> keys;
  std::vector<std::string_view> contents;
  keys.reserve(items.size());
  contents.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys.push_back(items[i].first);
    contents.emplace_back(&hashes[i * kHashBytes], kHashBytes);
  }
  keys = SortedUnique(std::move(keys));
  contents = SortedUnique(std::move(contents));

  std::vector<PutItem> put_items;
  put_items.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    put_items.push_back({items[i].first, items[i].second,
                         std::string_view(&hashes[i * kHashBytes], kHashBytes)});
  }
  if (ChangesNothing(ctx_, put_items)) {
    // What the transaction reports when every item finds its key mapped
    // to its content already: one attempt, nothing written.
    for (size_t i = 0; i < put_items.size(); ++i) {
      op.Counter(internal::metric::kPutDedupHitTotal, 1);
      op.Counter(internal::metric::kPutNoopOverwriteTotal, 1);
    }
    op.attempts = 1;
    op.dedup_hit = op.had_old = op.noop_overwrite = true;
    return op.Finish(rocksdb::Status::OK());
  }

  // Large values are ingested first, each under its own new object.
  std::vector<std::string> ingested_ids(items.size());
  rocksdb::Status prepared;
  for (size_t i = 0; i < items.size() && prepared.ok(); ++i) {
    prepared = PrepareLargeValue(ctx_, &put_items[i], &ingested_ids[i]);
  }
  auto finish_large_values = [&]() {
    for (const std::string& id : ingested_ids) {
      if (!id.empty()) ctx_.large_values.Finish(ctx_, id);
    }
  };
  if (!prepared.ok()) {
    finish_large_values();
    return op.Finish(prepared);
  }

  PutScratch scratch;
  std::vector<std::string_view> entries;
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    // Each key is read here and again by its item; items sharing a stored
    // content each read its entry, which none of them writes.
    txn->RememberReads(ctx_.families.user_kv);
    txn->RememberReads(ctx_.families.content_hash_index);
    rocksdb::Status locked = LockAll(txn, ctx_.families.user_kv, keys);
    if (!locked.ok()) {
      return internal::RetryOrFinish(locked,
                                     internal::event::kRetryUserKeyLock);
    }
    // The entries of the contents the keys hold now join those of the
    // contents put, in one bytewise order: an item that releases its
    // key's previous object reaches that object's count (and, removing
    // it, its entry and metadata) only under its entry's lock, so two
    // batches reach the same object one after the other, never each
    // holding what the other waits for.
    rocksdb::Status read = PreviousContents(ctx_, txn, keys, &scratch.previous);
    if (!read.ok()) {
      return internal::RetryOrFinish(read, internal::event::kRetryReleaseLock);
    }
    entries = contents;
    for (const PreviousContent& p : scratch.previous) {
      entries.push_back(p.content_hash);
    }
    entries = SortedUnique(std::move(entries));
    locked = LockAll(txn, ctx_.families.content_hash_index, entries);
    if (!locked.ok()) {
      return internal::RetryOrFinish(locked, internal::event::kRetryDedupLock);
    }
    // The call's flags hold when they held for any item of the attempt.
    bool dedup_hit = false;
    bool had_old = false;
    bool noop_overwrite = false;
    bool staged = false;
    internal::CountRaises raises;
    for (const PutItem& item : put_items) {
      bool unchanged = false;
      const AttemptResult result = StagePut(ctx_, txn, item, &op, change,
                                            &scratch, &raises, &unchanged);
      op.dedup_hit = dedup_hit = dedup_hit || op.dedup_hit;
      op.had_old = had_old = had_old || op.had_old;
      op.noop_overwrite = noop_overwrite = noop_overwrite || op.noop_overwrite;
      if (result.kind != AttemptResult::Kind::kCommit) return result;
      staged = staged || !unchanged;
    }
    if (!staged) {
      // Every key already maps to its content: nothing to write.
      txn->Rollback();
      return AttemptResult::Finish(rocksdb::Status::OK());
    }
    rocksdb::Status raised = raises.StageAll(txn, ctx_.families.refcount);
    if (!raised.ok()) {
      return internal::RetryOrFinish(raised, internal::event::kRetryWriteLock);
    }
    return AttemptResult::Commit();
  };
  rocksdb::Status s = internal::RunTransaction(
      ctx_, &op, internal::PutRetriesExhausted, attempt);
  finish_large_values();
  return s;
}

}  // namespace corvane
