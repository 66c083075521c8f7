// Copyright (c) corvane developers.
//
// Store lifecycle: open, reopen, refused opens, close, flush, the cache
// report, the running total after open and the wall clock.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/families.h"
#include "format/records.h"
#include "rocksdb/statistics.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Takes a store through opening, refused opens, closing and reopening, and checks the returned
// statuses, what is on disk and the metrics each step emits. Some tests open by path into a
// pointer of their own; the others use the fixture's Open and Reopen, which work on store_ with
// options_, so a change to options_ has to come before Open. The recording sink gathers emissions
// over a whole test, so it is cleared right before the step being counted. Where the store's own
// interface does not reach, tests go to the RocksDB database below it through StoreTestAccess.
constexpr const char* kClosed = "Invalid argument: db is closed";

class LifecycleTest : public StoreFixture {
 protected:
  // Writes a few keys and pushes them to table files, so that reads go
  // through the block cache.
  void WriteAndFlushToTables() {
    for (const char* key : {"a", "b", "c"}) {
      ASSERT_TRUE(store_->Put(key, std::string("value of ") + key).ok());
    }
    // The flush goes to the database itself, with the handles of these three families. Default
    // FlushOptions wait for completion, so the table files exist when the helper returns. A read
    // that is still answered from a memtable would leave the block cache tickers at 0.
    std::vector<rocksdb::ColumnFamilyHandle*> families;
    for (Family family : {Family::kUserKv, Family::kObjectStore,
                          Family::kObjectMeta}) {
      families.push_back(StoreTestAccess::Handle(*store_, family));
    }
    ASSERT_TRUE(StoreTestAccess::Db(*store_)
                    ->Flush(rocksdb::FlushOptions(), families)
                    .ok());
  }

  // Shares the object the open database counts into, so tickers read through it move with later
  // reads, and a Reset acts on the counts the store reports from.
  std::shared_ptr<rocksdb::Statistics> Statistics() {
    return StoreTestAccess::Db(*store_)->GetDBOptions().statistics;
  }
};

TEST_F(LifecycleTest, OpenCreatesTheDirectoryWithEveryFamily) {
  const std::string path = dir_.Sub("store");
  ASSERT_FALSE(fs::exists(path));
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store, options_).ok());
  EXPECT_TRUE(fs::is_directory(path));
  ASSERT_TRUE(store->Put("k", "v").ok());
  // The family list below is read from the files in the directory, not from a running store, so
  // the store is let go first.
  store.reset();

  std::vector<std::string> families;
  ASSERT_TRUE(
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &families)
          .ok());
  // RocksDB's own default family is part of every database, so it is expected beside the names of
  // the two lists.
  std::vector<std::string> expected = {rocksdb::kDefaultColumnFamilyName};
  for (std::string_view name : internal::kStoreFamilies) {
    expected.emplace_back(name);
  }
  for (std::string_view name : internal::kKeyExpiryFamilies) {
    expected.emplace_back(name);
  }
  // Both sides are sorted because only the set of names matters, not the order in which the
  // families were created.
  std::sort(families.begin(), families.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(families, expected);
  // Pins the expectation itself: a name dropped from one of the lists could vanish from both sides
  // and still compare equal.
  EXPECT_EQ(expected.size(), 9u);
}

TEST_F(LifecycleTest, OpenCreatesMissingParentDirectories) {
  // Two levels are missing above the store's own directory, a and a/b, so creating just the last
  // component would not be enough.
  const std::string path = dir_.Sub("a/b/store");
  ASSERT_FALSE(fs::exists(dir_.Sub("a")));
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store, options_).ok());
  ASSERT_TRUE(store->Put("k", "v").ok());
  // The first store has to be gone before the same path is opened again, since an open store holds
  // its directory's lock. The second open also shows that parents which already exist are no
  // error.
  store.reset();
  ASSERT_TRUE(Store::Open(path, &store, options_).ok());
  std::string value;
  ASSERT_TRUE(store->Get("k", &value).ok());
  EXPECT_EQ(value, "v");
}

TEST_F(LifecycleTest, DirectoryThatCannotBeMadeIsAnIOErrorNamingIt) {
  const std::string file = dir_.Sub("file");
  std::ofstream(file) << "not a directory";
  // A regular file stands where a directory is needed, so creating the path fails whatever
  // permissions the user running the test has.
  const std::string path = file + "/sub/store";
  std::unique_ptr<Store> store;
  const rocksdb::Status s = Store::Open(path, &store, options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // The message has to hold the whole requested path, not just the part of it that blocks the
  // creation.
  EXPECT_NE(s.ToString().find(path), std::string::npos) << s.ToString();
  EXPECT_NE(s.ToString().find("cannot create the store's directory"),
            std::string::npos)
      << s.ToString();
  EXPECT_EQ(store, nullptr);
}

TEST_F(LifecycleTest, ReopenFindsTheDataAndStartsTheTotalAtZero) {
  Open();
  ASSERT_TRUE(store_->Put("k", "value").ok());
  ASSERT_TRUE(store_->Put("j", "other").ok());
  // Only values count: "value" and "other" are 5 bytes each, and the one-byte keys add nothing.
  ASSERT_EQ(store_->GetTotalStoreBytes(), 10u);
  Reopen();
  EXPECT_EQ(Read("k"), "value");
  EXPECT_EQ(Read("j"), "other");
  // The total is not rebuilt from stored data on open: 10 bytes are still there, yet it reads 0.
  // That is why the consistency check below leaves the total out.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_CONSISTENT(*store_, {/*allow_dangling_keys=*/false,
                              /*check_total_bytes=*/false});
}

TEST_F(LifecycleTest, RefusedOpenCreatesNothing) {
  struct Case {
    const char* name;
    // Passes nullptr in place of the address of the local pointer.
    bool null_out;
    DedupMode mode;
    std::string status;
  };
  const Case cases[] = {
      {"null out", true, DedupMode::EXACT, "Invalid argument: out is null"},
      {"semantic dedup", false, DedupMode::SEMANTIC,
       "Invalid argument: Semantic dedup not enabled. Rebuild with "
       "CORVANE_ENABLE_SEMANTIC=ON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, so the existence check at the end of the loop cannot be
    // confused by another case.
    const std::string path = dir_.Sub(c.name);
    Options options = options_;
    options.dedup_mode = c.mode;
    std::unique_ptr<Store> store;
    EXPECT_EQ(Store::Open(path, c.null_out ? nullptr : &store, options)
                  .ToString(),
              c.status);
    EXPECT_EQ(store, nullptr);
    // The refusal has to come before any work on disk; a check made after creating the directory
    // would leave it behind.
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(sink_->emissions().empty());
}

TEST_F(LifecycleTest, UnopenablePathFailsAndLeavesOutAlone) {
  const std::string file = dir_.Sub("file");
  std::ofstream(file) << "not a store";
  // The first path is itself a regular file, the second needs that file to be a directory. Both
  // have to fail without setting the pointer.
  for (const std::string& path : {file, file + "/sub"}) {
    SCOPED_TRACE(path);
    std::unique_ptr<Store> store;
    EXPECT_FALSE(Store::Open(path, &store, options_).ok());
    EXPECT_EQ(store, nullptr);
  }
}

TEST_F(LifecycleTest, SecondOpenOfAnOpenDirectoryFailsOnTheLock) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  std::unique_ptr<Store> second;
  rocksdb::Status s = Store::Open(path(), &second, options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // rfind with position 0 matches only at the very start, so this is a prefix test. Whatever
  // follows the last colon is not compared.
  EXPECT_EQ(s.ToString().rfind("IO error: store is in use by another store "
                               "of this process: ",
                               0),
            0u)
      << s.ToString();
  EXPECT_EQ(second, nullptr);
  // The first store is untouched.
  ASSERT_TRUE(store_->Put("j", "w").ok());
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(Read("j"), "w");
  // A refused second open must not pass through the closing of the first store, which would count
  // here.
  EXPECT_EQ(sink_->CounterSum("corvane.close.ok_total"), 0);
}

TEST_F(LifecycleTest, OpenIntoAHeldStoreClosesItOnlyOnSuccess) {
  // The store to be replaced reports to a sink of its own, so its closing can be told apart from
  // anything the new store emits.
  auto old_sink = std::make_shared<RecordingSink>();
  Options old_options = options_;
  old_options.metrics_sink = old_sink;
  std::unique_ptr<Store> held;
  ASSERT_TRUE(Store::Open(dir_.Sub("old"), &held, old_options).ok());
  ASSERT_TRUE(held->Put("k", "v").ok());
  // Kept only to compare addresses while the old store is still held; after the successful open
  // below it must not be dereferenced.
  Store* const old_store = held.get();

  const std::string file = dir_.Sub("file");
  std::ofstream(file) << "not a store";
  EXPECT_FALSE(Store::Open(file, &held, options_).ok());
  ASSERT_EQ(held.get(), old_store);
  EXPECT_EQ(old_sink->CounterSum("corvane.close.ok_total"), 0);
  std::string value;
  EXPECT_TRUE(held->Get("k", &value).ok());

  // On success the pointer is taken over by the new store and the old one is closed, exactly once.
  // The missing key then proves that held no longer refers to the old data.
  ASSERT_TRUE(Store::Open(dir_.Sub("new"), &held, options_).ok());
  EXPECT_EQ(old_sink->CounterSum("corvane.close.ok_total"), 1);
  EXPECT_TRUE(held->Get("k", &value).IsNotFound());
  // Closed, so its directory's lock is free again.
  std::unique_ptr<Store> reopened;
  ASSERT_TRUE(Store::Open(dir_.Sub("old"), &reopened, old_options).ok());
  EXPECT_TRUE(reopened->Get("k", &value).ok());
  EXPECT_EQ(value, "v");
}

TEST_F(LifecycleTest, ClosingReportsOnceWhicheverWayItHappens) {
  // The second round opens the directory the first one left, so both ways of closing act on a
  // store that already went through a close.
  for (bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "Close, Close, destroy" : "destroy only");
    Open();
    ASSERT_TRUE(store_->Put("k", "v").ok());
    // Clearing after the put leaves only what closing emits.
    sink_->Clear();
    if (explicit_close) {
      store_->Close();
      // The number of all emissions is compared, not one counter, so a second Close may not send
      // anything under any name.
      const size_t emitted = sink_->emissions().size();
      store_->Close();
      EXPECT_EQ(sink_->emissions().size(), emitted);
    }
    store_.reset();
    // Sum and count together mean one emission of value 1; the sum alone would also accept an
    // extra emission of 0. Destroying the store after Close adds nothing.
    EXPECT_EQ(sink_->CounterSum("corvane.close.ok_total"), 1);
    EXPECT_EQ(sink_->Count("corvane.close.ok_total"), 1u);
    EXPECT_EQ(sink_->CounterSum("corvane.flush.ok_total"), 1);
    EXPECT_EQ(sink_->Count("corvane.close.flush_error_total"), 0u);
    // Written data survived the close.
    Open();
    EXPECT_EQ(Read("k"), "v");
  }
}

TEST_F(LifecycleTest, FlushReportsCallLatencyAndSuccess) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  sink_->Clear();
  ASSERT_TRUE(store_->Flush().ok());
  EXPECT_EQ(sink_->CounterSum("corvane.flush.calls"), 1);
  const std::vector<int64_t> latency = sink_->Samples("corvane.flush.latency_us");
  ASSERT_EQ(latency.size(), 1u);
  // A fast call may well measure 0 microseconds, so only a negative value is wrong.
  EXPECT_GE(latency[0], 0);
  EXPECT_EQ(sink_->CounterSum("corvane.flush.ok_total"), 1);
  EXPECT_EQ(sink_->Count("corvane.flush.sync_error_total"), 0u);
  // Calls, latency and success make three, so any further metric sent by Flush fails here.
  EXPECT_EQ(sink_->emissions().size(), 3u);
}

TEST_F(LifecycleTest, ClosedStoreRefusesEveryOperationSilently) {
  struct Case {
    const char* name;
    // Takes the store as an argument because the table is built before Open has run.
    std::function<rocksdb::Status(Store&)> run;
  };
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> keys;
  HealthStats health;
  // The rows with a null output expect the same closed status as the others, so the closed check
  // has to come before the argument check.
  const Case cases[] = {
      {"Flush", [](Store& s) { return s.Flush(); }},
      {"Put", [](Store& s) { return s.Put("k", "v"); }},
      {"Get", [&](Store& s) { return s.Get("k", &text); }},
      {"Get into null", [](Store& s) { return s.Get("k", nullptr); }},
      {"GetObjectId", [&](Store& s) { return s.GetObjectId("k", &text); }},
      {"GetObjectId into null",
       [](Store& s) { return s.GetObjectId("k", nullptr); }},
      {"Delete", [](Store& s) { return s.Delete("k"); }},
      {"CountKeys", [&](Store& s) { return s.CountKeys(&number); }},
      {"CountKeysApprox", [&](Store& s) { return s.CountKeysApprox(&number); }},
      {"CountUniqueValues",
       [&](Store& s) { return s.CountUniqueValues(&number); }},
      {"CountUniqueValuesApprox",
       [&](Store& s) { return s.CountUniqueValuesApprox(&number); }},
      {"GetTotalStoreBytesApprox",
       [&](Store& s) { return s.GetTotalStoreBytesApprox(&number); }},
      {"ListKeys", [&](Store& s) { return s.ListKeys(&keys, 0, ""); }},
      {"Sweep", [&](Store& s) { return s.Sweep(&number); }},
      {"Prune", [&](Store& s) { return s.Prune(1, 1, &number); }},
      {"EvictLRU", [&](Store& s) { return s.EvictLRU(0, &number); }},
      {"GetHealth", [&](Store& s) { return s.GetHealth(&health); }},
      {"RecountTotalBytes",
       [&](Store& s) { return s.RecountTotalBytes(&number); }},
  };
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  store_->Close();
  sink_->Clear();
  // Taken after Close, since opening, writing and closing may have recorded spans; only the
  // refused calls must add none.
  const size_t spans = tracer_->spans().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(*store_).ToString(), kClosed);
  }
  EXPECT_TRUE(sink_->emissions().empty());
  EXPECT_EQ(tracer_->spans().size(), spans);
}

TEST_F(LifecycleTest, CacheReportCountsSinceThePreviousReport) {
  Open();
  WriteAndFlushToTables();
  // The first round misses and fills the block cache from the table files, the second finds the
  // blocks there, so both tickers rise. Stored values begin with 'v', so a leading '<' would mean
  // that Read did not return one.
  for (int round = 0; round < 2; ++round) {
    for (const char* key : {"a", "b", "c"}) EXPECT_NE(Read(key)[0], '<');
  }
  const std::shared_ptr<rocksdb::Statistics> stats = Statistics();
  ASSERT_NE(stats, nullptr);
  sink_->Clear();
  store_->EmitCacheMetrics();
  // No read runs between the report and these two lines, so the tickers still hold what the report
  // saw.
  const int64_t hit = stats->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const int64_t miss = stats->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  // Without counts above 0, the comparisons below would also pass for a report that sends zeros.
  ASSERT_GT(hit, 0);
  ASSERT_GT(miss, 0);
  // The first report carries the whole counts: the baselines start at 0.
  EXPECT_EQ(sink_->CounterSum("corvane.cache.hit_total"), hit);
  EXPECT_EQ(sink_->CounterSum("corvane.cache.miss_total"), miss);
  // Gauges carry the ticker's absolute value rather than a difference, and a vector of one element
  // also requires a single emission.
  EXPECT_EQ(sink_->GaugeValues("corvane.bloom.useful_total"),
            std::vector<double>{static_cast<double>(
                stats->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL))});
  EXPECT_EQ(sink_->GaugeValues("corvane.bloom.checked_total"),
            std::vector<double>{static_cast<double>(
                stats->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_CHECKED))});

  // An immediate second report: both counters, each 0; gauges again.
  sink_->Clear();
  store_->EmitCacheMetrics();
  // The count is needed beside the sum: a sum of 0 would also result from sending nothing.
  EXPECT_EQ(sink_->Count("corvane.cache.hit_total"), 1u);
  EXPECT_EQ(sink_->Count("corvane.cache.miss_total"), 1u);
  EXPECT_EQ(sink_->CounterSum("corvane.cache.hit_total"), 0);
  EXPECT_EQ(sink_->CounterSum("corvane.cache.miss_total"), 0);
  EXPECT_EQ(sink_->GaugeValues("corvane.bloom.useful_total").size(), 1u);
  EXPECT_EQ(sink_->GaugeValues("corvane.bloom.checked_total").size(), 1u);

  // Tickers that went backwards report nothing, and later reports count
  // from their new values.
  stats->Reset();
  sink_->Clear();
  store_->EmitCacheMetrics();
  // Sending nothing differs from sending 0 as in the second report, hence Count and not
  // CounterSum.
  EXPECT_EQ(sink_->Count("corvane.cache.hit_total"), 0u);
  EXPECT_EQ(sink_->Count("corvane.cache.miss_total"), 0u);
  EXPECT_EQ(sink_->GaugeValues("corvane.bloom.useful_total").size(), 1u);
  for (const char* key : {"a", "b", "c"}) EXPECT_NE(Read(key)[0], '<');
  sink_->Clear();
  store_->EmitCacheMetrics();
  // The report after the reset moved the baselines to the lowered tickers, so the whole new counts
  // arrive. Had the old baselines stayed, the new counts would be measured against values from
  // before the reset.
  EXPECT_EQ(sink_->CounterSum("corvane.cache.hit_total"),
            stats->getTickerCount(rocksdb::BLOCK_CACHE_HIT));
  EXPECT_EQ(sink_->CounterSum("corvane.cache.miss_total"),
            stats->getTickerCount(rocksdb::BLOCK_CACHE_MISS));
}

TEST_F(LifecycleTest, CacheReportToASinkWithoutGaugesSendsOnlyCounters) {
  auto counting = std::make_shared<CountingOnlySink>();
  options_.metrics_sink = counting;
  Open();
  store_->EmitCacheMetrics();
  // The sink was in place from Open and is not cleared, so the exact list also shows that opening
  // records nothing in it. The hit counter has to come before the miss counter.
  EXPECT_EQ(counting->names,
            (std::vector<std::string>{"corvane.cache.hit_total",
                                      "corvane.cache.miss_total"}));
}

TEST_F(LifecycleTest, RunsWithoutAnyHooks) {
  // Default options drop the fixture's sink, tracer and clock, so the time has to come from the
  // system clock.
  options_ = Options();
  Open();
  const auto before = std::chrono::system_clock::now();
  const uint64_t now = store_->GetWallClockMicros();
  const auto after = std::chrono::system_clock::now();
  // Both bounds are cut to whole microseconds and compared inclusively, so a store time within the
  // same microsecond passes.
  auto micros = [](std::chrono::system_clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            t.time_since_epoch())
            .count());
  };
  EXPECT_LE(micros(before), now);
  EXPECT_LE(now, micros(after));
  ASSERT_TRUE(store_->Put("k", "v").ok());
  EXPECT_EQ(Read("k"), "v");
  store_->EmitCacheMetrics();
  EXPECT_TRUE(store_->Flush().ok());
  store_->Close();
  store_->EmitCacheMetrics();  // closed, and still no sink
}

TEST_F(LifecycleTest, WallClockFollowsTheInstalledClock) {
  Open();
  clock_.Set(1'234'567'890'123'456ull);
  EXPECT_EQ(store_->GetWallClockMicros(), 1'234'567'890'123'456ull);
  clock_.AdvanceSeconds(2);
  // Two seconds are 2,000,000 microseconds, which turns the group 890 into 892.
  EXPECT_EQ(store_->GetWallClockMicros(), 1'234'567'892'123'456ull);

  // Stored time stamps come from it too.
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // The metadata is looked up by object id, not by the user's key.
  const std::string id = ObjectIdOf("k");
  std::string meta_bytes;
  ASSERT_TRUE(
      StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &meta_bytes).ok());
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(meta_bytes, &meta);
  EXPECT_EQ(meta.created_at_us, 1'234'567'892'123'456ull);
  EXPECT_EQ(meta.last_access_us, 1'234'567'892'123'456ull);
  const auto lru = StoreTestAccess::Scan(*store_, Family::kLruIndex);
  ASSERT_EQ(lru.size(), 1u);
  // The installed clock stands still between the advance and the put, so creation time, last
  // access and the index key can be compared exactly.
  EXPECT_EQ(lru[0].first, internal::MakeLRUKey(1'234'567'892'123'456ull, id));
}

}  // namespace
}  // namespace corvane::test
