// Copyright (c) corvane developers.
//
// Support for the maintenance tests (sweep, prune, eviction, health):
// access to the two phases of a removal, so that a test can change the
// store between the scan and the removal as another thread could, and a
// fixture with the few steps those tests share.

#ifndef CORVANE_TESTS_SUPPORT_MAINTENANCE_FIXTURE_H_
#define CORVANE_TESTS_SUPPORT_MAINTENANCE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "format/records.h"
#include "maintenance/removal.h"
#include "support/store_fixture.h"

namespace corvane {

// The two phases of Sweep, Prune and EvictLRU, run alone.
class MaintenanceTestAccess {
 public:
  // The scan of Sweep at `now_us`, and its removal pass.
  static std::vector<std::string> CollectSweep(Store& store, uint64_t now_us) {
    std::vector<std::string> ids;
    EXPECT_TRUE(internal::CollectSweepCandidates(Context(store), now_us, &ids)
                    .ok());
    return ids;
  }
  static uint64_t RemoveSwept(Store& store, const std::vector<std::string>& ids,
                              uint64_t now_us) {
    return Remove(store, ids, internal::RemovalRule::kOrphanOrExpired,
                  Limits(now_us, 0, 0));
  }
  // The scan of Prune, and its removal pass.
  static std::vector<std::string> CollectPrune(Store& store, uint64_t now_us,
                                               uint64_t max_age_seconds,
                                               uint64_t max_idle_seconds) {
    std::vector<std::string> ids;
    EXPECT_TRUE(internal::CollectPruneCandidates(
                    Context(store),
                    Limits(now_us, max_age_seconds, max_idle_seconds), &ids)
                    .ok());
    return ids;
  }
  static uint64_t RemovePruned(Store& store,
                               const std::vector<std::string>& ids,
                               uint64_t now_us, uint64_t max_age_seconds,
                               uint64_t max_idle_seconds) {
    return Remove(store, ids, internal::RemovalRule::kOldOrIdle,
                  Limits(now_us, max_age_seconds, max_idle_seconds));
  }
  // One eviction of object `id`, as EvictLRU makes it once it has found
  // the object referenced through its LRU entry of time `lru_time_us`.
  // True when the removal committed.
  static bool Evict(Store& store, const std::string& id, uint64_t lru_time_us) {
    internal::RemovalLimits limits;
    limits.lru_time_us = lru_time_us;
    bool removed = false;
    EXPECT_TRUE(internal::RemoveIfQualifies(Context(store), id,
                                            internal::RemovalRule::kReferenced,
                                            limits, &removed)
                    .ok());
    return removed;
  }

 private:
  static internal::StoreContext& Context(Store& store) {
    return StoreTestAccess::Context(store);
  }
  static uint64_t Remove(Store& store, const std::vector<std::string>& ids,
                         internal::RemovalRule rule,
                         const internal::RemovalLimits& limits) {
    uint64_t removed = 0;
    EXPECT_TRUE(
        internal::RemoveObjects(Context(store), ids, rule, limits, &removed)
            .ok());
    return removed;
  }
  static internal::RemovalLimits Limits(uint64_t now_us,
                                        uint64_t max_age_seconds,
                                        uint64_t max_idle_seconds) {
    internal::RemovalLimits limits;
    limits.now_us = now_us;
    limits.max_age_seconds = max_age_seconds;
    limits.max_idle_seconds = max_idle_seconds;
    return limits;
  }
};

namespace test {

inline constexpr uint64_t kSecond = 1000000;

class MaintenanceFixture : public StoreFixture {
 protected:
  MaintenanceFixture() {
    // Every read records its access, so tests move objects in the LRU
    // order and renew idle times with a plain Get.
    options_.lru_update_interval_seconds = 0;
  }

  // Puts `value` under `key` and returns the id of its object.
  std::string PutValue(std::string_view key, std::string_view value) {
    rocksdb::Status s = store_->Put(key, value);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return ObjectIdOf(key);
  }

  // Leaves an object holding `value` with count 0 (needs enable_gc off)
  // and returns its id.
  std::string PutOrphan(std::string_view key, std::string_view value) {
    std::string id = PutValue(key, value);
    rocksdb::Status s = store_->Delete(key);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(RefcountOf(id), 0);
    return id;
  }

  uint64_t Sweep() {
    uint64_t count = 99;
    rocksdb::Status s = store_->Sweep(&count);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return count;
  }
  uint64_t Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds) {
    uint64_t count = 99;
    rocksdb::Status s =
        store_->Prune(max_age_seconds, max_idle_seconds, &count);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return count;
  }
  uint64_t Evict(uint64_t target_bytes) {
    uint64_t count = 99;
    rocksdb::Status s = store_->EvictLRU(target_bytes, &count);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return count;
  }

  internal::ObjectMeta MetaOf(const std::string& id) {
    std::string raw;
    EXPECT_TRUE(
        StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &raw).ok());
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(raw, &meta);
    return meta;
  }

  // Gives object `id` metadata without times or size, as records written
  // before they were kept, and drops its LRU entry and its bytes from the
  // running total to match.
  void MakeLegacy(const std::string& id) {
    internal::ObjectMeta meta = MetaOf(id);
    ASSERT_TRUE(StoreTestAccess::Delete(
                    *store_, Family::kLruIndex,
                    internal::MakeLRUKey(meta.last_access_us, id))
                    .ok());
    StoreTestAccess::SetStoredBytes(
        *store_, store_->GetTotalStoreBytes() - meta.size_bytes);
    internal::ObjectMeta legacy;
    legacy.content_hash = meta.content_hash;
    ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kObjectMeta, id,
                                     legacy.Serialize())
                    .ok());
  }

  // A transaction of the test's own holding the exclusive lock on `key` of
  // `family` until it is destroyed.
  std::unique_ptr<internal::StoreTransaction> HoldLock(
      Family family, const std::string& key) {
    return StoreTestAccess::HoldLock(*store_, family, key);
  }

  // The consistency walk after maintenance: keys of removed objects stay.
  static ConsistencyOptions AfterRemoval() {
    ConsistencyOptions options;
    options.allow_dangling_keys = true;
    return options;
  }
};

}  // namespace test
}  // namespace corvane

#endif  // CORVANE_TESTS_SUPPORT_MAINTENANCE_FIXTURE_H_
