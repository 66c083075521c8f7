// Copyright (c) corvane developers.

#include "support/store_test_access.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "format/records.h"
#include "observability/names.h"
#include "observability/operation.h"
#include "store/access_time.h"

namespace corvane {

// Reaches beneath a store's public interface to read, write, lock and scan single records, and
// checks that its records agree with each other. Access starts from the store's context: Handle
// picks a column family from it, and the writes and HoldLock go through a transaction made by
// Begin. FindInconsistencies first runs the store's own Check, then compares the two expiry
// families by scanning them. Those scans are separate reads, so a write between them could show up
// as a false mismatch.
rocksdb::ColumnFamilyHandle* StoreTestAccess::Handle(Store& store,
                                                     Family family) {
  const internal::Families& families = Context(store).families;
  switch (family) {
    case Family::kUserKv: return families.user_kv;
    case Family::kObjectStore: return families.object_store;
    case Family::kContentHashIndex: return families.content_hash_index;
    case Family::kRefcount: return families.refcount;
    case Family::kObjectMeta: return families.object_meta;
    case Family::kLruIndex: return families.lru_index;
    case Family::kKeyExpiry: return families.key_expiry;
    case Family::kExpiryIndex: return families.expiry_index;
  }
  return nullptr;
}

rocksdb::Status StoreTestAccess::Put(Store& store, Family family,
                                     std::string_view key,
                                     std::string_view value) {
  std::unique_ptr<internal::StoreTransaction> txn = Begin(store);
  rocksdb::Status s = txn->Put(Handle(store, family), key, value);
  // Commit runs only when the write was accepted. Otherwise the transaction is dropped uncommitted
  // and the caller gets the first error.
  return s.ok() ? txn->Commit() : s;
}

rocksdb::Status StoreTestAccess::Delete(Store& store, Family family,
                                        std::string_view key) {
  std::unique_ptr<internal::StoreTransaction> txn = Begin(store);
  rocksdb::Status s = txn->Delete(Handle(store, family), key);
  return s.ok() ? txn->Commit() : s;
}

bool StoreTestAccess::ReadCacheHolds(Store& store, std::string_view key) {
  internal::ReadCache* cache = Context(store).read_cache.get();
  std::string id;
  internal::ReadCache::Fill unused;
  // Both lookups must hit: the key has to lead to an id, and that id to a cached object. A key
  // whose id is known but whose object is absent gives false.
  return cache != nullptr && cache->FindId(key, &id, &unused) &&
         cache->FindObject(id, &unused) != nullptr;
}

bool StoreTestAccess::ReadCacheRemembers(Store& store, std::string_view key) {
  internal::ReadCache* cache = Context(store).read_cache.get();
  std::string id;
  internal::ReadCache::Fill unused;
  internal::ReadCache::KnownMeta known;
  // The opposite of ReadCacheHolds for the object: its value must be absent while its metadata was
  // found, so the two functions are not both true for the same cache state.
  return cache != nullptr && cache->FindId(key, &id, &unused) &&
         cache->FindObject(id, &unused, &known) == nullptr && known.found;
}

rocksdb::Status StoreTestAccess::Get(Store& store, Family family,
                                     std::string_view key,
                                     std::string* value) {
  return Db(store)->Get(rocksdb::ReadOptions(), Handle(store, family), key,
                        value);
}

std::unique_ptr<internal::StoreTransaction> StoreTestAccess::Begin(
    Store& store, int64_t lock_timeout_ms) {
  internal::StoreContext& ctx = Context(store);
  return std::make_unique<internal::StoreTransaction>(ctx, lock_timeout_ms);
}

std::unique_ptr<internal::StoreTransaction> StoreTestAccess::HoldLock(
    Store& store, Family family, std::string_view key) {
  std::unique_ptr<internal::StoreTransaction> txn = Begin(store);
  rocksdb::PinnableSlice unused;
  const rocksdb::Status s =
      txn->GetForUpdate(Handle(store, family), key, &unused);
  // NotFound is accepted because GetForUpdate locks the key even when no record exists. Any other
  // error means that the lock may not be held, so the test is marked as failed.
  EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
  return txn;
}

void StoreTestAccess::RecordAccess(Store& store, std::string_view id) {
  const internal::StoreContext& ctx = Context(store);
  internal::Operation op(internal::kGetNames, ctx.options);
  op.Start(0);
  std::string stored;
  if (!Get(store, Family::kObjectMeta, id, &stored).ok()) return;
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(stored, &meta);
  // Metadata without times is left as it is, and an id without metadata has already returned
  // above. Neither case is reported to the caller.
  if (meta.HasTimestamps()) internal::RecordAccess(ctx, &op, id, &meta);
}

std::vector<std::pair<std::string, std::string>> StoreTestAccess::Scan(
    Store& store, Family family) {
  std::vector<std::pair<std::string, std::string>> records;
  std::unique_ptr<rocksdb::Iterator> it(
      Db(store)->NewIterator(rocksdb::ReadOptions(), Handle(store, family)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    records.emplace_back(it->key().ToString(), it->value().ToString());
  }
  return records;
}

namespace test {

namespace {

// The key expiries without their index entry or key, and the index
// entries without their expiry.
void FindExpiryInconsistencies(Store& store,
                               std::vector<std::string>* problems) {
  // A store without the key expiry family has no expiries to compare.
  if (StoreTestAccess::Handle(store, Family::kKeyExpiry) == nullptr) return;
  std::map<std::string, uint64_t> expiries;
  for (const auto& [key, value] :
       StoreTestAccess::Scan(store, Family::kKeyExpiry)) {
    uint64_t at_us = 0;
    if (!internal::DecodeKeyExpiry(value, &at_us)) {
      problems->push_back("malformed expiry of key " + key);
      // A malformed expiry stays out of the map, so its index entry counts as unmatched too. One
      // such record with one entry gives three lines: the malformed expiry, the entry without its
      // expiry, and 0 expiries against 1 entry.
      continue;
    }
    expiries[key] = at_us;
    std::string id;
    if (!StoreTestAccess::Get(store, Family::kUserKv, key, &id).ok()) {
      problems->push_back("expiry of missing key " + key);
    }
  }
  size_t entries = 0;
  for (const auto& [entry, unused] :
       StoreTestAccess::Scan(store, Family::kExpiryIndex)) {
    uint64_t at_us = 0;
    std::string_view key;
    // Counted before decoding, so that a malformed entry still takes part in the comparison of
    // totals below.
    ++entries;
    // The order matters: the key is usable only once decoding succeeds, and count runs before
    // operator[], which would insert a missing key and change the size compared below.
    if (!internal::DecodeExpiryKey(entry, &at_us, &key) ||
        expiries.count(std::string(key)) == 0 ||
        expiries[std::string(key)] != at_us) {
      problems->push_back("expiry index entry without its expiry");
    }
  }
  // This finds an expiry that has no index entry, which the loop above cannot see. With 3 expiries
  // and 2 matching entries, the loop reports nothing and this line reports 3 against 2.
  if (entries != expiries.size()) {
    problems->push_back(std::to_string(expiries.size()) + " key expiries but " +
                        std::to_string(entries) + " index entries");
  }
}

}  // namespace

std::vector<std::string> FindInconsistencies(
    Store& store, const ConsistencyOptions& options) {
  CheckReport report;
  rocksdb::Status s = store.Check(&report);
  // After a failed Check the report is not used, and the status becomes the only line.
  if (!s.ok()) return {"Check failed: " + s.ToString()};
  std::vector<std::string> problems = report.problems;
  // The report may count more faults than it describes. With 5 faults and 3 lines, one line for 2
  // more is added; the comparison also keeps the subtraction from wrapping.
  if (report.faults() > problems.size()) {
    problems.push_back(std::to_string(report.faults() - problems.size()) +
                       " more faults");
  }
  if (!options.allow_dangling_keys && report.dangling_keys != 0) {
    problems.push_back(std::to_string(report.dangling_keys) +
                       " keys map to missing objects");
  }
  if (options.check_total_bytes &&
      store.GetTotalStoreBytes() != report.total_bytes) {
    problems.push_back("running total " +
                       std::to_string(store.GetTotalStoreBytes()) +
                       " but objects hold " +
                       std::to_string(report.total_bytes));
  }
  FindExpiryInconsistencies(store, &problems);
  return problems;
}

}  // namespace test
}  // namespace corvane
