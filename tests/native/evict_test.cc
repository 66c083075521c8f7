// Copyright (c) corvane developers.
//
// EvictLRU: the order it follows (last access, ties by object id), its
// stop rule, what it never evicts, what it reports; and RecountTotalBytes,
// without which eviction can do nothing after a reopen.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "observability/names.h"
#include "support/maintenance_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

using internal::metric::kEvictCount;

// Drives eviction by size on a live store and checks it from several sides: the number evicted,
// which objects are left, the running byte total and the eviction metric. Tests put values under
// keys, keep the returned object ids, and advance the clock between puts when the order has to
// come from access time. Evict then takes a target total in bytes, and the ids show which objects
// went. Eviction compares the target with the running total, which is 0 after a reopen, so
// RecountTotalBytes has to run before eviction can remove anything there.
class EvictTest : public MaintenanceFixture {};

TEST_F(EvictTest, LeastRecentlyAccessedGoesFirst) {
  Open();
  const std::string a = PutValue("a", std::string(10, 'a'));
  clock_.AdvanceSeconds(1);
  const std::string b = PutValue("b", std::string(10, 'b'));
  clock_.AdvanceSeconds(1);
  const std::string c = PutValue("c", std::string(10, 'c'));
  clock_.AdvanceSeconds(1);
  ASSERT_EQ(Read("a"), std::string(10, 'a'));  // a moves to the recent end

  // The read leaves the order b, c, a with a total of 30. Target 25 removes b (20 left), target 15
  // removes c (10 left), and target 0 removes a.
  EXPECT_EQ(Evict(25), 1u);
  EXPECT_FALSE(ObjectExists(b));
  EXPECT_TRUE(ObjectExists(a));
  EXPECT_TRUE(ObjectExists(c));
  EXPECT_EQ(Evict(15), 1u);
  EXPECT_FALSE(ObjectExists(c));
  EXPECT_TRUE(ObjectExists(a));
  EXPECT_EQ(Evict(0), 1u);
  EXPECT_FALSE(ObjectExists(a));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  // Count is the number of reports and CounterSum adds up their values: three calls that evict one
  // object each give 3 for both.
  EXPECT_EQ(sink_->Count(kEvictCount), 3u);
  EXPECT_EQ(sink_->CounterSum(kEvictCount), 3);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

TEST_F(EvictTest, EqualAccessTimesGoInObjectIdOrder) {
  Open();
  std::vector<std::string> ids;
  // The clock stands still here, so access times tie. The values differ because equal values would
  // share one object and give fewer than eight ids.
  for (char c = '0'; c <= '7'; ++c) {
    ids.push_back(PutValue(std::string("k") + c, std::string("v") + c));
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& expected : ids) {
    // A target one byte below the total makes each call remove exactly one object: with 16 bytes
    // stored the target is 15, and dropping a 2-byte value leaves 14.
    EXPECT_EQ(Evict(store_->GetTotalStoreBytes() - 1), 1u);
    EXPECT_FALSE(ObjectExists(expected));
  }
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

// Objects from least to most recently used: x (10 bytes), y (1000 bytes),
// z (10 bytes); total 1020. Eviction stops at the first object whose
// removal brings the total to or below the target.
struct StopCase {
  uint64_t target;
  const char* remaining;  // names of the objects left
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StopCase. Without it a failing case is printed as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << "target " << c.target << ", leaving \"" << c.remaining << '"';
}

class EvictStopTest : public MaintenanceFixture,
                      public ::testing::WithParamInterface<StopCase> {};

TEST_P(EvictStopTest, StopsOnceTheTotalIsAtOrBelowTheTarget) {
  const StopCase& c = GetParam();
  Open();
  const std::string x = PutValue("x", std::string(10, 'x'));
  clock_.AdvanceSeconds(1);
  const std::string y = PutValue("y", std::string(1000, 'y'));
  clock_.AdvanceSeconds(1);
  const std::string z = PutValue("z", std::string(10, 'z'));

  const std::string remaining = c.remaining;
  const uint64_t evicted = Evict(c.target);
  // Names are one character long, so the string's length is the number of objects left: "z" means
  // 3 - 1 = 2 evicted.
  EXPECT_EQ(evicted, 3 - remaining.size());
  EXPECT_EQ(ObjectExists(x), remaining.find('x') != std::string::npos);
  EXPECT_EQ(ObjectExists(y), remaining.find('y') != std::string::npos);
  EXPECT_EQ(ObjectExists(z), remaining.find('z') != std::string::npos);
  EXPECT_EQ(sink_->CounterSum(kEvictCount), static_cast<int64_t>(evicted));
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

// The targets sit on both sides of each stop. Removing x leaves 1010, which satisfies 1010 but not
// 1009; removing y as well leaves 10, which satisfies 10 but not 9.
INSTANTIATE_TEST_SUITE_P(
    Evict, EvictStopTest,
    ::testing::Values(StopCase{1019, "yz"}, StopCase{1010, "yz"},
                      StopCase{1009, "z"}, StopCase{10, "z"},
                      StopCase{9, ""}, StopCase{0, ""}),
    [](const auto& info) {
      return "Target" + std::to_string(info.param.target);
    });

TEST_F(EvictTest, TargetAtOrAboveTheTotalDoesNothing) {
  Open();
  const std::string id = PutValue("k", "value");
  // The total is 5 bytes, so these targets are the equal case and the one just above it.
  for (uint64_t target : {5, 6}) {
    EXPECT_EQ(Evict(target), 0u);
  }
  EXPECT_TRUE(ObjectExists(id));
  // No report at all, unlike a scan that finds nothing to evict, which reports 0.
  EXPECT_EQ(sink_->Count(kEvictCount), 0u);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(EvictTest, OrphansAreNeverEvicted) {
  options_.enable_gc = false;
  Open();
  const std::string orphan = PutOrphan("o", "orphan");
  clock_.AdvanceSeconds(1);
  const std::string kept = PutValue("k", "kept");

  // The orphan is the oldest object, so it would go first if orphans were eligible. Its 6 bytes
  // keep the total above the target, and eviction ends because no candidate is left.
  EXPECT_EQ(Evict(0), 1u);
  EXPECT_TRUE(ObjectExists(orphan));
  EXPECT_FALSE(ObjectExists(kept));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 6u);
  EXPECT_CONSISTENT(*store_, AfterRemoval());

  // Scanning and finding nothing to evict still reports 0.
  sink_->Clear();
  EXPECT_EQ(Evict(0), 0u);
  EXPECT_EQ(sink_->Count(kEvictCount), 1u);
  EXPECT_EQ(sink_->CounterSum(kEvictCount), 0);
}

TEST_F(EvictTest, KeysOfAnEvictedObjectStay) {
  Open();
  PutValue("k1", "value");
  PutValue("k2", "value");
  // Equal values share one object, so two keys account for a single eviction.
  EXPECT_EQ(Evict(0), 1u);
  std::vector<std::string> keys;
  ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
  std::string value;
  EXPECT_TRUE(store_->Get("k1", &value).IsNotFound());
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

TEST_F(EvictTest, SkipsObjectsWithoutAWellFormedCountAndShortKeys) {
  Open();
  const std::string malformed = PutValue("a", "value-a");
  const std::string missing = PutValue("b", "value-b");
  // A count must be exactly eight bytes; these seven do not decode.
  ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kRefcount, malformed,
                                   "1234567")
                  .ok());
  ASSERT_TRUE(
      StoreTestAccess::Delete(*store_, Family::kRefcount, missing).ok());
  // A well-formed LRU key has 24 bytes, eight of time and sixteen of id, so no object id can be
  // taken from this one.
  ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kLruIndex, "short", "")
                  .ok());

  EXPECT_EQ(Evict(0), 0u);
  EXPECT_TRUE(ObjectExists(malformed));
  EXPECT_TRUE(ObjectExists(missing));
  EXPECT_EQ(sink_->CounterSum(kEvictCount), 0);
}

class RecountTotalBytesTest : public MaintenanceFixture {};

TEST_F(RecountTotalBytesTest, RestoresTheTotalSoThatEvictionWorksAfterReopen) {
  options_.enable_gc = false;
  Open();
  const std::string a = PutValue("a", std::string(10, 'a'));
  clock_.AdvanceSeconds(1);
  const std::string b = PutValue("b", std::string(20, 'b'));
  const std::string orphan = PutOrphan("o", std::string(5, 'o'));
  Reopen();
  ASSERT_EQ(store_->GetTotalStoreBytes(), 0u);

  // The total is 0 after the open: eviction sees nothing to do.
  EXPECT_EQ(Evict(0), 0u);
  EXPECT_EQ(sink_->Count(kEvictCount), 0u);
  EXPECT_TRUE(ObjectExists(a));

  uint64_t total = 0;
  ASSERT_TRUE(store_->RecountTotalBytes(&total).ok());
  // 10 + 20 + 5: the orphan's bytes count towards the total too.
  EXPECT_EQ(total, 35u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 35u);
  HealthStats stats;
  ASSERT_TRUE(store_->GetHealth(&stats).ok());
  EXPECT_EQ(stats.total_bytes, total);
  EXPECT_CONSISTENT(*store_);

  // Removing a takes the total from 35 to exactly 25, so b stays although the orphan still uses 5
  // of those bytes.
  EXPECT_EQ(Evict(25), 1u);
  EXPECT_FALSE(ObjectExists(a));
  EXPECT_TRUE(ObjectExists(b));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 25u);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

TEST_F(RecountTotalBytesTest, ReplacesAWrongTotal) {
  Open();
  PutValue("a", "12345");
  // The recount has to overwrite this figure, not add to it: the result is 5, not 1005.
  StoreTestAccess::SetStoredBytes(*store_, 1000);
  uint64_t total = 0;
  ASSERT_TRUE(store_->RecountTotalBytes(&total).ok());
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
  EXPECT_CONSISTENT(*store_);
}

}  // namespace
}  // namespace corvane::test
