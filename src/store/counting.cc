// Copyright (c) corvane developers.
//
// Counting and listing: read-only scans over one snapshot, and constant-
// time estimates from RocksDB's properties. No locks, metrics or spans.
// Keys whose expiry has passed are neither counted nor listed.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "format/records.h"
#include "rocksdb/db.h"
#include "store/key_expiry.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "util/coding.h"
#include "util/scan.h"

namespace corvane {

namespace {

// Answers how many keys and values the store holds, how many bytes they take, and which keys there
// are. The exact calls walk a column family through a ReadView, and the approximate ones ask
// RocksDB for a property. Expired keys still have their records, so key counts subtract them and
// listings skip them. Each public method first checks that the store is usable and then that its
// output pointer is not null.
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

// The keys whose expiry has passed and which are still stored: each has
// its key record and one expiry-index entry, written together.
rocksdb::Status CountExpiredKeys(const internal::StoreContext& ctx,
                                 const rocksdb::ReadOptions& read_options,
                                 uint64_t* expired) {
  // The clock is read once, so the whole scan judges expiry against the same moment.
  return internal::ScanExpiredKeys(ctx, read_options, ctx.NowMicros(),
                                   [&](std::string_view, uint64_t) {
                                     ++*expired;
                                     return true;
                                   });
}

}  // namespace

// Counts the key records, then the expired keys, and reports the difference. The output is written
// only when both scans succeed.
rocksdb::Status StoreImpl::CountKeys(uint64_t* out_key_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_key_count == nullptr) {
    return internal::NullArgument("out_key_count is null");
  }
  uint64_t count = 0;
  uint64_t expired = 0;
  rocksdb::Status s;
  {
    // Both scans read through this one view; with separate views, a key removed between them could
    // be counted in one and not in the other.
    internal::ReadView snapshot(ctx_);
    s = internal::ScanFamily(ctx_.db, snapshot.read_options(),
                             ctx_.families.user_kv,
                             [&](const rocksdb::Iterator&) {
                               ++count;
                               return true;
                             });
    if (s.ok()) {
      s = CountExpiredKeys(ctx_, snapshot.read_options(), &expired);
    }
  }
  if (!s.ok()) return s;
  *out_key_count = count - std::min(count, expired);
  return rocksdb::Status::OK();
}

// Counts the refcount records whose count is not zero. A record that does not decode ends the
// scan, and the call fails without touching the output.
rocksdb::Status StoreImpl::CountUniqueValues(
    uint64_t* out_unique_value_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_unique_value_count == nullptr) {
    return internal::NullArgument("out_unique_value_count is null");
  }
  uint64_t count = 0;
  // Returning false only stops the scan, so this flag carries the reason out of the callback. It
  // is tested before the scan's own status.
  bool malformed = false;
  rocksdb::Status s;
  {
    internal::ReadView snapshot(ctx_);
    s = internal::ScanFamily(
        ctx_.db, snapshot.read_options(), ctx_.families.refcount,
        [&](const rocksdb::Iterator& it) {
          uint64_t refs = 0;
          if (!internal::DecodeRefcount(it.value().ToStringView(), &refs)) {
            malformed = true;
            return false;
          }
          if (refs != 0) ++count;
          return true;
        });
  }
  if (malformed) return internal::RefcountMalformed();
  if (!s.ok()) return s;
  *out_unique_value_count = count;
  return rocksdb::Status::OK();
}

// Only the total is an estimate: the expired keys are still counted one by one, so the cost grows
// with their number. The subtraction is clamped because the estimate may be the smaller of the
// two: an estimate of 3 with 5 expired keys gives 0, not a wrapped-around huge number.
rocksdb::Status StoreImpl::CountKeysApprox(uint64_t* out_key_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_key_count == nullptr) {
    return internal::NullArgument("out_key_count is null");
  }
  uint64_t estimate = 0;
  rocksdb::Status s =
      EstimateNumKeys(ctx_.db, ctx_.families.user_kv, &estimate);
  uint64_t expired = 0;
  if (s.ok()) {
    internal::ReadView view(ctx_);
    s = CountExpiredKeys(ctx_, view.read_options(), &expired);
  }
  if (s.ok()) *out_key_count = estimate - std::min(estimate, expired);
  return s;
}

// Estimates the number of refcount records without reading them, so records with a count of zero
// are included here, unlike in CountUniqueValues.
rocksdb::Status StoreImpl::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_unique_value_count == nullptr) {
    return internal::NullArgument("out_unique_value_count is null");
  }
  return EstimateNumKeys(ctx_.db, ctx_.families.refcount,
                         out_unique_value_count);
}

rocksdb::Status StoreImpl::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_bytes == nullptr) return internal::NullArgument("out_bytes is null");
  uint64_t sum = 0;
  for (rocksdb::ColumnFamilyHandle* cf :
       {ctx_.families.object_store, ctx_.families.object_meta,
        ctx_.families.user_kv}) {
    uint64_t live = 0;
    // A family that cannot supply the property adds nothing to the sum, and the call still
    // succeeds.
    if (ctx_.db->GetIntProperty(cf, "rocksdb.estimate-live-data-size",
                                &live)) {
      sum += live;
    }
  }
  *out_bytes = sum;
  return rocksdb::Status::OK();
}

rocksdb::Status StoreImpl::ListKeys(std::vector<std::string>* out_keys,
                                uint64_t limit,
                                std::string_view prefix) const {
  // An empty start_after sorts before any prefix and is never skipped as a key, so the listing
  // begins at the prefix.
  return ListKeysAfter(out_keys, limit, prefix, std::string_view());
}

// Lists keys in the family's order, strictly after start_after. With prefix "a" and start_after
// "ab", the scan starts at "ab", skips it if it is stored, and ends at the first key that does not
// begin with "a". If the scan fails midway, out_keys keeps what was added so far.
rocksdb::Status StoreImpl::ListKeysAfter(std::vector<std::string>* out_keys,
                                     uint64_t limit, std::string_view prefix,
                                     std::string_view start_after) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (out_keys == nullptr) return internal::NullArgument("out_keys is null");
  out_keys->clear();
  internal::ReadView snapshot(ctx_);
  // Holds every expired key that is collected, whatever the prefix or limit, so its memory depends
  // on how many there are.
  std::unordered_set<std::string> expired;
  rocksdb::Status s = internal::CollectExpiredKeys(
      ctx_, snapshot.read_options(), ctx_.NowMicros(), &expired);
  if (!s.ok()) return s;
  // Start at the later of the prefix and start_after, then step over
  // start_after itself.
  const std::string_view start =
      start_after.compare(prefix) > 0 ? start_after : prefix;
  return internal::ScanFamily(
      ctx_.db, snapshot.read_options(), ctx_.families.user_kv,
      rocksdb::Slice(start.data(), start.size()),
      [&](const rocksdb::Iterator& it) {
        if (!start_after.empty() && it.key() == start_after) return true;
        // Keys with the prefix are contiguous in byte order: stop at the
        // first key without it.
        if (!prefix.empty() && !it.key().starts_with(prefix)) return false;
        // Expired keys are passed over before anything is appended, so they do not use up the
        // limit.
        if (!expired.empty() && expired.count(it.key().ToString()) != 0) {
          return true;
        }
        out_keys->emplace_back(it.key().data(), it.key().size());
        // Tested after the append: with a limit of 2, the scan stops as soon as the second key is
        // in. A limit of 0 means no limit.
        return limit == 0 || out_keys->size() < limit;
      });
}

}  // namespace corvane
