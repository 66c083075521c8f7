// Copyright (c) corvane developers.

#include "store/key_expiry.h"

#include <string>

#include "format/records.h"
#include "rocksdb/db.h"

namespace corvane::internal {

namespace {

// Tells whether keys have expired and stages changes to their expiry. Unlocked, batched and
// in-transaction reads all end in DecodeRead, so an absent, failed or malformed record means the
// same on each path. Reads first ask the context whether key expiries may exist at all, and
// StageKeyExpiry calls NoteKeyExpiryWritten before it stages a new time. A writer reads the
// current time with ReadLockedKeyExpiry and hands it to StageKeyExpiry, which needs it to find the
// old index entry.
rocksdb::Status MalformedKeyExpiry() {
  return rocksdb::Status::Corruption("key expiry is not uint64_le");
}

// Decodes the answer of a read of a key's expiry into *expires_at_us (0
// when the key has none).
rocksdb::Status DecodeRead(const rocksdb::Status& read,
                          const rocksdb::PinnableSlice& value,
                          uint64_t* expires_at_us) {
  *expires_at_us = 0;
  // A key without an expiry has no record, so this is an ordinary answer. Passed on as NotFound,
  // it would make callers report the key itself as missing.
  if (read.IsNotFound()) return rocksdb::Status::OK();
  if (!read.ok()) return read;
  if (!DecodeKeyExpiry(value.ToStringView(), expires_at_us)) {
    return MalformedKeyExpiry();
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status ReadKeyExpiry(const StoreContext& ctx,
                              const rocksdb::ReadOptions& read_options,
                              std::string_view key, uint64_t* expires_at_us) {
  *expires_at_us = 0;
  if (!ctx.MayHoldKeyExpiries()) return rocksdb::Status::OK();
  rocksdb::PinnableSlice value;
  const rocksdb::Status s =
      ctx.db->Get(read_options, ctx.families.key_expiry, key, &value);
  return DecodeRead(s, value, expires_at_us);
}

rocksdb::Status CheckKeyLive(const StoreContext& ctx, std::string_view key) {
  if (!ctx.MayHoldKeyExpiries()) return rocksdb::Status::OK();
  uint64_t expires_at_us = 0;
  rocksdb::Status s =
      ReadKeyExpiry(ctx, rocksdb::ReadOptions(), key, &expires_at_us);
  if (!s.ok()) return s;
  // 0 is ruled out first because it means no expiry; compared with the clock it would be taken for
  // a time.
  if (expires_at_us != 0 && KeyExpired(expires_at_us, ctx.NowMicros())) {
    return rocksdb::Status::NotFound();
  }
  return rocksdb::Status::OK();
}

void DropExpiredKeys(const StoreContext& ctx,
                     const std::vector<std::string_view>& keys,
                     std::vector<rocksdb::Status>* statuses) {
  if (!ctx.MayHoldKeyExpiries()) return;
  // found[k] is the position in keys of the k-th name looked up. With statuses OK, NotFound, OK it
  // holds 0 and 2, so the second answer belongs to statuses[2].
  std::vector<size_t> found;
  std::vector<rocksdb::Slice> names;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!(*statuses)[i].ok()) continue;
    found.push_back(i);
    names.emplace_back(keys[i]);
  }
  if (found.empty()) return;
  std::vector<rocksdb::PinnableSlice> values(found.size());
  std::vector<rocksdb::Status> reads(found.size());
  ctx.db->MultiGet(rocksdb::ReadOptions(), ctx.families.key_expiry,
                   names.size(), names.data(), values.data(), reads.data());
  // One clock reading judges the whole batch, so two keys with the same expiry get the same
  // verdict.
  const uint64_t now = ctx.NowMicros();
  for (size_t k = 0; k < found.size(); ++k) {
    uint64_t expires_at_us = 0;
    rocksdb::Status s = DecodeRead(reads[k], values[k], &expires_at_us);
    if (s.ok() && expires_at_us != 0 && KeyExpired(expires_at_us, now)) {
      s = rocksdb::Status::NotFound();
    }
    // A live key keeps its OK. A failed expiry read replaces it, so a key whose expiry is unknown
    // is not passed off as live.
    if (!s.ok()) (*statuses)[found[k]] = s;
  }
}

rocksdb::Status ReadLockedKeyExpiry(const StoreContext& ctx,
                                    StoreTransaction* txn,
                                    std::string_view key,
                                    uint64_t* expires_at_us) {
  *expires_at_us = 0;
  if (!ctx.MayHoldKeyExpiries()) return rocksdb::Status::OK();
  rocksdb::PinnableSlice value;
  // The key's lock guards its expiry records: a plain read through the
  // transaction is enough.
  const rocksdb::Status s = txn->Get(ctx.families.key_expiry, key, &value);
  return DecodeRead(s, value, expires_at_us);
}

rocksdb::Status StageKeyExpiry(const StoreContext& ctx, StoreTransaction* txn,
                               std::string_view key, uint64_t from_us,
                               uint64_t to_us, int* writes) {
  if (from_us == to_us) return rocksdb::Status::OK();
  const Families& families = ctx.families;
  rocksdb::Status s;
  // The time is part of the index key, so a new time does not overwrite the old entry; it has to
  // be deleted by its old time.
  if (from_us != 0) {
    s = txn->Delete(families.expiry_index, MakeExpiryKey(from_us, key));
    if (!s.ok()) return s;
    ++*writes;
  }
  if (to_us == 0) {
    s = txn->Delete(families.key_expiry, key);
  } else {
    // Comes before the record can commit: a reader still told that no expiries exist would skip
    // the record and take the key as live.
    ctx.NoteKeyExpiryWritten();
    s = txn->Put(families.key_expiry, key, EncodeKeyExpiry(to_us));
    if (s.ok()) {
      ++*writes;
      s = txn->Put(families.expiry_index, MakeExpiryKey(to_us, key),
                   rocksdb::Slice());
    }
  }
  // Counts the last write of either branch, if it succeeded. Changing 5 to 9 adds three writes, 0
  // to 9 two, and 5 to 0 two.
  if (s.ok()) ++*writes;
  return s;
}

rocksdb::Status StageKeyExpiryRemoval(const StoreContext& ctx,
                                      StoreTransaction* txn,
                                      std::string_view key, int* writes,
                                      uint64_t* expires_at_us) {
  uint64_t from_us = 0;
  rocksdb::Status s = ReadLockedKeyExpiry(ctx, txn, key, &from_us);
  if (expires_at_us != nullptr) *expires_at_us = from_us;
  if (!s.ok()) return s;
  // For a key without an expiry both times are 0, so nothing is staged and *writes stays as it
  // was.
  return StageKeyExpiry(ctx, txn, key, from_us, 0, writes);
}

rocksdb::Status CollectExpiredKeys(const StoreContext& ctx,
                                   const rocksdb::ReadOptions& read_options,
                                   uint64_t now_us,
                                   std::unordered_set<std::string>* keys) {
  return ScanExpiredKeys(ctx, read_options, now_us,
                         [&](std::string_view key, uint64_t) {
                           // The set keeps its own copy of the key, which outlives the scan. Keys
                           // are added to whatever the set already holds.
                           keys->emplace(key);
                           return true;
                         });
}

}  // namespace corvane::internal
