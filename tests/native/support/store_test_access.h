// Copyright (c) corvane developers.
//
// Test access to a store's database and families, to hold locks, inspect
// records and plant damaged ones, through the implementation's own header
// (store/store_impl.h); and the consistency walk every test uses to prove
// that the six families agree.

#ifndef CORVANE_TESTS_SUPPORT_STORE_TEST_ACCESS_H_
#define CORVANE_TESTS_SUPPORT_STORE_TEST_ACCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "rocksdb/db.h"
#include "store/store_impl.h"
#include "store/store_transaction.h"
#include "store/transaction_loop.h"

namespace corvane {

enum class Family {
  kUserKv,
  kObjectStore,
  kContentHashIndex,
  kRefcount,
  kObjectMeta,
  kLruIndex,
  kKeyExpiry,
  kExpiryIndex
};

class StoreTestAccess {
 public:
  // What every part of an open store shares.
  static internal::StoreContext& Context(Store& store) {
    return static_cast<StoreImpl&>(store).context();
  }
  static rocksdb::DB* Db(Store& store) { return Context(store).db; }
  static rocksdb::ColumnFamilyHandle* Handle(Store& store, Family family);

  // A transaction of the test's own on the store's lock table, as the
  // store's writes begin theirs; lock_timeout_ms as in StoreTransaction.
  static std::unique_ptr<internal::StoreTransaction> Begin(
      Store& store, int64_t lock_timeout_ms = -1);
  // A transaction holding the lock of record `key` of `family` (which need
  // not exist) until it is destroyed.
  static std::unique_ptr<internal::StoreTransaction> HoldLock(
      Store& store, Family family, std::string_view key);

  // Plain writes and reads of one record, outside the store's operations
  // (a write takes no lock and keeps the read cache coherent).
  static rocksdb::Status Put(Store& store, Family family, std::string_view key,
                             std::string_view value);
  static rocksdb::Status Delete(Store& store, Family family,
                                std::string_view key);
  static rocksdb::Status Get(Store& store, Family family, std::string_view key,
                             std::string* value);
  // True when the store's read cache holds `key` and its object.
  static bool ReadCacheHolds(Store& store, std::string_view key);
  // True when the store's read cache remembers the object id of `key` and
  // the object's metadata without holding its value.
  static bool ReadCacheRemembers(Store& store, std::string_view key);
  // Every record of a family, in key order.
  static std::vector<std::pair<std::string, std::string>> Scan(Store& store,
                                                               Family family);
  // The private steps of Get and of the retry loop, run alone.
  static void RecordAccess(Store& store, std::string_view id);
  static void SleepWithBackoff(Store& store, unsigned attempt, Span* span) {
    internal::SleepWithBackoff(Context(store).options, attempt, span);
  }
  static void SetStoredBytes(Store& store, uint64_t total) {
    Context(store).SetTotalBytes(total);
  }
};

namespace test {

struct ConsistencyOptions {
  // Keys whose object was removed whole (by sweep, prune or eviction) are
  // expected; otherwise they are reported.
  bool allow_dangling_keys = false;
  // Compare the running total with the sum of size_bytes.
  bool check_total_bytes = true;
};

// Walks every family and returns one line per inconsistency found; empty
// when the store is consistent: Check's findings, and whether each key
// expiry has its index entry and key and each index entry its expiry. Call it while no other thread writes.
std::vector<std::string> FindInconsistencies(Store& store,
                                             const ConsistencyOptions& options = {});

}  // namespace test
}  // namespace corvane

// Fails the current test with every inconsistency listed.
#define EXPECT_CONSISTENT(store, ...)                                    \
  do {                                                                   \
    auto problems__ = ::corvane::test::FindInconsistencies(store, ##__VA_ARGS__); \
    EXPECT_TRUE(problems__.empty()) << ::testing::PrintToString(problems__); \
  } while (0)

#endif  // CORVANE_TESTS_SUPPORT_STORE_TEST_ACCESS_H_
