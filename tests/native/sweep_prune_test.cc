// Copyright (c) corvane developers.
//
// Sweep and Prune: which objects each removes, the time boundaries, the
// objects neither may remove, the counts and the counters they report,
// and that keys of removed objects stay behind.

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "observability/names.h"
#include "support/maintenance_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

using internal::metric::kPruneDeletedTotal;
using internal::metric::kSweepDeletedTotal;

// Checks what Sweep and Prune remove and what they leave, by count, age and idle time. A typical
// test sets options_, calls Open, stores values, moves clock_, runs one of the two, and compares
// the returned number with the remaining records and the emitted counters. Options have to be set
// before Open, which hands them to the store. Time moves only through the test clock, so limits
// can be tested to the microsecond. Where a removal leaves keys without their object, the
// consistency check takes AfterRemoval(), since its default options report such keys.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The largest number of seconds whose microseconds fit in 64 bits.
constexpr uint64_t kLargestFitting = kMax / kSecond;

class SweepTest : public MaintenanceFixture {};

TEST_F(SweepTest, WithoutTtlRemovesExactlyTheOrphans) {
  // Each test here that calls PutOrphan turns this off before Open. Sweep needs to find the object
  // still stored with a count of zero.
  options_.enable_gc = false;
  Open();
  const std::string orphan_a = PutOrphan("a", "value-a");
  const std::string shared = PutValue("b", "shared");
  PutValue("c", "shared");
  const std::string orphan_d = PutOrphan("d", "value-d");
  // A long wait shows that age alone removes nothing without a time to live: the shared object is
  // as old as the orphans and stays.
  clock_.AdvanceSeconds(1000000);

  EXPECT_EQ(Sweep(), 2u);
  EXPECT_FALSE(ObjectExists(orphan_a));
  EXPECT_FALSE(ObjectExists(orphan_d));
  EXPECT_EQ(RefcountOf(shared), 2);
  EXPECT_EQ(Read("b"), "shared");
  // "shared" has 6 bytes and is stored once, although two keys use it.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 6u);
  // Count is the number of reports and CounterSum adds up their values: one run that removed two
  // objects makes one report of 2.
  EXPECT_EQ(sink_->Count(kSweepDeletedTotal), 1u);
  EXPECT_EQ(sink_->CounterSum(kSweepDeletedTotal), 2);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(SweepTest, NothingToRemoveStillReportsZero) {
  Open();
  PutValue("a", "value");
  EXPECT_EQ(Sweep(), 0u);
  // A run that removes nothing still emits the counter once, with the value 0.
  EXPECT_EQ(sink_->Count(kSweepDeletedTotal), 1u);
  EXPECT_EQ(sink_->CounterSum(kSweepDeletedTotal), 0);
  EXPECT_CONSISTENT(*store_);
}

// One object, created at the start, examined after `age_us` with a time to
// live of 10 seconds. A negative age puts the clock before the creation.
struct TtlCase {
  const char* name;
  bool orphan;
  int64_t age_us;
  bool removed;
};

void PrintTo(const TtlCase& c, std::ostream* os) { *os << c.name; }

class SweepTtlTest : public MaintenanceFixture,
                     public ::testing::WithParamInterface<TtlCase> {};

TEST_P(SweepTtlTest, RemovesOrphansAndObjectsPastTheTtl) {
  const TtlCase& c = GetParam();
  options_.enable_gc = false;
  options_.default_ttl_seconds = 10;
  Open();
  const std::string id =
      c.orphan ? PutOrphan("k", "value") : PutValue("k", "value");
  // The clock is set from the stored creation time, so the age is exact. The sum is done in signed
  // numbers because age_us may be negative, as in the cases that put the clock 1000 seconds before
  // the creation.
  clock_.Set(static_cast<uint64_t>(
      static_cast<int64_t>(MetaOf(id).created_at_us) + c.age_us));

  EXPECT_EQ(Sweep(), c.removed ? 1u : 0u);
  EXPECT_EQ(ObjectExists(id), !c.removed);
  if (!c.orphan) {
    // The key stays whether or not its object went.
    std::vector<std::string> keys;
    ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
    EXPECT_EQ(keys, std::vector<std::string>{"k"});
  }
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

// The limit is exclusive: at 10,000,000 microseconds the object stays, and at 10,000,001 it goes.
// Orphans go at either side of it, even when their creation time lies in the future.
INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepTtlTest,
    ::testing::Values(
        TtlCase{"ExactlyTtlOldStays", false, 10 * kSecond, false},
        TtlCase{"OneMicrosecondPastTtlGoes", false, 10 * kSecond + 1, true},
        TtlCase{"OrphanYoungerThanTtlGoes", true, 1, true},
        TtlCase{"CreatedLaterThanNowStays", false,
                -static_cast<int64_t>(1000 * kSecond), false},
        TtlCase{"OrphanCreatedLaterThanNowGoes", true,
                -static_cast<int64_t>(1000 * kSecond), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweepTest, ExpiredObjectGoesButItsKeysStay) {
  options_.default_ttl_seconds = 10;
  Open();
  const std::string id = PutValue("k1", "value");
  PutValue("k2", "value");
  clock_.AdvanceSeconds(11);

  // Two keys share one object, so the result is 1: Sweep counts objects, not keys.
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_FALSE(ObjectExists(id));
  uint64_t keys = 0;
  ASSERT_TRUE(store_->CountKeys(&keys).ok());
  EXPECT_EQ(keys, 2u);
  std::string value;
  // The key is still listed, but a read through it finds no object and gives NotFound.
  EXPECT_TRUE(store_->Get("k1", &value).IsNotFound());
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_CONSISTENT(*store_, AfterRemoval());

  // The content can be stored again, and the old keys still delete.
  const std::string again = PutValue("k3", "value");
  // Storing the same content again must make a new object. Reusing the old id would tie k3 to an
  // object that is gone.
  EXPECT_NE(again, id);
  EXPECT_EQ(Read("k3"), "value");
  // Deleting k1 has to succeed although its object is already missing. k2 still points to the
  // removed object, so the check below must allow dangling keys.
  EXPECT_TRUE(store_->Delete("k1").ok());
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

TEST_F(SweepTest, OrphanWithoutMetadataIsNeitherRemovedNorCounted) {
  options_.enable_gc = false;
  Open();
  const std::string id = PutOrphan("k", "value");
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());

  EXPECT_EQ(Sweep(), 0u);
  std::string raw;
  // Reads the body itself, because ObjectExists would be satisfied by the count record alone.
  EXPECT_TRUE(
      StoreTestAccess::Get(*store_, Family::kObjectStore, id, &raw).ok());
  EXPECT_EQ(RefcountOf(id), 0);
  EXPECT_EQ(sink_->CounterSum(kSweepDeletedTotal), 0);
  // The 5 bytes of "value" stay in the running total, since the object was not removed.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
}

// Sweep's time to live and Prune's age read each object's metadata beside
// their walk of the counts: objects without metadata, scattered through the
// id order, stay, and every other object past the limit goes.
struct ScatteredCase {
  const char* name;
  uint64_t ttl_seconds;
  bool prune;  // Prune by an age of 10 s; otherwise Sweep
};

void PrintTo(const ScatteredCase& c, std::ostream* os) { *os << c.name; }

class ScatteredMetadataTest
    : public MaintenanceFixture,
      public ::testing::WithParamInterface<ScatteredCase> {};

TEST_P(ScatteredMetadataTest, ObjectsWithoutMetadataStayTheRestGo) {
  options_.default_ttl_seconds = GetParam().ttl_seconds;
  Open();
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  for (int i = 0; i < 40; ++i) {
    const std::string id =
        PutValue("key" + std::to_string(i), "value" + std::to_string(i));
    // Indexes 0, 3, up to 39 lose their metadata, which makes 14 objects kept and 26 to be
    // removed. The values differ, so each key has an object of its own.
    if (i % 3 == 0) {
      ASSERT_TRUE(
          StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());
      kept.push_back(id);
    } else {
      removed.push_back(id);
    }
  }
  // One second past the 10-second limit used by both cases.
  clock_.AdvanceSeconds(11);

  EXPECT_EQ(GetParam().prune ? Prune(10, 0) : Sweep(), removed.size());
  // ObjectExists still works for these objects, as it accepts the body or the count when the
  // metadata is gone.
  for (const std::string& id : kept) EXPECT_TRUE(ObjectExists(id));
  for (const std::string& id : removed) EXPECT_FALSE(ObjectExists(id));
}

INSTANTIATE_TEST_SUITE_P(
    Maintenance, ScatteredMetadataTest,
    ::testing::Values(ScatteredCase{"SweepByTtl", 10, false},
                      ScatteredCase{"PruneByAge", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweepTest, SkipsMalformedCounts) {
  options_.default_ttl_seconds = 10;
  Open();
  const std::string id = PutValue("k", "value");
  // The object will be 100 seconds old against a limit of 10, so only its unreadable count keeps
  // Sweep from removing it. Prune does remove such an object, as PruneCountTest shows.
  ASSERT_TRUE(
      StoreTestAccess::Put(*store_, Family::kRefcount, id, "1234567").ok());
  clock_.AdvanceSeconds(100);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_TRUE(ObjectExists(id));
}

// Time limits too large for 64-bit microseconds are no limit at all. A
// limit that wrapped around would be tiny and remove the object, which is
// 100 seconds old.
struct HugeLimitCase {
  const char* name;
  uint64_t seconds;
};

void PrintTo(const HugeLimitCase& c, std::ostream* os) { *os << c.name; }

class SweepHugeLimitTest
    : public MaintenanceFixture,
      public ::testing::WithParamInterface<HugeLimitCase> {};

TEST_P(SweepHugeLimitTest, RemovesNothingByTime) {
  options_.default_ttl_seconds = GetParam().seconds;
  Open();
  const std::string id = PutValue("k", "value");
  clock_.AdvanceSeconds(100);
  // The same limit is tried as Sweep's time to live, then as Prune's age, as its idle time, and as
  // both together.
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(Prune(GetParam().seconds, 0), 0u);
  EXPECT_EQ(Prune(0, GetParam().seconds), 0u);
  EXPECT_EQ(Prune(GetParam().seconds, GetParam().seconds), 0u);
  EXPECT_TRUE(ObjectExists(id));
  HealthStats stats;
  ASSERT_TRUE(store_->GetHealth(&stats).ok());
  // The health statistics must treat the huge limit the same way and count nothing as expired.
  EXPECT_EQ(stats.expired_objects, 0u);
  EXPECT_EQ(Read("k"), "value");
  EXPECT_CONSISTENT(*store_);
}

// One second above the largest fitting value, the product passes 2^64 by 448,384 microseconds. A
// wrapped limit of that size would remove an object 100 seconds old.
INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepHugeLimitTest,
    ::testing::Values(HugeLimitCase{"LargestThatFits", kLargestFitting},
                      // Multiplied blindly, this wraps to 0.45 seconds.
                      HugeLimitCase{"OneSecondTooLarge", kLargestFitting + 1},
                      HugeLimitCase{"Max", kMax}),
    [](const auto& info) { return std::string(info.param.name); });

// Objects whose metadata carries no times are never removed by time.
TEST_F(SweepTest, LegacyMetadataNeverExpires) {
  options_.default_ttl_seconds = 1;
  Open();
  const std::string id = PutValue("k", "value");
  MakeLegacy(id);
  // The age is a million times the limit, so the missing times are the only thing that keeps the
  // object.
  clock_.AdvanceSeconds(1000000);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(Prune(1, 0), 0u);
  EXPECT_EQ(Prune(0, 1), 0u);
  EXPECT_TRUE(ObjectExists(id));
  EXPECT_EQ(sink_->CounterSum(kPruneDeletedTotal), 0);
  // Each of the two Prune calls had a limit set, so each reported, with a value of 0.
  EXPECT_EQ(sink_->Count(kPruneDeletedTotal), 2u);
}

TEST_F(SweepTest, LegacyOrphanIsStillSwept) {
  options_.enable_gc = false;
  options_.default_ttl_seconds = 1;
  Open();
  const std::string id = PutOrphan("k", "value");
  MakeLegacy(id);
  // An orphan needs no times to be swept, but it does need its metadata record: without one it
  // stays, as OrphanWithoutMetadataIsNeitherRemovedNorCounted shows.
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_FALSE(ObjectExists(id));
  EXPECT_CONSISTENT(*store_);
}

class PruneTest : public MaintenanceFixture {};

TEST_F(PruneTest, NoLimitsDoNothingAndReportNothing) {
  Open();
  const std::string id = PutValue("k", "value");
  clock_.AdvanceSeconds(1000000);
  EXPECT_EQ(Prune(0, 0), 0u);
  EXPECT_TRUE(ObjectExists(id));
  // A limit of 0 means no limit. With both at 0, Prune does not even emit its counter, unlike a
  // run with a limit that finds nothing.
  EXPECT_EQ(sink_->Count(kPruneDeletedTotal), 0u);
  EXPECT_CONSISTENT(*store_);
}

// Two objects at now = start + 100 s:
//   "old":   created at start, read at start + 80 s (age 100, idle 20);
//   "young": created at start + 60 s, never read (age 40, idle 40).
struct LimitCase {
  const char* name;
  uint64_t max_age_seconds;
  uint64_t max_idle_seconds;
  bool old_removed;
  bool young_removed;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PruneLimitTest : public MaintenanceFixture,
                       public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PruneLimitTest, AgeComparesCreationIdleComparesLastAccess) {
  const LimitCase& c = GetParam();
  Open();
  const std::string old_id = PutValue("old", "old value");
  clock_.AdvanceSeconds(60);
  const std::string young_id = PutValue("young", "young value");
  clock_.AdvanceSeconds(20);
  // This read is part of the setup: it moves the last access of "old" to 80 seconds. Without it
  // the object would be idle for 100 seconds and the IdleOnly case would remove it.
  ASSERT_EQ(Read("old"), "old value");
  clock_.AdvanceSeconds(20);

  EXPECT_EQ(Prune(c.max_age_seconds, c.max_idle_seconds),
            (c.old_removed ? 1u : 0u) + (c.young_removed ? 1u : 0u));
  EXPECT_EQ(ObjectExists(old_id), !c.old_removed);
  EXPECT_EQ(ObjectExists(young_id), !c.young_removed);
  EXPECT_EQ(sink_->Count(kPruneDeletedTotal), 1u);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

// A time must exceed its limit to count. A limit of 90 catches age 100 but not 40, a limit of 30
// catches idle 40 but not 20, and ages or idle times equal to the limit stay.
INSTANTIATE_TEST_SUITE_P(
    Prune, PruneLimitTest,
    ::testing::Values(LimitCase{"AgeOnly", 90, 0, true, false},
                      LimitCase{"IdleOnly", 0, 30, false, true},
                      LimitCase{"EitherLimitSuffices", 90, 30, true, true},
                      LimitCase{"ExactlyAtBothLimitsStays", 100, 40, false,
                                false},
                      LimitCase{"AgeCatchesBoth", 30, 0, true, true},
                      LimitCase{"IdleCatchesBoth", 0, 10, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Prune looks at times only: how many keys use an object does not matter,
// nor whether its count is readable.
enum class CountState { kReferenced, kOrphan, kMalformed };

// Also supplies the names of the parameterized tests, which GoogleTest requires to be made of
// letters, digits and underscores; "?" is reached only by a value outside the enumeration.
const char* Name(CountState state) {
  switch (state) {
    case CountState::kReferenced: return "Referenced";
    case CountState::kOrphan: return "Orphan";
    case CountState::kMalformed: return "MalformedCount";
  }
  return "?";
}

void PrintTo(CountState state, std::ostream* os) { *os << Name(state); }

class PruneCountTest : public MaintenanceFixture,
                       public ::testing::WithParamInterface<CountState> {};

TEST_P(PruneCountTest, RemovesWhateverTheCount) {
  options_.enable_gc = false;
  Open();
  std::string id;
  switch (GetParam()) {
    case CountState::kReferenced:
      id = PutValue("k1", "value");
      PutValue("k2", "value");
      break;
    case CountState::kOrphan:
      id = PutOrphan("k1", "value");
      break;
    case CountState::kMalformed:
      id = PutValue("k1", "value");
      ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kRefcount, id,
                                       "123456789")
                      .ok());
      break;
  }
  clock_.AdvanceSeconds(100);
  // The object is 100 seconds old in each of the three states, so the count is all that differs
  // and the result must be 1 each time.
  EXPECT_EQ(Prune(50, 0), 1u);
  EXPECT_FALSE(ObjectExists(id));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_EQ(sink_->CounterSum(kPruneDeletedTotal), 1);
  std::string value;
  EXPECT_TRUE(store_->Get("k1", &value).IsNotFound());
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

INSTANTIATE_TEST_SUITE_P(Prune, PruneCountTest,
                         ::testing::Values(CountState::kReferenced,
                                           CountState::kOrphan,
                                           CountState::kMalformed),
                         [](const auto& info) {
                           return std::string(Name(info.param));
                         });

TEST_F(PruneTest, StoredTimesLaterThanNowAreNotOld) {
  Open();
  const std::string id = PutValue("k", "value");
  // Now lies 1000 seconds before the creation. A plain unsigned subtraction would wrap to an
  // enormous age and idle time, far above the limits of 10 seconds.
  clock_.Set(MetaOf(id).created_at_us - 1000 * kSecond);
  EXPECT_EQ(Prune(10, 10), 0u);
  EXPECT_TRUE(ObjectExists(id));
  EXPECT_EQ(sink_->Count(kPruneDeletedTotal), 1u);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PruneTest, NothingToRemoveStillReportsZero) {
  Open();
  PutValue("k", "value");
  // The clock has not been advanced, so the object is not past the limit. Because a limit is set,
  // the counter is still emitted once.
  EXPECT_EQ(Prune(10, 0), 0u);
  EXPECT_EQ(sink_->Count(kPruneDeletedTotal), 1u);
  EXPECT_EQ(sink_->CounterSum(kPruneDeletedTotal), 0);
  EXPECT_CONSISTENT(*store_);
}

}  // namespace
}  // namespace corvane::test
