// Copyright (c) corvane developers.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "format/records.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

// Checks the read path, Get and GetObjectId, for expiry, access tracking, argument checks and keys
// whose object is gone. A test sets its options before Open(), writes through the store, moves the
// fake clock and reads back. It then judges the outcome by the returned status, the captured
// metrics and spans, and the stored records. The helpers read those records through
// StoreTestAccess instead of Get, so looking at an access time does not count as another access.
class GetTest : public StoreFixture {
 protected:
  // A failed lookup gives a default-constructed ObjectMeta, so a caller cannot tell a missing
  // record from default fields by the result alone.
  internal::ObjectMeta MetaOf(const std::string& id) {
    std::string raw;
    internal::ObjectMeta meta;
    if (StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &raw).ok()) {
      internal::ObjectMeta::Deserialize(raw, &meta);
    }
    return meta;
  }
  size_t LruEntries() {
    return StoreTestAccess::Scan(*store_, Family::kLruIndex).size();
  }
};

TEST_F(GetTest, MissingKey) {
  Open();
  std::string value = "untouched";
  EXPECT_TRUE(store_->Get("nope", &value).IsNotFound());
  EXPECT_EQ(sink_->CounterSum("corvane.get.not_found_total"), 1);
  // The lookup ends at the user key: with no object id found, the object lookup is never timed.
  EXPECT_EQ(sink_->Count("corvane.get.user_lookup_us"), 1u);
  EXPECT_EQ(sink_->Count("corvane.get.object_lookup_us"), 0u);
  EXPECT_EQ(tracer_->last()->TextAttribute("status"), "not_found");
}

TEST_F(GetTest, ArgumentChecksComeFirstAndReportNothing) {
  Open();
  EXPECT_EQ(store_->Get("k", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  store_->Close();
  // Drops what was emitted so far, so the emptiness check below covers just the two rejected
  // calls.
  sink_->Clear();
  std::string value;
  EXPECT_EQ(store_->Get("k", &value).ToString(), "Invalid argument: db is closed");
  // Both arguments are bad here; the message shows that the closed store is reported ahead of the
  // null pointer.
  EXPECT_EQ(store_->Get("k", nullptr).ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->emissions().empty());
  EXPECT_TRUE(tracer_->spans().empty());
}

struct ExpiryCase {
  const char* name;
  uint64_t ttl_seconds;
  int64_t age_us;   // clock moves by this much after the put (may be < 0)
  bool expired;
};

class GetExpiryTest : public GetTest,
                      public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(GetExpiryTest, AppliesTheTimeToLive) {
  const ExpiryCase& c = GetParam();
  options_.default_ttl_seconds = c.ttl_seconds;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // Set takes an absolute time, which lets a negative age put the clock before the object's
  // creation.
  clock_.Set(clock_.NowMicros() + c.age_us);
  EXPECT_EQ(Read("k"), c.expired ? "<NotFound: Object expired>" : "v");
  EXPECT_EQ(sink_->CounterSum("corvane.get.expired_total"), c.expired ? 1 : 0);
  // An expired read counts under both expired_total and not_found_total, and must not refresh the
  // access time.
  if (c.expired) {
    EXPECT_EQ(sink_->CounterSum("corvane.get.not_found_total"), 1);
    EXPECT_EQ(sink_->Count("corvane.lru.update_total"), 0u);
  }
}

// An age equal to the TTL is still live: 10 s is 10,000,000 us, and one more expires it. The last
// TTL is 18,446,744,073,710 s; in microseconds it passes 2^64 by 448,384, so a wrapped product
// would be under half a second and wrongly expire the object.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, GetExpiryTest,
    ::testing::Values(
        ExpiryCase{"exactly_ttl", 10, 10'000'000, false},
        ExpiryCase{"one_micro_past", 10, 10'000'001, true},
        ExpiryCase{"no_ttl", 0, 1'000'000'000'000, false},
        ExpiryCase{"clock_set_back", 10, -100'000'000, false},
        ExpiryCase{"ttl_beyond_64_bit_micros",
                   std::numeric_limits<uint64_t>::max() / 1000000 + 1,
                   1'000'000'000'000'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetTest, LegacyMetadataNeverExpiresNorTracksAccess) {
  // With ordinary metadata, these two settings would make the read 100 s later both expire and
  // update the access time.
  options_.default_ttl_seconds = 1;
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  const internal::ObjectMeta meta = MetaOf(id);
  // Replaces the metadata with the bare content hash, the legacy form, which holds no times.
  ASSERT_TRUE(StoreTestAccess::Put(*store_, Family::kObjectMeta, id,
                                   meta.content_hash).ok());
  clock_.AdvanceSeconds(100);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->Count("corvane.lru.update_total"), 0u);
  EXPECT_EQ(MetaOf(id).last_access_us, 0u);
}

TEST_F(GetTest, AccessTimeIsRewrittenOncePerInterval) {
  options_.lru_update_interval_seconds = 60;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  EXPECT_EQ(Read("k"), "v");  // just created: too recent
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 1);
  clock_.AdvanceSeconds(60);
  const uint64_t now = clock_.NowMicros();
  // Exactly 60 s have passed, which is enough for an update. The second read, at the same instant,
  // is skipped and brings skip_total to 2.
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterSum("corvane.lru.update_total"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 2);
  EXPECT_EQ(MetaOf(id).last_access_us, now);
  auto lru = StoreTestAccess::Scan(*store_, Family::kLruIndex);
  // One entry means the update removed the index key for the old time when it added the new one.
  ASSERT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru[0].first, internal::MakeLRUKey(now, id));
  EXPECT_CONSISTENT(*store_);
}

TEST_F(GetTest, ZeroIntervalRewritesOnEveryRead) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  for (int i = 0; i < 3; ++i) {
    // Gives each read its own timestamp, hence a different index key; leftovers would show as more
    // than one entry.
    clock_.AdvanceMicros(1);
    EXPECT_EQ(Read("k"), "v");
  }
  EXPECT_EQ(sink_->CounterSum("corvane.lru.update_total"), 3);
  EXPECT_EQ(LruEntries(), 1u);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(GetTest, AccessTrackingOffWritesNothing) {
  options_.track_access_time = false;
  // Were tracking on, an interval of 0 would rewrite the time on each read.
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const uint64_t created = clock_.NowMicros();
  clock_.AdvanceSeconds(5);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(MetaOf(ObjectIdOf("k")).last_access_us, created);
  EXPECT_EQ(sink_->Count("corvane.lru.update_total") +
                sink_->Count("corvane.lru.skip_total"),
            0u);
}

TEST_F(GetTest, StoredAccessTimeInTheFutureIsNotRewrittenByWrapAround) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const uint64_t created = clock_.NowMicros();
  // Now is 1 s before the stored access time. Unsigned subtraction would wrap to 2^64 - 1,000,000
  // us and look like a long-elapsed interval.
  clock_.Set(created - 1'000'000);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 1);
  EXPECT_EQ(MetaOf(ObjectIdOf("k")).last_access_us, created);
}

TEST_F(GetTest, AccessUpdateNeverRecreatesARemovedObject) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  // The object goes between Get's plain reads and its access update.
  ASSERT_TRUE(store_->Delete("k").ok());
  clock_.AdvanceSeconds(1);
  // Calling the update step directly reproduces the race without threads.
  StoreTestAccess::RecordAccess(*store_, id);
  EXPECT_FALSE(ObjectExists(id));
  EXPECT_EQ(LruEntries(), 0u);
  EXPECT_EQ(sink_->Count("corvane.lru.update_total"), 0u);
}

TEST_F(GetTest, AccessUpdateIsSkippedWhileTheObjectIsLocked) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  const uint64_t created = clock_.NowMicros();
  auto holder = StoreTestAccess::HoldLock(*store_, Family::kObjectMeta, id);
  clock_.AdvanceSeconds(1);
  // The read still returns its value while the metadata lock is held; just the access update is
  // given up.
  EXPECT_EQ(Read("k"), "v");
  holder.reset();
  EXPECT_EQ(MetaOf(id).last_access_us, created);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(GetTest, ObjectIdLookup) {
  options_.default_ttl_seconds = 1;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  clock_.AdvanceSeconds(5);
  std::string id;
  ASSERT_TRUE(store_->GetObjectId("k", &id).ok()) << "expiry does not apply";
  EXPECT_EQ(id.size(), 16u);
  // The marker shows that a failed lookup leaves the output alone.
  std::string untouched = "keep";
  EXPECT_TRUE(store_->GetObjectId("missing", &untouched).IsNotFound());
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(store_->GetObjectId("k", nullptr).ToString(),
            "Invalid argument: object_id_out is null");
  EXPECT_EQ(sink_->Count("corvane.get.calls"), 0u);
}

TEST_F(GetTest, KeyWhoseObjectWasRemovedReadsAsNotFound) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // Removes just the stored object, so the key still maps to an id with nothing behind it.
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectStore,
                                      ObjectIdOf("k")).ok());
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // throughout the call.
  EXPECT_TRUE(store_->Get("k", &*std::make_unique<std::string>()).IsNotFound());
}

}  // namespace
}  // namespace corvane::test
