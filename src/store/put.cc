// Copyright (c) corvane developers.
//
// Put and PutMany: point keys at the objects holding their values,
// creating an object only when no object with the same content hash
// exists. The steps of each attempt are in store/put_plan.h.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "store/attempt.h"
#include "store/context.h"
#include "store/large_values.h"
#include "store/messages.h"
#include "store/put_plan.h"
#include "store/refcount.h"
#include "store/store_impl.h"
#include "store/store_transaction.h"
#include "store/transaction_loop.h"
#include "util/content_hash.h"
#include "util/object_id.h"
#include "util/sha256.h"

namespace corvane {

using internal::AttemptResult;
using internal::PutItem;

namespace {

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
                    const std::vector<PutItem>& items,
                    const internal::ExpiryChange& expiry) {
  if (ctx.options.default_ttl_seconds != 0) return false;
  // An expiry to set, clear or drop (a kept one that has passed) is a
  // change the transaction finds out about.
  if (expiry.kind == internal::ExpiryChange::Kind::kSet ||
      ctx.MayHoldKeyExpiries()) {
    return false;
  }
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

// `views` sorted bytewise, without repeats.
std::vector<std::string_view> SortedUnique(std::vector<std::string_view> views) {
  std::sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  return views;
}


using Items = std::vector<std::pair<std::string_view, std::string_view>>;

// Reports the start of a PutMany call: the value sizes, the span and its
// summed sizes and batch size.
void StartBatch(const Items& items, internal::Operation* op) {
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const auto& [key, value] : items) {
    op->Histogram(internal::metric::kPutValueBytes,
                  static_cast<int64_t>(value.size()));
    key_bytes += key.size();
    value_bytes += value.size();
  }
  op->Start(key_bytes);
  op->SetAttribute(internal::attr::kValueBytes,
                   static_cast<int64_t>(value_bytes));
  op->SetAttribute(internal::attr::kBatchSize,
                   static_cast<int64_t>(items.size()));
}

// Computes the content hash of every value of `items` into *hashes, one
// after another, and reports the normalized bytes when any value was
// normalized. False when a digest could not be computed.
bool HashAll(const Items& items, const Options& options,
             internal::Operation* op, std::string* hashes) {
  constexpr size_t kHashBytes = internal::kSha256Bytes;
  hashes->assign(items.size() * kHashBytes, '\0');
  std::string normalized;
  bool any_normalized = false;
  uint64_t normalized_bytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    internal::ContentHashSteps steps;
    unsigned char* digest =
        reinterpret_cast<unsigned char*>(&(*hashes)[i * kHashBytes]);
    if (!HashValue(items[i].second, options, op, &normalized, digest,
                   &steps)) {
      return false;
    }
    any_normalized = any_normalized || steps.normalized;
    normalized_bytes += steps.normalized_bytes;
  }
  if (any_normalized) {
    op->SetAttribute(internal::attr::kNormalizedBytes,
                     static_cast<int64_t>(normalized_bytes));
  }
  return true;
}

// Finishes a batch that ChangesNothing found changing nothing, with what
// its transaction would report: one attempt, and a dedup hit and a no-op
// overwrite per item.
rocksdb::Status FinishUnchanged(size_t items, internal::Operation* op) {
  for (size_t i = 0; i < items; ++i) {
    op->Counter(internal::metric::kPutDedupHitTotal, 1);
    op->Counter(internal::metric::kPutNoopOverwriteTotal, 1);
  }
  op->attempts = 1;
  op->dedup_hit = op->had_old = op->noop_overwrite = true;
  return op->Finish(rocksdb::Status::OK());
}

// Puts `items` in one transaction, retried as a whole, and finishes `op`.
// The locks of every item are taken before any item is staged.
rocksdb::Status RunBatch(internal::StoreContext& ctx,
                         const std::vector<PutItem>& items,
                         const internal::ExpiryChange& expiry,
                         internal::Operation* op) {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> contents;
  keys.reserve(items.size());
  contents.reserve(items.size());
  for (const PutItem& item : items) {
    keys.push_back(item.key);
    contents.push_back(item.content_hash);
  }
  internal::PutLocks locks(SortedUnique(std::move(keys)),
                           SortedUnique(std::move(contents)));
  internal::PutPlan plan;
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    // Items sharing a stored content each read its entry, which none of
    // them writes.
    txn->RememberReads(ctx.families.content_hash_index);
    AttemptResult result = locks.Take(ctx, txn, /*with_previous=*/true,
                                      internal::event::kRetryDedupLock);
    if (!result.staged()) return result;
    // The call's flags hold when they held for any item of the attempt.
    bool dedup_hit = false;
    bool had_old = false;
    bool noop_overwrite = false;
    bool staged = false;
    internal::CountRaises raises;
    const internal::PutAttempt staging{ctx, txn, &locks, &raises, change,
                                       expiry};
    for (const PutItem& item : items) {
      result = internal::PutOne(staging, item, &plan, op);
      op->dedup_hit = dedup_hit = dedup_hit || op->dedup_hit;
      op->had_old = had_old = had_old || op->had_old;
      op->noop_overwrite = noop_overwrite =
          noop_overwrite || op->noop_overwrite;
      if (!result.staged()) return result;
      staged = staged || !plan.writes_nothing();
    }
    if (!staged) {
      // Every key already maps to its content: nothing to write.
      txn->Rollback();
      return AttemptResult::Finish(rocksdb::Status::OK());
    }
    rocksdb::Status raised = raises.StageAll(txn, ctx.families.refcount);
    if (!raised.ok()) {
      return internal::RetryOrFinish(raised, internal::event::kRetryWriteLock);
    }
    return AttemptResult::Commit();
  };
  return internal::RunTransaction(ctx, op, internal::PutRetriesExhausted,
                                  attempt);
}

// The expiry change `options` ask for, or InvalidArgument when they ask
// for more than one.
rocksdb::Status PlanExpiry(const internal::StoreContext& ctx,
                           const PutOptions& options,
                           internal::ExpiryChange* expiry) {
  using Kind = internal::ExpiryChange::Kind;
  if ((options.ttl_us != 0) + (options.expires_at_us != 0) +
          options.keep_ttl > 1) {
    return rocksdb::Status::InvalidArgument(
        "PutOptions: set at most one of ttl_us, expires_at_us and keep_ttl");
  }
  if (options.keep_ttl) {
    expiry->kind = Kind::kKeep;
  } else if (options.expires_at_us != 0) {
    expiry->kind = Kind::kSet;
    expiry->expires_at_us = options.expires_at_us;
  } else if (options.ttl_us != 0) {
    const uint64_t now = ctx.NowMicros();
    expiry->kind = Kind::kSet;
    expiry->expires_at_us = options.ttl_us > UINT64_MAX - now
                                ? UINT64_MAX
                                : now + options.ttl_us;
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status StoreImpl::Put(std::string_view key, std::string_view value) {
  return Put(key, value, PutOptions());
}

rocksdb::Status StoreImpl::PutMany(const Items& items) {
  return PutMany(items, PutOptions());
}

rocksdb::Status StoreImpl::Put(std::string_view key, std::string_view value,
                               const PutOptions& put_options) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::ExpiryChange expiry;
  if (rocksdb::Status s = PlanExpiry(ctx_, put_options, &expiry); !s.ok()) {
    return s;
  }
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

  internal::PutLocks locks({key}, {item.content_hash});
  internal::PutPlan plan;
  auto attempt = [&](internal::StoreTransaction* txn,
                     internal::ByteChange* change) -> AttemptResult {
    AttemptResult result = locks.Take(ctx_, txn, ctx_.options.enable_gc,
                                      internal::event::kRetryReleaseLock);
    if (result.staged()) {
      result = internal::PutOne(
          {ctx_, txn, &locks, /*raises=*/nullptr, change, expiry}, item,
          &plan, &op);
    }
    if (result.staged() && plan.writes_nothing()) {
      // The key maps to its content already: nothing to write.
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

rocksdb::Status StoreImpl::PutMany(const Items& items,
                                   const PutOptions& put_options) {
  if (rocksdb::Status s = CheckWritable(); !s.ok()) return s;
  internal::ExpiryChange expiry;
  if (rocksdb::Status s = PlanExpiry(ctx_, put_options, &expiry); !s.ok()) {
    return s;
  }
  internal::Operation op(internal::kPutNames, ctx_.options);
  StartBatch(items, &op);
  // Every content hash, before any lock; retries reuse them.
  std::string hashes;
  if (!HashAll(items, ctx_.options, &op, &hashes)) {
    return op.Finish(internal::DigestFailed());
  }
  if (items.empty()) return op.Finish(rocksdb::Status::OK());

  constexpr size_t kHashBytes = internal::kSha256Bytes;
  std::vector<PutItem> put_items;
  put_items.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    put_items.push_back({items[i].first, items[i].second,
                         std::string_view(&hashes[i * kHashBytes], kHashBytes)});
  }
  if (ChangesNothing(ctx_, put_items, expiry)) {
    return FinishUnchanged(put_items.size(), &op);
  }

  // Large values are ingested first, each under its own new object.
  std::vector<std::string> ingested_ids(items.size());
  rocksdb::Status s;
  for (size_t i = 0; i < items.size() && s.ok(); ++i) {
    s = PrepareLargeValue(ctx_, &put_items[i], &ingested_ids[i]);
  }
  s = s.ok() ? RunBatch(ctx_, put_items, expiry, &op) : op.Finish(s);
  for (const std::string& id : ingested_ids) {
    if (!id.empty()) ctx_.large_values.Finish(ctx_, id);
  }
  return s;
}

}  // namespace corvane
