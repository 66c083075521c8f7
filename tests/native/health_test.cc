// Copyright (c) corvane developers.
//
// GetHealth: each of its eight figures, orphans and damaged records, times
// later than now; and the argument checks every maintenance call shares.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "observability/names.h"
#include "support/maintenance_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

class HealthTest : public MaintenanceFixture {
 protected:
  HealthStats Health() {
    HealthStats stats;
    rocksdb::Status s = store_->GetHealth(&stats);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return stats;
  }
};

TEST_F(HealthTest, EmptyStoreOverwritesEveryField) {
  Open();
  HealthStats stats;
  stats.total_keys = stats.total_objects = stats.total_bytes = 7;
  stats.expired_objects = stats.orphaned_objects = 7;
  stats.oldest_object_age_s = stats.newest_access_age_s = 7;
  stats.dedup_ratio = 7.5;
  ASSERT_TRUE(store_->GetHealth(&stats).ok());
  EXPECT_EQ(stats.total_keys, 0u);
  EXPECT_EQ(stats.total_objects, 0u);
  EXPECT_EQ(stats.total_bytes, 0u);
  EXPECT_EQ(stats.expired_objects, 0u);
  EXPECT_EQ(stats.orphaned_objects, 0u);
  EXPECT_EQ(stats.oldest_object_age_s, 0u);
  EXPECT_EQ(stats.newest_access_age_s, 0u);
  EXPECT_EQ(stats.dedup_ratio, 0.0);
}

TEST_F(HealthTest, CountsKeysObjectsBytesAndTheDedupRatio) {
  Open();
  PutValue("a", "shared");
  PutValue("b", "shared");
  PutValue("c", "shared");
  PutValue("d", "other value");
  const HealthStats stats = Health();
  EXPECT_EQ(stats.total_keys, 4u);
  EXPECT_EQ(stats.total_objects, 2u);
  EXPECT_EQ(stats.total_bytes, 6u + 11u);
  EXPECT_EQ(stats.orphaned_objects, 0u);
  EXPECT_EQ(stats.dedup_ratio, 2.0);
}

TEST_F(HealthTest, AnOrphanCountsAsObjectAndAsOrphan) {
  options_.enable_gc = false;
  Open();
  PutValue("a", "12");
  PutOrphan("b", "345");
  const HealthStats stats = Health();
  EXPECT_EQ(stats.total_keys, 1u);
  EXPECT_EQ(stats.total_objects, 2u);
  EXPECT_EQ(stats.orphaned_objects, 1u);
  EXPECT_EQ(stats.total_bytes, 5u);
  EXPECT_EQ(stats.dedup_ratio, 0.5);
}

TEST_F(HealthTest, AgesAreWholeSecondsTruncated) {
  Open();
  PutValue("a", "value");
  clock_.AdvanceMicros(1900000);
  const HealthStats stats = Health();
  EXPECT_EQ(stats.oldest_object_age_s, 1u);
  EXPECT_EQ(stats.newest_access_age_s, 1u);
}

TEST_F(HealthTest, OldestFollowsCreationNewestFollowsLastAccess) {
  Open();
  PutValue("a", "value-a");  // created at 0 s, read at 4 s
  clock_.AdvanceSeconds(2);
  PutValue("b", "value-b");  // created at 2 s, never read
  clock_.AdvanceSeconds(2);
  ASSERT_EQ(Read("a"), "value-a");
  clock_.AdvanceMicros(6500000);  // now: 10.5 s
  const HealthStats stats = Health();
  EXPECT_EQ(stats.oldest_object_age_s, 10u);
  EXPECT_EQ(stats.newest_access_age_s, 6u);
}

// Objects created at 0 s (an orphan), 5 s and 10 s, examined at 15 s.
struct ExpiryCase {
  uint64_t ttl_seconds;
  uint64_t expired;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) {
  *os << "ttl " << c.ttl_seconds << " s";
}

class HealthExpiryTest : public MaintenanceFixture,
                         public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(HealthExpiryTest, CountsObjectsOlderThanTheTtl) {
  options_.enable_gc = false;
  options_.default_ttl_seconds = GetParam().ttl_seconds;
  Open();
  PutOrphan("a", "value-a");
  clock_.AdvanceSeconds(5);
  PutValue("b", "value-b");
  clock_.AdvanceSeconds(5);
  PutValue("c", "value-c");
  clock_.AdvanceSeconds(5);
  HealthStats stats;
  ASSERT_TRUE(store_->GetHealth(&stats).ok());
  EXPECT_EQ(stats.expired_objects, GetParam().expired);
  EXPECT_EQ(stats.orphaned_objects, 1u);
}

INSTANTIATE_TEST_SUITE_P(Health, HealthExpiryTest,
                         ::testing::Values(ExpiryCase{0, 0}, ExpiryCase{15, 0},
                                           ExpiryCase{10, 1},
                                           ExpiryCase{4, 3}),
                         [](const auto& info) {
                           return "Ttl" +
                                  std::to_string(info.param.ttl_seconds);
                         });

TEST_F(HealthTest, TimesLaterThanNowAreAgeZero) {
  options_.default_ttl_seconds = 10;
  Open();
  const std::string id = PutValue("a", "value");
  clock_.Set(MetaOf(id).created_at_us - 100 * kSecond);
  const HealthStats stats = Health();
  EXPECT_EQ(stats.expired_objects, 0u);
  EXPECT_EQ(stats.oldest_object_age_s, 0u);
  EXPECT_EQ(stats.newest_access_age_s, 0u);
  EXPECT_EQ(stats.total_objects, 1u);
}

// A malformed count is not an object; an object without metadata counts
// but adds nothing else; one with legacy metadata adds no bytes or ages.
TEST_F(HealthTest, DamagedAndLegacyRecords) {
  options_.default_ttl_seconds = 1;
  Open();
  PutValue("a", "12345");
  const std::string malformed = PutValue("b", "value-b");
  const std::string no_meta = PutValue("c", "value-c");
  const std::string legacy = PutValue("d", "value-d");
  ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kRefcount, malformed,
                                   "123456789")
                  .ok());
  ASSERT_TRUE(
      StoreTestAccess::Delete(*store_, Family::kObjectMeta, no_meta).ok());
  // Legacy metadata carries no times: were they read, the oldest age would
  // be the legacy object's 1.7 billion seconds since the epoch.
  MakeLegacy(legacy);
  clock_.AdvanceMicros(2500000);

  const HealthStats stats = Health();
  EXPECT_EQ(stats.total_keys, 4u);
  EXPECT_EQ(stats.total_objects, 3u);
  EXPECT_EQ(stats.orphaned_objects, 0u);
  EXPECT_EQ(stats.total_bytes, 5u);
  EXPECT_EQ(stats.expired_objects, 1u);
  EXPECT_EQ(stats.oldest_object_age_s, 2u);
  EXPECT_EQ(stats.newest_access_age_s, 2u);
  EXPECT_EQ(stats.dedup_ratio, 4.0 / 3.0);
}

// Counts and metadata are paired by object id: objects missing one or the
// other, scattered through the id order, leave every other object's bytes
// counted once. Each value's length is distinct, so the byte total names
// exactly the objects that were paired.
TEST_F(HealthTest, ObjectsMissingTheirCountOrMetadataLeaveTheOthersPaired) {
  Open();
  uint64_t expected_objects = 0;
  uint64_t expected_bytes = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string value(static_cast<size_t>(1) << (i % 20), 'a' + i % 26);
    const std::string id =
        PutValue("key" + std::to_string(i), value + std::to_string(i));
    const uint64_t size = value.size() + std::to_string(i).size();
    if (i % 3 == 0) {
      ASSERT_TRUE(
          StoreTestAccess::Delete(*store_, Family::kRefcount, id).ok());
      continue;
    }
    ++expected_objects;
    if (i % 5 == 0) {
      ASSERT_TRUE(
          StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());
      continue;
    }
    expected_bytes += size;
  }
  const HealthStats stats = Health();
  EXPECT_EQ(stats.total_keys, 60u);
  EXPECT_EQ(stats.total_objects, expected_objects);
  EXPECT_EQ(stats.total_bytes, expected_bytes);
}

// Every maintenance call checks first that the store is open, then its
// output pointer; a failed check writes nothing and reports nothing.
struct ArgumentCase {
  const char* name;
  // Runs the call with a null output, or with one holding a marker value;
  // *untouched tells whether the marker survived.
  std::function<rocksdb::Status(Store&, bool null_output, bool* untouched)>
      call;
  const char* null_message;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

rocksdb::Status WithCount(
    bool null_output, bool* untouched,
    const std::function<rocksdb::Status(uint64_t*)>& call) {
  uint64_t out = 42;
  rocksdb::Status s = call(null_output ? nullptr : &out);
  *untouched = out == 42;
  return s;
}

const ArgumentCase kArgumentCases[] = {
    {"Sweep",
     [](Store& s, bool null_output, bool* untouched) {
       return WithCount(null_output, untouched,
                        [&](uint64_t* out) { return s.Sweep(out); });
     },
     "deleted_count is null"},
    {"Prune",
     [](Store& s, bool null_output, bool* untouched) {
       return WithCount(null_output, untouched,
                        [&](uint64_t* out) { return s.Prune(1, 1, out); });
     },
     "deleted_count is null"},
    {"EvictLRU",
     [](Store& s, bool null_output, bool* untouched) {
       return WithCount(null_output, untouched,
                        [&](uint64_t* out) { return s.EvictLRU(0, out); });
     },
     "evicted_count is null"},
    {"RecountTotalBytes",
     [](Store& s, bool null_output, bool* untouched) {
       return WithCount(null_output, untouched, [&](uint64_t* out) {
         return s.RecountTotalBytes(out);
       });
     },
     "total_bytes is null"},
    {"GetHealth",
     [](Store& s, bool null_output, bool* untouched) {
       HealthStats stats;
       stats.total_keys = 42;
       rocksdb::Status status = s.GetHealth(null_output ? nullptr : &stats);
       *untouched = stats.total_keys == 42;
       return status;
     },
     "stats is null"},
};

class HealthAndMaintenanceArgumentsTest
    : public MaintenanceFixture,
      public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(HealthAndMaintenanceArgumentsTest, OpenCheckedFirstThenThePointer) {
  const ArgumentCase& c = GetParam();
  Open();
  PutValue("k", "value");
  sink_->Clear();
  bool untouched = false;

  rocksdb::Status s = c.call(*store_, /*null_output=*/true, &untouched);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(std::string(s.getState()), c.null_message);

  store_->Close();
  sink_->Clear();
  s = c.call(*store_, /*null_output=*/true, &untouched);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(std::string(s.getState()), "db is closed");
  s = c.call(*store_, /*null_output=*/false, &untouched);
  EXPECT_EQ(std::string(s.getState()), "db is closed");
  EXPECT_TRUE(untouched);
  EXPECT_TRUE(sink_->emissions().empty());
}

INSTANTIATE_TEST_SUITE_P(Health, HealthAndMaintenanceArgumentsTest,
                         ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane::test
