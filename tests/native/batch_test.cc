// Copyright (c) corvane developers.
//
// PutMany and GetMany: a batch ends as the same calls made one after
// another would, commits all or nothing, and reports as one call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "format/records.h"
#include "support/store_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

using Items = std::vector<std::pair<std::string_view, std::string_view>>;

// What a store holds, seen through contents rather than object ids (which
// are random): each key's value, and each object's content with its count.
struct StoreState {
  std::map<std::string, std::string> values;
  std::multiset<std::pair<std::string, int64_t>> objects;
  uint64_t total_bytes = 0;

  bool operator==(const StoreState& o) const {
    return values == o.values && objects == o.objects &&
           total_bytes == o.total_bytes;
  }
};

void PrintTo(const StoreState& state, std::ostream* os) {
  *os << "values " << ::testing::PrintToString(state.values) << ", objects "
      << ::testing::PrintToString(state.objects) << ", total "
      << state.total_bytes;
}

StoreState StateOf(Store& store) {
  std::map<std::string, std::string> contents;
  for (auto& [id, value] : StoreTestAccess::Scan(store, Family::kObjectStore)) {
    contents[id] = value;
  }
  StoreState state;
  for (auto& [key, id] : StoreTestAccess::Scan(store, Family::kUserKv)) {
    auto it = contents.find(id);
    state.values[key] = it == contents.end() ? "<no object>" : it->second;
  }
  for (auto& [id, raw] : StoreTestAccess::Scan(store, Family::kRefcount)) {
    uint64_t count = 0;
    EXPECT_TRUE(internal::DecodeRefcount(raw, &count));
    state.objects.emplace(contents[id], static_cast<int64_t>(count));
  }
  state.total_bytes = store.GetTotalStoreBytes();
  return state;
}

class BatchTest : public StoreFixture {
 protected:
  size_t ObjectCount() {
    return StoreTestAccess::Scan(*store_, Family::kObjectStore).size();
  }
  // A transaction of the test's own holding the lock on user key `key`.
  std::unique_ptr<internal::StoreTransaction> HoldKey(const std::string& key) {
    return StoreTestAccess::HoldLock(*store_, Family::kUserKv, key);
  }
};

// ---------------------------------------------------------------------
// PutMany equals the same puts one after another.

struct SequenceCase {
  const char* name;
  Items before;  // put one by one first, on both stores
  Items batch;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class PutManySequenceTest
    : public BatchTest,
      public ::testing::WithParamInterface<std::tuple<SequenceCase, bool>> {};

TEST_P(PutManySequenceTest, EndsAsTheSamePutsOneAfterAnother) {
  const auto& [c, enable_gc] = GetParam();
  options_.enable_gc = enable_gc;
  Open();
  Options plain = options_;
  auto sequential_sink = std::make_shared<RecordingSink>();
  plain.metrics_sink = sequential_sink;
  plain.tracer = nullptr;
  std::unique_ptr<Store> sequential;
  ASSERT_TRUE(Store::Open(dir_.Sub("sequential"), &sequential, plain).ok());

  for (const auto& [key, value] : c.before) {
    ASSERT_TRUE(store_->Put(key, value).ok());
    ASSERT_TRUE(sequential->Put(key, value).ok());
  }
  sink_->Clear();
  sequential_sink->Clear();
  const rocksdb::Status s = store_->PutMany(c.batch);
  ASSERT_TRUE(s.ok()) << s.ToString();
  for (const auto& [key, value] : c.batch) {
    ASSERT_TRUE(sequential->Put(key, value).ok());
  }

  EXPECT_EQ(StateOf(*store_), StateOf(*sequential));
  // What each item did is reported as the same put alone reports it.
  for (const char* counter :
       {"corvane.put.dedup_hit_total", "corvane.put.dedup_miss_total",
        "corvane.put.object_created_total", "corvane.put.noop_overwrite_total",
        "corvane.gc.deleted_objects_total"}) {
    EXPECT_EQ(sink_->CounterSum(counter), sequential_sink->CounterSum(counter))
        << counter;
  }
  EXPECT_EQ(sink_->CounterSum("corvane.put.calls"), 1);
  EXPECT_EQ(sink_->Count("corvane.put.value_bytes"), c.batch.size());
  EXPECT_EQ(sink_->Samples("corvane.put.attempts"), std::vector<int64_t>{1});
  EXPECT_CONSISTENT(*store_);
  EXPECT_CONSISTENT(*sequential);
}

const SequenceCase kSequenceCases[] = {
    {"NewContents", {}, {{"a", "one"}, {"b", "two"}, {"c", "three"}}},
    {"SameContentTwice", {}, {{"a", "same"}, {"b", "same"}}},
    {"ContentAlreadyStored", {{"old", "same"}}, {{"a", "same"}, {"b", "x"}}},
    {"SameKeyTwice", {}, {{"k", "first"}, {"k", "second"}}},
    {"SameKeySameValueTwice", {}, {{"k", "v"}, {"k", "v"}}},
    {"KeyBackToItsValue", {{"k", "old"}}, {{"k", "new"}, {"k", "old"}}},
    {"FreedContentPutAgain", {{"k", "old"}}, {{"k", "new"}, {"j", "old"}}},
    {"TwoObjectsReleased", {{"a", "xx"}, {"b", "yyy"}}, {{"a", "z"}, {"b", "z"}}},
    // Keys holding one content leave it in turn, one for a content another
    // key of the batch leaves.
    {"SharedContentReleasedInTurn",
     {{"a", "s"}, {"b", "s"}, {"c", "t"}},
     {{"a", "u"}, {"c", "s"}, {"b", "t"}, {"a", "s"}}},
    {"SwapValues", {{"a", "1"}, {"b", "2"}}, {{"a", "2"}, {"b", "1"}}},
    {"EveryKeyUnchanged", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
    {"EmptyKeyAndValue", {}, {{"", ""}, {"e", ""}}},
    // A count the batch raised is read again by a release.
    {"RaisedCountsReleased",
     {{"a", "s"}, {"b", "t"}},
     {{"c", "s"}, {"a", "t"}, {"b", "u"}}},
    {"RaisedCountReleasedToZero",
     {{"a", "s"}},
     {{"b", "s"}, {"a", "t"}, {"b", "t"}, {"c", "s"}}},
};

INSTANTIATE_TEST_SUITE_P(
    Batches, PutManySequenceTest,
    ::testing::Combine(::testing::ValuesIn(kSequenceCases), ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Gc" : "_NoGc");
    });

// ---------------------------------------------------------------------
// PutMany reporting.

TEST_F(BatchTest, PutManyReportsAsOneCallWithPerItemMetrics) {
  Open();
  ASSERT_TRUE(store_->Put("old", "shared").ok());
  sink_->Clear();
  ASSERT_TRUE(store_
                  ->PutMany({{"a", "shared"}, {"bb", "fresh"}, {"c", "fresh"}})
                  .ok());
  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("old"));
  EXPECT_EQ(ObjectIdOf("bb"), ObjectIdOf("c"));
  EXPECT_EQ(RefcountOf(ObjectIdOf("a")), 2);
  EXPECT_EQ(RefcountOf(ObjectIdOf("c")), 2);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 11u);

  EXPECT_EQ(sink_->CounterSum("corvane.put.calls"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 1);
  EXPECT_EQ(sink_->Samples("corvane.put.value_bytes"),
            (std::vector<int64_t>{6, 5, 5}));
  EXPECT_EQ(sink_->Count("corvane.put.sha256_us"), 3u);
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_hit_total"), 2);
  EXPECT_EQ(sink_->CounterSum("corvane.put.object_created_total"), 1);
  EXPECT_EQ(sink_->Count("corvane.put.commit_us"), 1u);
  EXPECT_EQ(sink_->Count("corvane.put.latency_us"), 1u);
  // 2 (hit) + 7 (new object) + 2 (hit on the object just staged).
  EXPECT_EQ(sink_->Samples("corvane.put.batch_writes"),
            std::vector<int64_t>{11});

  ASSERT_EQ(tracer_->spans().size(), 2u);
  auto span = tracer_->last();
  EXPECT_EQ(span->name, "corvane.Put");
  EXPECT_EQ(span->IntAttribute("batch_size"), 3);
  EXPECT_EQ(span->IntAttribute("key_bytes"), 4);
  EXPECT_EQ(span->IntAttribute("value_bytes"), 16);
  EXPECT_EQ(span->IntAttribute("attempts"), 1);
  EXPECT_EQ(span->IntAttribute("dedup_hit"), 1);
  EXPECT_EQ(span->IntAttribute("had_old"), 0);
  EXPECT_EQ(span->IntAttribute("noop_overwrite"), 0);
  EXPECT_EQ(span->TextAttribute("status"), "ok");
  EXPECT_EQ(span->end_calls, 1);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(BatchTest, EmptyBatchSucceedsWithoutATransaction) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const StoreState before = StateOf(*store_);
  sink_->Clear();
  ASSERT_TRUE(store_->PutMany({}).ok());
  EXPECT_EQ(StateOf(*store_), before);
  EXPECT_EQ(sink_->CounterSum("corvane.put.calls"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 1);
  EXPECT_EQ(sink_->Samples("corvane.put.attempts"), std::vector<int64_t>{0});
  EXPECT_EQ(sink_->Count("corvane.put.commit_us"), 0u);
  EXPECT_EQ(tracer_->last()->IntAttribute("batch_size"), 0);
  EXPECT_CONSISTENT(*store_);
}

TEST_F(BatchTest, ClosedStoreReportsNothing) {
  Open();
  store_->Close();
  sink_->Clear();
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  EXPECT_EQ(store_->PutMany({{"k", "v"}}).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->GetMany({"k"}, &values, &statuses).ToString(),
            "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->emissions().empty());
  EXPECT_TRUE(tracer_->spans().empty());
}

// ---------------------------------------------------------------------
// A batch that changes nothing.

struct UnchangedCase {
  const char* name;
  Items before;  // put one by one first
  Items batch;   // every case names key "a"
  bool changes_nothing;
};

void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }

class PutManyUnchangedTest
    : public BatchTest,
      public ::testing::WithParamInterface<UnchangedCase> {};

// Another writer holds the lock of key "a", and the batch waits for no
// lock (timeout 0, one attempt). A batch that changes nothing needs no
// lock: it succeeds and reports what the transaction reports for it. Any
// other batch takes its locks, so it times out and changes nothing.
TEST_P(PutManyUnchangedTest, NeedsNoLockOnlyWhenItChangesNothing) {
  const UnchangedCase& c = GetParam();
  options_.lock_timeout_ms = 0;
  options_.max_retries = 1;
  Open();
  for (const auto& [key, value] : c.before) {
    ASSERT_TRUE(store_->Put(key, value).ok());
  }
  const StoreState before = StateOf(*store_);
  auto holder = HoldKey("a");
  sink_->Clear();

  const rocksdb::Status s = store_->PutMany(c.batch);
  EXPECT_EQ(StateOf(*store_), before);
  EXPECT_CONSISTENT(*store_);
  if (!c.changes_nothing) {
    EXPECT_EQ(s.ToString(), "Operation timed out: Put exceeded max_retries");
    return;
  }
  ASSERT_TRUE(s.ok()) << s.ToString();
  const int64_t n = static_cast<int64_t>(c.batch.size());
  EXPECT_EQ(sink_->CounterSum("corvane.put.calls"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 1);
  EXPECT_EQ(sink_->Samples("corvane.put.attempts"), std::vector<int64_t>{1});
  EXPECT_EQ(sink_->Count("corvane.put.value_bytes"), c.batch.size());
  EXPECT_EQ(sink_->Count("corvane.put.sha256_us"), c.batch.size());
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_hit_total"), n);
  EXPECT_EQ(sink_->CounterSum("corvane.put.noop_overwrite_total"), n);
  EXPECT_EQ(sink_->CounterSum("corvane.put.dedup_miss_total"), 0);
  EXPECT_EQ(sink_->Count("corvane.put.batch_writes"), 0u);
  EXPECT_EQ(sink_->Count("corvane.put.commit_us"), 0u);
  EXPECT_EQ(sink_->Count("corvane.put.latency_us"), 1u);
  auto span = tracer_->last();
  EXPECT_EQ(span->IntAttribute("batch_size"), n);
  EXPECT_EQ(span->IntAttribute("attempts"), 1);
  EXPECT_EQ(span->IntAttribute("dedup_hit"), 1);
  EXPECT_EQ(span->IntAttribute("had_old"), 1);
  EXPECT_EQ(span->IntAttribute("noop_overwrite"), 1);
  EXPECT_EQ(span->TextAttribute("status"), "ok");
}

const UnchangedCase kUnchangedCases[] = {
    {"OneKeyRepeated", {{"a", "v"}}, {{"a", "v"}, {"a", "v"}, {"a", "v"}}, true},
    {"KeysSharingContents",
     {{"a", "s"}, {"b", "s"}, {"c", "t"}},
     {{"c", "t"}, {"a", "s"}, {"b", "s"}, {"a", "s"}},
     true},
    {"FirstItemUnchangedThenANewKey", {{"a", "s"}}, {{"a", "s"}, {"b", "s"}}, false},
    {"FirstItemUnchangedThenAnotherContent",
     {{"a", "s"}, {"b", "t"}},
     {{"a", "s"}, {"b", "s"}},
     false},
    {"KeyChangedAndBack", {{"a", "s"}}, {{"a", "t"}, {"a", "s"}}, false},
    {"UnchangedKeyAfterOneThatChanges",
     {{"a", "s"}, {"b", "s"}},
     {{"b", "t"}, {"a", "s"}},
     false},
    {"NewKey", {}, {{"a", "s"}}, false},
};

INSTANTIATE_TEST_SUITE_P(
    Batches, PutManyUnchangedTest, ::testing::ValuesIn(kUnchangedCases),
    [](const auto& info) { return std::string(info.param.name); });

// Past the time to live, the object a key maps to is not reused: a batch
// that re-puts what the key holds stores the content afresh.
TEST_F(BatchTest, ReputOfExpiredContentsStoresThemAfresh) {
  options_.default_ttl_seconds = 60;
  Open();
  ASSERT_TRUE(store_->PutMany({{"a", "content"}, {"b", "other"}}).ok());
  const std::string expired_id = ObjectIdOf("a");
  clock_.AdvanceSeconds(61);
  ASSERT_TRUE(store_->PutMany({{"a", "content"}, {"b", "other"}}).ok());
  EXPECT_NE(ObjectIdOf("a"), expired_id);
  EXPECT_FALSE(ObjectExists(expired_id));
  EXPECT_EQ(Read("a"), "content");
  EXPECT_EQ(Read("b"), "other");
  EXPECT_CONSISTENT(*store_);
}

// ---------------------------------------------------------------------
// All or nothing.

struct FailureCase {
  const char* name;
  const char* status;  // the batch's status, as ToString()
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PutManyFailureTest : public BatchTest,
                           public ::testing::WithParamInterface<FailureCase> {
};

// The last item's key fails: every item before it was staged, and none of
// them may survive.
TEST_P(PutManyFailureTest, FailingItemLeavesNothingOfTheBatch) {
  const FailureCase& c = GetParam();
  options_.lock_timeout_ms = 1;
  options_.max_retries = 2;
  options_.retry_base_delay_us = 100;
  Open();
  ASSERT_TRUE(store_->Put("kept", "shared").ok());
  ASSERT_TRUE(store_->Put("victim", "old").ok());
  const std::string victim_id = ObjectIdOf("victim");
  const StoreState before = StateOf(*store_);

  std::string good_count;
  std::unique_ptr<internal::StoreTransaction> holder;
  if (std::string_view(c.name) == "DamagedCount") {
    ASSERT_TRUE(StoreTestAccess::Get(*store_, Family::kRefcount, victim_id,
                                     &good_count)
                    .ok());
    ASSERT_TRUE(
        StoreTestAccess::Put(*store_, Family::kRefcount, victim_id, "bad").ok());
  } else {
    holder = HoldKey("victim");
  }
  sink_->Clear();

  const rocksdb::Status s = store_->PutMany(
      {{"a", "new a"}, {"kept", "new kept"}, {"b", "shared"}, {"victim", "x"}});
  EXPECT_EQ(s.ToString(), c.status);

  holder.reset();
  if (!good_count.empty()) {
    ASSERT_TRUE(
        StoreTestAccess::Put(*store_, Family::kRefcount, victim_id, good_count)
            .ok());
  }
  EXPECT_EQ(StateOf(*store_), before);
  EXPECT_EQ(sink_->CounterSum("corvane.put.ok_total"), 0);
  EXPECT_EQ(sink_->CounterSum("corvane.put.calls"), 1);
  EXPECT_EQ(tracer_->last()->end_status, c.status);
  EXPECT_CONSISTENT(*store_);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PutManyFailureTest,
    ::testing::Values(
        FailureCase{"DamagedCount",
                    "Corruption: refcount value is not uint64_le"},
        FailureCase{"LockedKey", "Operation timed out: Put exceeded max_retries"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchTest, RetriedBatchStagesEveryItemAgainAndCountsBytesOnce) {
  options_.lock_timeout_ms = 5;
  options_.max_retries = 100;
  options_.retry_base_delay_us = 1000;
  options_.retry_max_delay_us = 5000;
  Open();
  ASSERT_TRUE(store_->Put("c", "old c").ok());
  auto holder = HoldKey("c");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  const rocksdb::Status s =
      store_->PutMany({{"a", "one"}, {"b", "one"}, {"c", "three"}});
  release.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_GT(tracer_->last()->IntAttribute("attempts"), 1);
  EXPECT_GT(tracer_->last()->EventCount("retry.user_key_lock"), 0u);
  EXPECT_EQ(Read("a"), "one");
  EXPECT_EQ(Read("c"), "three");
  EXPECT_EQ(RefcountOf(ObjectIdOf("a")), 2);
  EXPECT_EQ(ObjectCount(), 2u);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 8u);
  EXPECT_CONSISTENT(*store_);
}

// Two threads put batches of the same keys and contents, their items in
// opposite orders. A batch that took its keys' locks item by item would
// hold one key while waiting for the other, and the other batch the
// reverse; batches lock all their keys and contents in one order first, so
// with one attempt per call and a lock timeout far beyond what a batch
// waits for another, every batch succeeds.
TEST_F(BatchTest, BatchesInOppositeOrdersNeverWaitInACycle) {
  constexpr int kBatches = 1000;
  options_.max_retries = 1;
  options_.lock_timeout_ms = 5000;
  Open();
  std::atomic<int> failed{0};
  auto writer = [&](bool reversed) {
    for (int i = 0; i < kBatches && failed.load() == 0; ++i) {
      std::vector<std::pair<std::string_view, std::string_view>> items = {
          {"a", i % 2 ? "content X" : "content Y"},
          {"b", i % 2 ? "content Y" : "content X"},
          {"c", "content Z"}};
      if (reversed) std::reverse(items.begin(), items.end());
      const rocksdb::Status s = store_->PutMany(items);
      if (!s.ok()) {
        ++failed;
        ADD_FAILURE() << s.ToString();
      }
    }
  };
  std::thread other(writer, true);
  writer(false);
  other.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sink_->CounterSum("corvane.put.retry_total"), 0);
  EXPECT_CONSISTENT(*store_);
}

// ---------------------------------------------------------------------
// GetMany.

class GetManyTest : public BatchTest {
 protected:
  // Removes every record of the object `key` maps to, as maintenance
  // does, leaving the key behind.
  void RemoveObjectBehind(const std::string& key) {
    const std::string id = ObjectIdOf(key);
    std::string raw;
    ASSERT_TRUE(
        StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &raw).ok());
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(raw, &meta);
    for (Family family :
         {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
      ASSERT_TRUE(StoreTestAccess::Delete(*store_, family, id).ok());
    }
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, Family::kContentHashIndex,
                                        meta.content_hash)
                    .ok());
    ASSERT_TRUE(StoreTestAccess::Delete(
                    *store_, Family::kLruIndex,
                    internal::MakeLRUKey(meta.last_access_us, id))
                    .ok());
    StoreTestAccess::SetStoredBytes(
        *store_, store_->GetTotalStoreBytes() - meta.size_bytes);
  }
};

// Each key reads as Get reads it, whatever the mix in one call.
TEST_F(GetManyTest, EachKeyReadsAsGetReadsIt) {
  options_.default_ttl_seconds = 10;
  Open();
  ASSERT_TRUE(store_->Put("old", "expired value").ok());
  clock_.AdvanceSeconds(11);
  ASSERT_TRUE(store_->Put("a", "shared").ok());
  ASSERT_TRUE(store_->Put("b", "shared").ok());
  ASSERT_TRUE(store_->Put("c", "own").ok());
  ASSERT_TRUE(store_->Put("gone", "removed").ok());
  RemoveObjectBehind("gone");
  sink_->Clear();
  const size_t spans_before = tracer_->spans().size();

  const std::vector<std::string_view> keys = {"a",    "missing", "old", "b",
                                              "gone", "a",       "c",   ""};
  std::vector<std::string> values(2, "stale");
  std::vector<rocksdb::Status> statuses;
  ASSERT_TRUE(store_->GetMany(keys, &values, &statuses).ok());
  ASSERT_EQ(values.size(), keys.size());
  ASSERT_EQ(statuses.size(), keys.size());

  EXPECT_EQ(sink_->CounterSum("corvane.get.calls"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.get.ok_total"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.get.expired_total"), 1);
  EXPECT_EQ(sink_->Count("corvane.get.user_lookup_us"), 1u);
  EXPECT_EQ(sink_->Count("corvane.get.object_lookup_us"), 1u);
  EXPECT_EQ(sink_->Samples("corvane.get.value_bytes"),
            (std::vector<int64_t>{6, 6, 6, 3}));
  auto span = tracer_->last();
  EXPECT_EQ(span->name, "corvane.Get");
  EXPECT_EQ(span->IntAttribute("batch_size"), 8);
  EXPECT_EQ(span->IntAttribute("key_bytes"), 18);
  ASSERT_EQ(tracer_->spans().size(), spans_before + 1);

  for (size_t i = 0; i < keys.size(); ++i) {
    std::string value;
    const rocksdb::Status s = store_->Get(keys[i], &value);
    EXPECT_EQ(statuses[i].ToString(), s.ToString()) << "key " << keys[i];
    EXPECT_EQ(values[i], s.ok() ? value : "") << "key " << keys[i];
  }
  EXPECT_EQ(statuses[2].ToString(), "NotFound: Object expired");
  EXPECT_CONSISTENT(*store_, {/*allow_dangling_keys=*/true});
}

TEST_F(GetManyTest, EmptyAndNullArguments) {
  Open();
  std::vector<std::string> values = {"x"};
  std::vector<rocksdb::Status> statuses = {rocksdb::Status::IOError()};
  ASSERT_TRUE(store_->GetMany({}, &values, &statuses).ok());
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(tracer_->last()->IntAttribute("batch_size"), 0);
  sink_->Clear();
  EXPECT_EQ(store_->GetMany({"k"}, nullptr, &statuses).ToString(),
            "Invalid argument: values is null");
  EXPECT_EQ(store_->GetMany({"k"}, &values, nullptr).ToString(),
            "Invalid argument: statuses is null");
  EXPECT_TRUE(sink_->emissions().empty());
}

// Access times move as Get moves them: once per object when due, never
// twice for one object read twice in a call, never for an expired one.
TEST_F(GetManyTest, RecordsAccessesAsGetDoes) {
  options_.lru_update_interval_seconds = 10;
  options_.default_ttl_seconds = 100;
  Open();
  ASSERT_TRUE(store_->Put("expired", "e").ok());
  clock_.AdvanceSeconds(95);
  ASSERT_TRUE(store_->Put("a", "shared").ok());
  ASSERT_TRUE(store_->Put("b", "shared").ok());
  ASSERT_TRUE(store_->Put("recent", "r").ok());
  const std::string expired_id = ObjectIdOf("expired");
  const uint64_t expired_access = clock_.NowMicros() - 95'000'000;
  clock_.AdvanceSeconds(9);
  ASSERT_TRUE(store_->Put("newest", "n").ok());
  clock_.AdvanceSeconds(2);  // "a" and "recent" are due, "newest" is not
  sink_->Clear();

  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  ASSERT_TRUE(store_
                  ->GetMany({"a", "b", "recent", "newest", "expired", "a"},
                            &values, &statuses)
                  .ok());
  EXPECT_TRUE(statuses[4].IsNotFound());
  // As Gets one after another: "a" records the shared object's access,
  // which "b" and the second "a" then find too recent; "recent" is due,
  // "newest" is not, and the expired object is not read.
  EXPECT_EQ(sink_->CounterSum("corvane.lru.update_total"), 2);
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 3);

  std::map<std::string, uint64_t> lru_times;
  for (auto& [lru_key, unused] : StoreTestAccess::Scan(*store_, Family::kLruIndex)) {
    const std::string id = lru_key.substr(internal::kLRUTimeBytes);
    EXPECT_EQ(lru_times.count(id), 0u) << "two LRU entries for one object";
    uint64_t time = 0;
    for (size_t i = 0; i < internal::kLRUTimeBytes; ++i) {
      time = (time << 8) | static_cast<uint8_t>(lru_key[i]);
    }
    lru_times[id] = time;
  }
  EXPECT_EQ(lru_times[ObjectIdOf("a")], clock_.NowMicros());
  EXPECT_EQ(lru_times[ObjectIdOf("recent")], clock_.NowMicros());
  EXPECT_EQ(lru_times[ObjectIdOf("newest")], clock_.NowMicros() - 2'000'000);
  EXPECT_EQ(lru_times[expired_id], expired_access);
  EXPECT_CONSISTENT(*store_);
}

}  // namespace
}  // namespace corvane::test
