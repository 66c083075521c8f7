// Copyright (c) corvane developers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "format/records.h"
#include "support/store_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

// Checks what Put leaves behind: the records of keys and objects, the reference counts, the
// running byte total, and the metrics and trace span it reports. Tests set `options_` before Open,
// act through `store_`, and reach under it with StoreTestAccess to read or damage single records.
// Many clear the sink between steps so that the sums cover only the put under test, and finish
// with a consistency check of the whole store. The last test pauses a put inside the metrics sink
// to run a deletion against it.
class PutTest : public StoreFixture {
 protected:
  internal::ObjectMeta MetaOf(const std::string& id) {
    std::string raw;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void. A missing record is reported and the helper still returns a meta.
    EXPECT_TRUE(StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &raw).ok());
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(raw, &meta);
    return meta;
  }
  // Removes every record of the object `key` maps to, as maintenance
  // would, leaving the key behind.
  void RemoveObjectBehindKey(const std::string& key) {
    const std::string id = ObjectIdOf(key);
    // Must be read before the deletions: the content hash and last access time in it form the keys
    // of the two index records removed last. A failing ASSERT leaves only this helper, not the
    // calling test.
    const internal::ObjectMeta meta = MetaOf(id);
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectStore, id).ok());
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kRefcount, id).ok());
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kObjectMeta, id).ok());
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kContentHashIndex,
                                        meta.content_hash).ok());
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kLruIndex,
                                        internal::MakeLRUKey(meta.last_access_us, id)).ok());
  }
};

TEST_F(PutTest, NewContentCreatesOneObjectWithAllRecords) {
  Open();
  ASSERT_TRUE(store_->Put("k", "hello").ok());
  const std::string id = ObjectIdOf("k");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(RefcountOf(id), 1);
  EXPECT_EQ(Read("k"), "hello");
  const internal::ObjectMeta meta = MetaOf(id);
  // Nothing advances `clock_` between the put and this check, so both stamps must equal its
  // present reading exactly.
  EXPECT_EQ(meta.created_at_us, clock_.NowMicros());
  EXPECT_EQ(meta.last_access_us, clock_.NowMicros());
  EXPECT_EQ(meta.size_bytes, 5u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_miss_total"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.object_created_total"), 1);
  // Creating an object takes seven writes in one batch; the next test shows two when the content
  // is already stored.
  EXPECT_EQ(sink_->Samples("corvane.put.batch_writes"), std::vector<int64_t>{7});
  // The put is the first operation after Open, so its span is at the front whatever the later
  // reads add.
  auto span = tracer_->spans().front();
  EXPECT_EQ(span->name, "corvane.Put");
  EXPECT_EQ(span->IntAttribute("dedup_hit"), 0);
  EXPECT_EQ(span->IntAttribute("had_old"), 0);
  EXPECT_EQ(span->IntAttribute("key_bytes"), 1);
  EXPECT_EQ(span->IntAttribute("value_bytes"), 5);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, EqualContentUnderAnotherKeySharesTheObject) {
  Open();
  ASSERT_TRUE(store_->Put("a", "same").ok());
  // Drops the first put's metrics; otherwise its object creation would show up in the sums below.
  sink_->Clear();
  ASSERT_TRUE(store_->Put("b", "same").ok());
  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("b"));
  EXPECT_EQ(RefcountOf(ObjectIdOf("a")), 2);
  // The four bytes of "same" count once, not 8 for the two keys.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 4u);
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_hit_total"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.object_created_total"), 0);
  EXPECT_EQ(sink_->Samples("corvane.put.batch_writes"), std::vector<int64_t>{2});
  EXPECT_EQ(StoreTestAccess::Scan(*store_, Family::kObjectStore).size(), 1u);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, SameContentUnderSameKeyWritesNothing) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const uint64_t created = clock_.NowMicros();
  // Moves time on so that a refreshed access stamp would differ from `created`; the check below
  // then proves that the repeated put left it alone.
  clock_.AdvanceSeconds(10);
  sink_->Clear();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  EXPECT_EQ(RefcountOf(ObjectIdOf("k")), 1);
  EXPECT_EQ(MetaOf(ObjectIdOf("k")).last_access_us, created);
  EXPECT_EQ(sink_->CounterSum("corvane.put.noop_overwrite_total"), 1);
  // No sample at all, as opposed to a sample of 0: a put that changes nothing reports no batch,
  // yet still counts as successful.
  EXPECT_EQ(sink_->Count("corvane.put.batch_writes"), 0u);
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 1);
  auto span = tracer_->last();
  EXPECT_EQ(span->IntAttribute("dedup_hit"), 1);
  EXPECT_EQ(span->IntAttribute("had_old"), 1);
  EXPECT_EQ(span->IntAttribute("noop_overwrite"), 1);
  EXPECT_CONSISTENT(*store_);
}

// Expected results of one overwrite with garbage collection on or off.
struct OverwriteCase {
  bool enable_gc;
  int64_t batch_writes;
  int64_t gc_deletions;
  int64_t old_count;  // -1: the old object is gone
  uint64_t total_bytes;
};

class PutOverwriteTest : public PutTest,
                         public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(PutOverwriteTest, ReleasesTheOldObject) {
  const OverwriteCase& c = GetParam();
  options_.enable_gc = c.enable_gc;
  Open();
  ASSERT_TRUE(store_->Put("k", "old value").ok());
  // Taken before the overwrite, after which the key leads to the new object.
  const std::string old_id = ObjectIdOf("k");
  sink_->Clear();
  ASSERT_TRUE(store_->Put("k", "new").ok());
  // Fetched before Read so that last() still refers to the put.
  const auto put_span = tracer_->last();
  EXPECT_EQ(Read("k"), "new");
  EXPECT_EQ(RefcountOf(old_id), c.old_count);
  EXPECT_EQ(sink_->Samples("corvane.put.batch_writes"),
            std::vector<int64_t>{c.batch_writes});
  EXPECT_EQ(sink_->CounterSum("corvane.gc.deleted_objects_total"), c.gc_deletions);
  // The deletion shows up as an event in the put's own span, so the old object is collected as
  // part of the put itself.
  EXPECT_EQ(put_span->EventCount("gc.delete_object"),
            static_cast<size_t>(c.gc_deletions));
  EXPECT_EQ(store_->GetTotalStoreBytes(), c.total_bytes);
  EXPECT_CONSISTENT(*store_);
}

// "old value" has 9 bytes and "new" has 3: with collection on only the 3 remain, with it off the
// unreferenced object stays and the total is 12. Collecting the old object raises the batch from 8
// writes to 13.
INSTANTIATE_TEST_SUITE_P(
    GcOnAndOff, PutOverwriteTest,
    ::testing::Values(OverwriteCase{true, 13, 1, -1, 3},
                      OverwriteCase{false, 8, 0, 0, 12}));

TEST_F(PutTest, EqualContentRevivesAnOrphan) {
  // With collection on, deleting the only key would remove the object too, and there would be no
  // orphan to find.
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store_->Put("a", "x").ok());
  const std::string id = ObjectIdOf("a");
  ASSERT_TRUE(store_->Delete("a").ok());
  ASSERT_EQ(RefcountOf(id), 0);
  sink_->Clear();
  ASSERT_TRUE(store_->Put("b", "x").ok());
  // The same id with a count going from 0 back to 1 shows that the orphan was taken up again, not
  // stored a second time.
  EXPECT_EQ(ObjectIdOf("b"), id);
  EXPECT_EQ(RefcountOf(id), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_hit_total"), 1);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, NormalizedTextSharesTheFirstStoredBytes) {
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  Open();
  ASSERT_TRUE(store_->Put("first", "two  words").ok());
  ASSERT_TRUE(store_->Put("second", " two words\n").ok());
  EXPECT_EQ(ObjectIdOf("first"), ObjectIdOf("second"));
  // Both texts normalize to "two words", 3 + 1 + 5 = 9 bytes.
  EXPECT_EQ(tracer_->last()->IntAttribute("normalized_bytes"), 9);
  EXPECT_EQ(sink_->Count("corvane.put.normalize_us"), 2u);
  // Normalization only decides which object matches. The bytes kept are those of the first put, so
  // the second key reads back the double space and not its own text.
  EXPECT_EQ(Read("second"), "two  words");
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, ValueAboveTheNormalizationCapIsHashedAsIs) {
  options_.normalization_mode = NormalizationMode::ASCII;
  // "ABCDE" has 5 bytes and is over the cap, so its case still tells it apart from "abcde". "ABCD"
  // has exactly 4 and is still folded.
  options_.normalization_max_bytes = 4;
  Open();
  ASSERT_TRUE(store_->Put("a", "ABCDE").ok());
  ASSERT_TRUE(store_->Put("b", "abcde").ok());
  EXPECT_NE(ObjectIdOf("a"), ObjectIdOf("b"));
  EXPECT_EQ(sink_->Count("corvane.put.normalize_us"), 0u);
  EXPECT_EQ(tracer_->last()->AttributeCount("normalized_bytes"), 0u);
  // At the cap the value is still normalized.
  ASSERT_TRUE(store_->Put("c", "ABCD").ok());
  ASSERT_TRUE(store_->Put("d", "abcd").ok());
  EXPECT_EQ(ObjectIdOf("c"), ObjectIdOf("d"));
}

TEST_F(PutTest, EmptyKeyAndEmptyValue) {
  Open();
  ASSERT_TRUE(store_->Put("", "").ok());
  EXPECT_EQ(Read(""), "");
  EXPECT_EQ(MetaOf(ObjectIdOf("")).size_bytes, 0u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, NoAttemptAllowed) {
  options_.max_retries = 0;
  Open();
  rocksdb::Status s = store_->Put("k", "v");
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ(s.ToString(), "Operation timed out: Put exceeded max_retries");
  // One sample with the value 0: the put reports its attempts even when it made none.
  EXPECT_EQ(sink_->Samples("corvane.put.attempts"), std::vector<int64_t>{0});
  EXPECT_EQ(sink_->CounterSum("corvane.put.timed_out_total"), 1);
  // The content is hashed before the first attempt, so that timing exists although no transaction
  // was ever waited for.
  EXPECT_EQ(sink_->Count("corvane.put.sha256_us"), 1u);
  EXPECT_EQ(sink_->Count("corvane.txn.wait_us"), 0u);
  EXPECT_TRUE(StoreTestAccess::Scan(*store_, Family::kUserKv).empty());
}

TEST_F(PutTest, KeyWhoseObjectWasRemovedCanBeOverwritten) {
  Open();
  ASSERT_TRUE(store_->Put("k", "old").ok());
  RemoveObjectBehindKey("k");
  // The helper deletes records directly, so the running total would still include the 3 bytes of
  // "old" and the final consistency check would not match.
  StoreTestAccess::SetStoredBytes(*store_, 0);
  ASSERT_TRUE(store_->Put("k", "new").ok());
  const auto put_span = tracer_->last();
  EXPECT_EQ(Read("k"), "new");
  EXPECT_EQ(RefcountOf(ObjectIdOf("k")), 1);
  EXPECT_CONSISTENT(*store_);
}

// Unlike in the test before, the object itself is still there and only its count is missing, so
// the put must fail instead of treating the object as gone.
TEST_F(PutTest, LostCountOfALiveObjectIsReported) {
  Open();
  ASSERT_TRUE(store_->Put("k", "old").ok());
  const std::string old_id = ObjectIdOf("k");
  ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kRefcount, old_id).ok());
  rocksdb::Status s = store_->Put("k", "new");
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  EXPECT_EQ(ObjectIdOf("k"), old_id);
  // "old" and "new" are 3 bytes each, so a total of 6 would mean that the failed put had been
  // counted.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 3u) << "the failed put's object was not committed";
}

TEST_F(PutTest, ContentOfAnExpiredObjectIsStoredAfresh) {
  options_.default_ttl_seconds = 60;
  Open();
  ASSERT_TRUE(store_->Put("a", "content").ok());
  const std::string expired_id = ObjectIdOf("a");
  // One second past the 60-second lifetime, so the object has expired though its records are still
  // in place.
  clock_.AdvanceSeconds(61);
  ASSERT_TRUE(store_->Put("b", "content").ok());
  EXPECT_NE(ObjectIdOf("b"), expired_id);
  EXPECT_EQ(Read("b"), "content");
  EXPECT_EQ(Read("a"), "<NotFound: Object expired>");
  // Key "a" still refers to the expired object, so storing the content afresh must not take that
  // reference away.
  EXPECT_EQ(RefcountOf(expired_id), 1);
  // A third key with the same content now shares the live object.
  ASSERT_TRUE(store_->Put("c", "content").ok());
  EXPECT_EQ(ObjectIdOf("c"), ObjectIdOf("b"));
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, ReputOfAnExpiredValueUnderItsOwnKeyReplacesTheObject) {
  options_.default_ttl_seconds = 60;
  Open();
  ASSERT_TRUE(store_->Put("a", "content").ok());
  const std::string expired_id = ObjectIdOf("a");
  clock_.AdvanceSeconds(61);
  ASSERT_TRUE(store_->Put("a", "content").ok());
  // The content and key are unchanged, but the expired object rules out the shortcut of writing
  // nothing: the key moves to a new object and the old one is removed.
  EXPECT_NE(ObjectIdOf("a"), expired_id);
  EXPECT_FALSE(ObjectExists(expired_id));
  EXPECT_EQ(Read("a"), "content");
  EXPECT_CONSISTENT(*store_);
}

TEST_F(PutTest, ClosedStoreReportsNothing) {
  Open();
  store_->Close();
  // Clears what opening and closing reported. The tracer is not cleared, so the last check also
  // requires that neither of them left a span.
  sink_->Clear();
  EXPECT_EQ(store_->Put("k", "v").ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->emissions().empty());
  EXPECT_TRUE(tracer_->spans().empty());
}

TEST_F(PutTest, ValuesSurviveReopen) {
  Open();
  ASSERT_TRUE(store_->Put("a", "persisted").ok());
  ASSERT_TRUE(store_->Put("b", "persisted").ok());
  Reopen();
  EXPECT_EQ(Read("a"), "persisted");
  // Sharing is kept on disk as well: after reopening both keys still lead to one object.
  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("b"));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// Holds the thread that reports the first put commit until released, so a
// test can act between a put's commit and the rest of the put.
class PausingSink : public RecordingSink {
 public:
  void Histogram(std::string_view name, int64_t value) override {
    // The name is tested first, so other metrics do not use up the single pause. The atomic
    // exchange lets exactly one thread through, and later commits pass without stopping.
    if (name == "corvane.put.commit_us" && !paused_.exchange(true)) {
      std::unique_lock<std::mutex> lock(mu_);
      committed_ = true;
      cv_.notify_all();
      // Waiting gives up `mu_`, so WaitForCommit and Release can take it. The condition also
      // covers a wake-up without cause.
      cv_.wait(lock, [this] { return released_; });
    }
    // Runs once the lock is gone, so the paused sample reaches the recording only after Release.
    RecordingSink::Histogram(name, value);
  }
  void WaitForCommit() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if the commit has already been reported, and blocks for good if the put
    // never gets that far.
    cv_.wait(lock, [this] { return committed_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool committed_ = false;
  bool released_ = false;
};

TEST_F(PutTest, RemovalRightAfterThePutCommitsKeepsTheTotalExact) {
  auto sink = std::make_shared<PausingSink>();
  // Has to be set before Open, so that the store reports to the pausing sink.
  options_.metrics_sink = sink;
  Open();
  // The put needs its own thread, because it blocks inside the sink until the main thread calls
  // Release.
  std::thread writer([&] { EXPECT_TRUE(store_->Put("k", "ten bytes!").ok()); });
  sink->WaitForCommit();
  // The put has committed; its object goes before the put returns.
  EXPECT_TRUE(store_->Delete("k").ok());
  // Must come before join, or both threads would wait for each other.
  sink->Release();
  writer.join();
  // Read after the join, when the put has finished its bookkeeping. The 10 bytes added by the put
  // and taken off by the deletion must cancel out although the two overlapped.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_CONSISTENT(*store_);
}

}  // namespace
}  // namespace corvane::test
