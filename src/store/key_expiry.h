// Copyright (c) corvane developers.
//
// The expiries of keys (Store::PutOptions, Store::SetKeyExpiry): reading
// them for the reads of the store, and staging their changes in the
// transactions that write keys. A key's expiry is two records, its time
// under the key in the key-expiry family and its entry in the expiry
// index (format/records.h), always written together, under the key's
// lock, in the transaction that writes the key.
//
// While the store holds no key expiry (StoreContext::MayHoldKeyExpiries)
// every call here returns at once without reading anything: a store
// where no key expires pays one atomic load per read.

#ifndef CORVANE_STORE_KEY_EXPIRY_H_
#define CORVANE_STORE_KEY_EXPIRY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/records.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "store/context.h"
#include "store/store_transaction.h"
#include "util/scan.h"

namespace corvane::internal {

// Reads the expiry time of `key` with `read_options`, without a lock:
// *expires_at_us receives it, or 0 when the key has none. Errors: the
// read's, or Corruption "key expiry is not uint64_le" for a malformed
// record.
rocksdb::Status ReadKeyExpiry(const StoreContext& ctx,
                              const rocksdb::ReadOptions& read_options,
                              std::string_view key, uint64_t* expires_at_us);

// Get's test of a key it found: OK when the key has not expired, NotFound
// when it has, otherwise the read's error. Cost: nothing while the store
// holds no key expiry; else one point read, which the family's bloom
// filters answer from memory for most keys without an expiry.
rocksdb::Status CheckKeyLive(const StoreContext& ctx, std::string_view key);

// GetMany's test: (*statuses)[i] becomes NotFound for each key found (its
// status OK) that has expired, or the read's error. One MultiGet for the
// keys found, none while the store holds no key expiry.
void DropExpiredKeys(const StoreContext& ctx,
                     const std::vector<std::string_view>& keys,
                     std::vector<rocksdb::Status>* statuses);

// As ReadKeyExpiry, in a transaction that holds the key's lock: what the
// transaction staged for it comes first.
rocksdb::Status ReadLockedKeyExpiry(const StoreContext& ctx,
                                    StoreTransaction* txn,
                                    std::string_view key,
                                    uint64_t* expires_at_us);

// Stages the change of `key`'s expiry from `from_us` (what
// ReadLockedKeyExpiry read) to `to_us` (0: none), in a transaction that
// holds the key's lock: nothing when they are equal, else up to three
// writes, added to *writes. Errors: those of the staged writes.
rocksdb::Status StageKeyExpiry(const StoreContext& ctx, StoreTransaction* txn,
                               std::string_view key, uint64_t from_us,
                               uint64_t to_us, int* writes);

// Stages the removal of `key`'s expiry, for a transaction that removes
// the key under its lock: ReadLockedKeyExpiry, then StageKeyExpiry to
// none. *expires_at_us (when not null) receives what it was.
rocksdb::Status StageKeyExpiryRemoval(const StoreContext& ctx,
                                      StoreTransaction* txn,
                                      std::string_view key, int* writes,
                                      uint64_t* expires_at_us = nullptr);

// Calls visit(user_key, expires_at_us) for each key whose expiry has
// passed at `now_us`, read from the expiry index with `read_options`,
// earliest first, while visit returns true. Returns the scan's status.
// Cost follows the expired keys not yet removed; nothing is read while
// the store holds no key expiry.
template <typename Visit>
rocksdb::Status ScanExpiredKeys(const StoreContext& ctx,
                                const rocksdb::ReadOptions& read_options,
                                uint64_t now_us, Visit&& visit) {
  if (!ctx.MayHoldKeyExpiries()) return rocksdb::Status::OK();
  return ScanFamily(ctx.db, read_options, ctx.families.expiry_index,
                    [&](const rocksdb::Iterator& it) {
                      uint64_t at_us = 0;
                      std::string_view key;
                      // A malformed entry (shorter than a time) is skipped.
                      if (!DecodeExpiryKey(it.key().ToStringView(), &at_us,
                                           &key)) {
                        return true;
                      }
                      if (!KeyExpired(at_us, now_us)) return false;
                      return visit(key, at_us);
                    });
}

// The keys whose expiry has passed at `now_us`, as ScanExpiredKeys finds
// them, into *keys.
rocksdb::Status CollectExpiredKeys(const StoreContext& ctx,
                                   const rocksdb::ReadOptions& read_options,
                                   uint64_t now_us,
                                   std::unordered_set<std::string>* keys);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_KEY_EXPIRY_H_
