// Copyright (c) corvane developers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

// Shared setup for the tests that exhaust retries. A lock wait ends after 1 ms, and the backoff
// starts at 10 us and doubles up to 40 us before jitter, so running out of retries stays quick.
// Tests adjust the remaining options before they call Open().
class RetryTest : public StoreFixture {
 protected:
  RetryTest() {
    options_.lock_timeout_ms = 1;
    options_.retry_base_delay_us = 10;
    options_.retry_max_delay_us = 40;
  }
  // Holds an exclusive lock on `key` of `family` until released.
  void Lock(Family family, const std::string& key) {
    // The lock belongs to a separate transaction, so the store's own calls contend with it.
    // Assigning here destroys any transaction held before; holder_.reset() ends the current one.
    holder_ = StoreTestAccess::HoldLock(*store_, family, key);
  }
  // As a member of the derived class it is destroyed before the fixture's store_, so the
  // transaction never outlives its store, even when a test stops early.
  std::unique_ptr<internal::StoreTransaction> holder_;
};

struct LockedCase {
  const char* name;
  bool is_put;
  const char* key;    // the key the operation is given
  const char* value;  // put only
  Family family;      // the family whose record is held locked
  const char* event;
  int max_retries;
};

class RetryLockedTest : public RetryTest,
                        public ::testing::WithParamInterface<LockedCase> {};

TEST_P(RetryLockedTest, GivesUpAfterMaxRetries) {
  const LockedCase& c = GetParam();
  options_.max_retries = c.max_retries;
  Open();
  // Seeding must come before Lock(), or this Put would itself run into the held lock. It also
  // leaves exactly one content-hash entry, so the loop below needs no filter.
  ASSERT_TRUE(store_->Put("k", "v").ok());
  std::string content_hash;
  for (auto& [hash, id] : StoreTestAccess::Scan(*store_, Family::kContentHashIndex)) {
    content_hash = hash;
  }
  // Records of the content-hash index are keyed by hash, those of the user family by the user's
  // key.
  Lock(c.family, c.family == Family::kContentHashIndex ? content_hash : "k");
  // Drops what the seeding Put recorded, so the counts below belong to the locked call alone.
  sink_->Clear();
  rocksdb::Status s = c.is_put ? store_->Put(c.key, c.value) : store_->Delete(c.key);
  const std::string op = c.is_put ? "put" : "delete";
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_EQ(s.ToString(), std::string("Operation timed out: ") +
                              (c.is_put ? "Put" : "Delete") + " exceeded max_retries");
  EXPECT_EQ(sink_->CounterSum("corvane." + op + ".retry_total"), c.max_retries);
  EXPECT_EQ(sink_->Samples("corvane.txn.backoff_us").size(),
            static_cast<size_t>(c.max_retries));
  EXPECT_EQ(sink_->Samples("corvane." + op + ".attempts").back(), c.max_retries);
  // The wait is recorded once per call, not once per retry: the count stays 1 even in the case
  // with three retries.
  EXPECT_EQ(sink_->Count("corvane.txn.wait_us"), 1u);
  auto span = tracer_->last();
  EXPECT_EQ(span->EventCount(c.event), static_cast<size_t>(c.max_retries));
  EXPECT_EQ(span->AttributeCount("backoff_us"), static_cast<size_t>(c.max_retries));
  EXPECT_EQ(span->TextAttribute("status"), "timed_out");
  // The lock has to go before the checks. Reading "v" then shows that the timed-out Put of "w" or
  // Delete left nothing behind.
  holder_.reset();
  EXPECT_EQ(Read("k"), "v");
  EXPECT_CONSISTENT(*store_);
}

// Each case has a different retry limit (1, 2 and 3), so a fixed retry count could not satisfy
// them all.
INSTANTIATE_TEST_SUITE_P(
    RetryPoints, RetryLockedTest,
    ::testing::Values(
        LockedCase{"put_key", true, "k", "w", Family::kUserKv, "retry.user_key_lock", 1},
        // The same content under another key meets the content-hash lock.
        LockedCase{"put_content", true, "k2", "v", Family::kContentHashIndex, "retry.dedup_lock", 2},
        LockedCase{"delete_key", false, "k", "", Family::kUserKv, "retry.user_key_lock", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock timeout at any other step of an attempt (the counts, and the
// content-hash entry, metadata and count of the object a key releases) is
// retried like those at the three retry points, under an event of its own.
struct InnerLockCase {
  const char* name;
  bool is_put;
  const char* key;    // the operation's key; "k" maps to "v" beforehand
  const char* value;  // put only
  Family family;      // the family whose record of v's object is held
  const char* event;
};

class RetryInnerLockTest : public RetryTest,
                           public ::testing::WithParamInterface<InnerLockCase> {};

TEST_P(RetryInnerLockTest, IsRetriedUpToMaxRetries) {
  const InnerLockCase& c = GetParam();
  options_.max_retries = 4;
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  std::string content_hash;
  for (auto& [hash, object] : StoreTestAccess::Scan(*store_, Family::kContentHashIndex)) {
    // The index maps a hash to an object id, so the entry is found by the id that "k" resolves to.
    if (object == id) content_hash = hash;
  }
  // The count and metadata records are keyed by object id; only the content-hash index needs the
  // hash.
  Lock(c.family, c.family == Family::kContentHashIndex ? content_hash : id);
  sink_->Clear();
  rocksdb::Status s = c.is_put ? store_->Put(c.key, c.value) : store_->Delete(c.key);
  const std::string op = c.is_put ? "put" : "delete";
  EXPECT_EQ(s.ToString(), std::string("Operation timed out: ") +
                              (c.is_put ? "Put" : "Delete") + " exceeded max_retries");
  EXPECT_EQ(sink_->CounterSum("corvane." + op + ".retry_total"), 4);
  EXPECT_EQ(sink_->Samples("corvane." + op + ".attempts").back(), 4);
  // The event name ties all four retries to the expected step; the counters alone would not tell
  // which lock timed out.
  EXPECT_EQ(tracer_->last()->EventCount(c.event), 4u);
  holder_.reset();
  EXPECT_EQ(Read("k"), "v");
  EXPECT_CONSISTENT(*store_);

  // Once the lock is free the same call goes through at its first attempt.
  sink_->Clear();
  s = c.is_put ? store_->Put(c.key, c.value) : store_->Delete(c.key);
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(sink_->CounterSum("corvane." + op + ".retry_total"), 0);
  EXPECT_CONSISTENT(*store_);
}

// "k" is the only key of v's object, so deleting or overwriting it takes the count from 1 to 0 and
// reaches the hash and metadata records too. Putting "v" under "k2" takes the count from 1 to 2
// instead.
INSTANTIATE_TEST_SUITE_P(
    InnerSteps, RetryInnerLockTest,
    ::testing::Values(
        // Another key with the same content raises the held count.
        InnerLockCase{"put_shared_count", true, "k2", "v", Family::kRefcount,
                      "retry.refcount_lock"},
        // New content for "k" releases v's object, removing it.
        InnerLockCase{"put_released_count", true, "k", "w", Family::kRefcount,
                      "retry.release_lock"},
        InnerLockCase{"put_released_hash", true, "k", "w", Family::kContentHashIndex,
                      "retry.release_lock"},
        InnerLockCase{"put_released_meta", true, "k", "w", Family::kObjectMeta,
                      "retry.release_lock"},
        InnerLockCase{"delete_count", false, "k", "", Family::kRefcount,
                      "retry.release_lock"},
        InnerLockCase{"delete_hash", false, "k", "", Family::kContentHashIndex,
                      "retry.release_lock"},
        InnerLockCase{"delete_meta", false, "k", "", Family::kObjectMeta,
                      "retry.release_lock"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected band follows from delay = min(base * 2^attempt, max) and the jitter clamped to
// 0..1. The band is delay * jitter wide and centred on the delay, with its upper end excluded: 100
// us at 0.5 gives 75 to 124.
struct BackoffCase {
  const char* name;
  uint64_t base_us;
  uint64_t max_us;
  double jitter;
  unsigned attempt;
  uint64_t min_sleep_us;  // inclusive
  uint64_t max_sleep_us;  // inclusive
};

class BackoffTest : public StoreFixture,
                    public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(BackoffTest, SleepsWithinTheBand) {
  const BackoffCase& c = GetParam();
  options_.retry_base_delay_us = c.base_us;
  options_.retry_max_delay_us = c.max_us;
  options_.retry_jitter_factor = c.jitter;
  Open();
  // Jitter varies the delay, so one draw could fall inside the band by chance; twenty make a wrong
  // band likelier to show.
  for (int i = 0; i < 20; ++i) {
    StoreTestAccess::SleepWithBackoff(*store_, c.attempt, nullptr);
  }
  for (int64_t sleep_us : sink_->Samples("corvane.txn.backoff_us")) {
    EXPECT_GE(sleep_us, static_cast<int64_t>(c.min_sleep_us));
    EXPECT_LE(sleep_us, static_cast<int64_t>(c.max_sleep_us));
  }
  // Without this count the loop above would pass on an empty sample list.
  EXPECT_EQ(sink_->Samples("corvane.txn.backoff_us").size(), 20u);
}

// Worked rows: "doubling" is 10 * 2^3 = 80; "capped" is 10 * 2^5 = 320, cut to 100; 3 * 2^70 does
// not fit in 64 bits and must still end at the cap of 50 instead of wrapping. A jitter of 5.0 acts
// as 1.0, giving 50 to 149, and -2.0 acts as 0, giving exactly 100.
INSTANTIATE_TEST_SUITE_P(
    Delays, BackoffTest,
    ::testing::Values(
        BackoffCase{"first_no_jitter", 10, 1000, 0.0, 0, 10, 10},
        BackoffCase{"doubling", 10, 1000, 0.0, 3, 80, 80},
        BackoffCase{"capped", 10, 100, 0.0, 5, 100, 100},
        BackoffCase{"saturates_past_64_bits", 3, 50, 0.0, 70, 50, 50},
        BackoffCase{"base_above_cap", 500, 50, 0.0, 0, 50, 50},
        BackoffCase{"zero_base", 0, 100, 0.5, 4, 0, 0},
        BackoffCase{"default_band", 100, 1000, 0.5, 0, 75, 124},
        BackoffCase{"jitter_above_one_is_clamped", 100, 1000, 5.0, 0, 50, 149},
        BackoffCase{"negative_jitter_is_clamped", 100, 1000, -2.0, 0, 100, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a tracer of its own, so last() is the span passed in and not one the store started. The
// jitter keeps its configured value here, so only a lower bound is checked.
TEST_F(RetryTest, BackoffSetsTheSpanAttribute) {
  Open();
  RecordingTracer tracer;
  std::unique_ptr<Span> span = tracer.StartSpan("s");
  StoreTestAccess::SleepWithBackoff(*store_, 0, span.get());
  EXPECT_GE(tracer.last()->IntAttribute("backoff_us"), 0);
}

}  // namespace
}  // namespace corvane::test
