// Copyright (c) corvane developers.
//
// The read cache of Get: every write path leaves it coherent (what the
// store answers through it equals what a fresh open of the same store
// answers), a cached Get records what a Get reading the database records,
// and concurrent writers never let a Get see a value its key did not hold
// or one older than a value seen before.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "format/records.h"
#include "observability/names.h"
#include "rocksdb/perf_context.h"
#include "rocksdb/perf_level.h"
#include "store/read_cache.h"
#include "support/store_fixture.h"
#include "util/object_id.h"

namespace corvane::test {
namespace {

// Keys k0..k5; k0 and k1 share one content, the others hold their own.
const std::vector<std::pair<std::string, std::string>> kSeed = {
    {"k0", "shared content"}, {"k1", "shared content"}, {"k2", "two"},
    {"k3", "three"},          {"k4", "four"},           {"k5", "five"}};
// Every key a case reads: the seeded ones and those the cases add.
const std::vector<std::string> kKeys = {"k0", "k1", "k2", "k3",
                                        "k4", "k5", "k6", "k7"};

class ReadCacheFixture : public StoreFixture {
 protected:
  // Key -> what Read answers, for every key of kKeys.
  std::map<std::string, std::string> ReadAll() {
    std::map<std::string, std::string> answers;
    for (const std::string& key : kKeys) answers[key] = Read(key);
    return answers;
  }
  // The same answers from one GetMany of every key of kKeys.
  std::map<std::string, std::string> ReadAllAtOnce() {
    const std::vector<std::string_view> keys(kKeys.begin(), kKeys.end());
    std::vector<std::string> values;
    std::vector<rocksdb::Status> statuses;
    EXPECT_TRUE(store_->GetMany(keys, &values, &statuses).ok());
    std::map<std::string, std::string> answers;
    for (size_t i = 0; i < keys.size(); ++i) {
      answers[kKeys[i]] = statuses[i].ok()
                              ? values[i]
                              : "<" + statuses[i].ToString() + ">";
    }
    return answers;
  }
  void MustSucceed(const rocksdb::Status& s) {
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
};

// One write path, run on a store whose cache holds every seeded key.
struct CoherenceCase {
  const char* name;
  // Options beside the defaults the store opens with.
  std::function<void(Options*)> configure;
  std::function<void(Store&, TestClock&)> write;
};

void PrintTo(const CoherenceCase& c, std::ostream* os) { *os << c.name; }

void Ok(const rocksdb::Status& s) { ASSERT_TRUE(s.ok()) << s.ToString(); }

uint64_t Removed(const std::function<rocksdb::Status(uint64_t*)>& call) {
  uint64_t count = 0;
  Ok(call(&count));
  return count;
}

void NoChange(Options*) {}
void WithoutGc(Options* options) { options->enable_gc = false; }
void WithTtl(Options* options) { options->default_ttl_seconds = 60; }
// Gets record accesses 5 s apart or more (the cache fills at once).
void AccessesRecordedOften(Options* options) {
  options->lru_update_interval_seconds = 5;
}

const CoherenceCase kCoherenceCases[] = {
    {"PutRebindsToNewContent", NoChange,
     [](Store& store, TestClock&) { Ok(store.Put("k2", "new two")); }},
    {"PutRebindsToContentOfAnotherKey", NoChange,
     [](Store& store, TestClock&) { Ok(store.Put("k2", "three")); }},
    {"PutRebindsOneKeyOfASharedContent", NoChange,
     [](Store& store, TestClock&) { Ok(store.Put("k0", "zero")); }},
    {"PutOfTheSameContentAgain", NoChange,
     [](Store& store, TestClock&) { Ok(store.Put("k3", "three")); }},
    {"PutManyRebindsAndAdds", NoChange,
     [](Store& store, TestClock&) {
       Ok(store.PutMany({{"k1", "one"}, {"k4", "shared content"},
                         {"k6", "six"}, {"k2", "four"}}));
     }},
    {"DeleteOfTheLastReference", NoChange,
     [](Store& store, TestClock&) { Ok(store.Delete("k2")); }},
    {"DeleteOfASharedReference", NoChange,
     [](Store& store, TestClock&) { Ok(store.Delete("k0")); }},
    {"DeleteThenPutOfOtherContent", NoChange,
     [](Store& store, TestClock&) {
       Ok(store.Delete("k3"));
       Ok(store.Put("k3", "other three"));
     }},
    {"SweepOfOrphansThenPutOfTheirContent", WithoutGc,
     [](Store& store, TestClock&) {
       Ok(store.Delete("k2"));
       Ok(store.Put("k3", "new three"));
       EXPECT_EQ(Removed([&](uint64_t* n) { return store.Sweep(n); }), 2u);
       Ok(store.Put("k2", "three"));
     }},
    {"PruneOfOldObjectsLeavesDanglingKeys", NoChange,
     [](Store& store, TestClock& clock) {
       clock.AdvanceSeconds(100);
       Ok(store.Put("k6", "six"));
       EXPECT_EQ(Removed([&](uint64_t* n) {
                   return store.Prune(/*max_age_seconds=*/50, 0, n);
                 }),
                 5u);
     }},
    {"PruneThenDanglingKeyRemovalThenPuts", NoChange,
     [](Store& store, TestClock& clock) {
       clock.AdvanceSeconds(100);
       Ok(store.Put("k6", "six"));
       Removed([&](uint64_t* n) { return store.Prune(50, 0, n); });
       EXPECT_EQ(Removed([&](uint64_t* n) {
                   return store.RemoveDanglingKeys(n);
                 }),
                 6u);
       Ok(store.Put("k0", "shared content"));
       Ok(store.Put("k5", "six"));
     }},
    {"EvictionOfTheLeastRecentlyUsed", AccessesRecordedOften,
     [](Store& store, TestClock& clock) {
       // k4's object becomes the most recently used: eviction keeps it.
       clock.AdvanceSeconds(10);
       std::string value;
       Ok(store.Get("k4", &value));
       EXPECT_GT(Removed([&](uint64_t* n) { return store.EvictLRU(10, n); }),
                 0u);
     }},
    {"ExpiryThenPutOfTheExpiredContent", WithTtl,
     [](Store& store, TestClock& clock) {
       clock.AdvanceSeconds(61);
       Ok(store.Put("k0", "shared content"));
       Ok(store.Put("k7", "five"));
     }},
    {"ExpiryThenSweepThenPuts", WithTtl,
     [](Store& store, TestClock& clock) {
       clock.AdvanceSeconds(61);
       EXPECT_EQ(Removed([&](uint64_t* n) { return store.Sweep(n); }), 5u);
       Ok(store.Put("k1", "two"));
       Ok(store.Put("k2", "two"));
     }},
    {"AccessTimeRewriteThenPrune", AccessesRecordedOften,
     [](Store& store, TestClock& clock) {
       clock.AdvanceSeconds(100);
       std::string value;
       Ok(store.Get("k3", &value));
       Ok(store.Get("k3", &value));
       EXPECT_EQ(Removed([&](uint64_t* n) {
                   return store.Prune(0, /*max_idle_seconds=*/50, n);
                 }),
                 4u);
     }},
};

// Where the cache keeps what the seeding reads read: entries with the
// values, or (a cache too small for any entry) the slots that remember ids
// and metadata without values.
enum class Keeping { kEntries, kSlots };

void PrintTo(Keeping keeping, std::ostream* os) {
  *os << (keeping == Keeping::kEntries ? "Entries" : "Slots");
}

class ReadCacheCoherenceTest
    : public ReadCacheFixture,
      public ::testing::WithParamInterface<
          std::tuple<CoherenceCase, Keeping>> {};

// The store answers through its cache what a fresh open of the same store
// answers, after the write path of the case ran on a full cache.
TEST_P(ReadCacheCoherenceTest, AnswersAsAFreshOpen) {
  const auto& [write_case, keeping] = GetParam();
  write_case.configure(&options_);
  // Two slots of each kind a shard, no room for an entry.
  if (keeping == Keeping::kSlots) options_.read_cache_bytes = 16 * 1024;
  Open();
  for (const auto& [key, value] : kSeed) MustSucceed(store_->Put(key, value));
  int remembered = 0;
  for (const auto& [key, value] : kSeed) {
    ASSERT_EQ(Read(key), value);
    if (keeping == Keeping::kEntries) {
      ASSERT_TRUE(StoreTestAccess::ReadCacheHolds(*store_, key)) << key;
    } else {
      ASSERT_FALSE(StoreTestAccess::ReadCacheHolds(*store_, key)) << key;
      remembered += StoreTestAccess::ReadCacheRemembers(*store_, key);
    }
  }
  // Slots shared by more names than they hold keep only some of them.
  if (keeping == Keeping::kSlots) ASSERT_GE(remembered, 3);

  write_case.write(*store_, clock_);
  const std::map<std::string, std::string> cached_at_once = ReadAllAtOnce();
  const std::map<std::string, std::string> cached = ReadAll();

  options_.read_cache_bytes = 0;
  Reopen();
  const std::map<std::string, std::string> fresh = ReadAll();
  EXPECT_EQ(cached, fresh);
  EXPECT_EQ(cached_at_once, fresh);
}

INSTANTIATE_TEST_SUITE_P(
    WritePaths, ReadCacheCoherenceTest,
    ::testing::Combine(::testing::ValuesIn(kCoherenceCases),
                       ::testing::Values(Keeping::kEntries, Keeping::kSlots)),
    [](const ::testing::TestParamInfo<ReadCacheCoherenceTest::ParamType>&
           info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Keeping::kEntries ? "" : "InSlots");
    });

class ReadCacheTest : public ReadCacheFixture {};

// A Get that read the database before a write must not fill the cache
// after it, nor may any Get while the write is under way.
TEST(ReadCacheFillTest, NoFillAcrossOrDuringAWrite) {
  constexpr uint32_t kKeys = 1, kMeta = 2, kValues = 3, kCounts = 4;
  internal::ReadCache cache(1 << 20, kKeys, kMeta, kValues);
  auto object = [] {
    auto o = std::make_shared<internal::ReadCache::Object>();
    o->value = "value";
    return o;
  };
  std::string id;
  internal::ReadCache::Fill fill;
  internal::ReadCache::Fill unused;

  ASSERT_FALSE(cache.FindId("key", &id, &fill));
  cache.StartWrite(kKeys, "key");
  cache.FinishWrite(kKeys, "key");
  cache.InsertId("key", "old id", fill);
  EXPECT_FALSE(cache.FindId("key", &id, &unused));

  ASSERT_EQ(cache.FindObject("id", &fill), nullptr);
  cache.StartWrite(kMeta, "id");
  cache.InsertObject("id", object(), fill);
  EXPECT_EQ(cache.FindObject("id", &fill), nullptr);  // under the write
  cache.FinishWrite(kMeta, "id");
  cache.InsertObject("id", object(), fill);
  EXPECT_EQ(cache.FindObject("id", &unused), nullptr);

  // A write of a family the cache does not keep changes nothing; a fill
  // with a current ticket lands, and a later write of the record drops it.
  ASSERT_EQ(cache.FindObject("id", &fill), nullptr);
  cache.StartWrite(kCounts, "id");
  cache.FinishWrite(kCounts, "id");
  cache.InsertObject("id", object(), fill);
  ASSERT_NE(cache.FindObject("id", &unused), nullptr);
  cache.StartWrite(kValues, "id");
  EXPECT_EQ(cache.FindObject("id", &unused), nullptr);
  cache.FinishWrite(kValues, "id");
}

// What a Get read but the cache did not take is remembered in slots, under
// the tickets of entries: no fill across or during a write, and a write of
// the record drops it.
TEST(ReadCacheFillTest, SlotsRememberOnlyWhatNoWriteChanged) {
  constexpr uint32_t kKeys = 1, kMeta = 2, kValues = 3;
  internal::ReadCache cache(1 << 20, kKeys, kMeta, kValues);
  const std::string id(internal::kObjectIdBytes, 'i');
  internal::ObjectMeta meta;
  meta.created_at_us = 1;
  meta.last_access_us = 2;
  meta.size_bytes = 3;
  // A lookup that missed, for a fill the cache does not admit as an entry.
  auto refused_id = [&] {
    internal::ReadCache::Fill fill;
    std::string unused;
    EXPECT_FALSE(cache.FindId("key", &unused, &fill));
    fill.admit = false;
    return fill;
  };
  auto meta_fill = [&] {
    internal::ReadCache::Fill fill;
    internal::ReadCache::KnownMeta known;
    EXPECT_EQ(cache.FindObject(id, &fill, &known), nullptr);
    EXPECT_FALSE(known.found);
    return fill;
  };
  auto remembered = [&] {
    internal::ReadCache::Fill unused;
    internal::ReadCache::KnownMeta known;
    EXPECT_EQ(cache.FindObject(id, &unused, &known), nullptr);
    return known;
  };
  std::string found;
  internal::ReadCache::Fill unused;

  internal::ReadCache::Fill fill = refused_id();
  cache.StartWrite(kKeys, "key");
  cache.InsertId("key", id, fill);  // under the write
  cache.FinishWrite(kKeys, "key");
  cache.InsertId("key", id, fill);  // after it
  EXPECT_FALSE(cache.FindId("key", &found, &unused));
  cache.InsertId("key", id, refused_id());
  ASSERT_TRUE(cache.FindId("key", &found, &unused));
  EXPECT_EQ(found, id);
  cache.StartWrite(kKeys, "key");
  EXPECT_FALSE(cache.FindId("key", &found, &unused));
  cache.FinishWrite(kKeys, "key");

  for (uint32_t family : {kMeta, kValues}) {
    fill = meta_fill();
    cache.StartWrite(family, id);
    cache.InsertMeta(id, meta, /*timed=*/true, fill);
    cache.FinishWrite(family, id);
    cache.InsertMeta(id, meta, /*timed=*/true, fill);
    EXPECT_FALSE(remembered().found);
    cache.InsertMeta(id, meta, /*timed=*/true, meta_fill());
    const internal::ReadCache::KnownMeta known = remembered();
    ASSERT_TRUE(known.found);
    EXPECT_TRUE(known.timed);
    EXPECT_EQ(known.meta.created_at_us, 1u);
    EXPECT_EQ(known.meta.last_access_us, 2u);
    EXPECT_EQ(known.meta.size_bytes, 3u);
    cache.StartWrite(family, id);
    EXPECT_FALSE(remembered().found);
    cache.FinishWrite(family, id);
  }
}

// A write that committed leaves what it wrote in its record's slot: a
// key's id, an object's metadata (with or without timestamps). A failed
// write, a delete, a write of a value, or writes of one bucket under way
// at once (either may have committed last) leave nothing.
TEST(ReadCacheFillTest, CommittedWritesFillSlotsUnlessWritesOverlapped) {
  constexpr uint32_t kKeys = 1, kMeta = 2, kValues = 3;
  internal::ReadCache cache(1 << 20, kKeys, kMeta, kValues);
  const std::string id(internal::kObjectIdBytes, 'i');
  const std::string other_id(internal::kObjectIdBytes, 'j');
  internal::ObjectMeta meta;
  meta.content_hash = std::string(32, 'h');
  meta.created_at_us = 7;
  meta.last_access_us = 8;
  meta.size_bytes = 9;
  const std::string record = meta.Serialize();
  auto write = [&](uint32_t family, std::string_view key,
                   std::optional<std::string_view> written) {
    cache.StartWrite(family, key);
    cache.FinishWrite(family, key, written);
  };
  auto id_of = [&](std::string_view key) {
    std::string found;
    internal::ReadCache::Fill unused;
    return cache.FindId(key, &found, &unused) ? found : "<none>";
  };
  auto known = [&](std::string_view object) {
    internal::ReadCache::Fill unused;
    internal::ReadCache::KnownMeta known;
    EXPECT_EQ(cache.FindObject(object, &unused, &known), nullptr);
    return known;
  };

  write(kKeys, "key", id);
  EXPECT_EQ(id_of("key"), id);
  write(kKeys, "key", std::nullopt);  // failed, or a delete
  EXPECT_EQ(id_of("key"), "<none>");

  write(kMeta, id, record);
  internal::ReadCache::KnownMeta found = known(id);
  ASSERT_TRUE(found.found);
  EXPECT_TRUE(found.timed);
  EXPECT_EQ(found.meta.created_at_us, 7u);
  EXPECT_EQ(found.meta.last_access_us, 8u);
  EXPECT_EQ(found.meta.size_bytes, 9u);
  write(kValues, id, "value");  // drops the metadata, remembers no value
  EXPECT_FALSE(known(id).found);
  write(kMeta, id, meta.content_hash);  // the legacy form: no timestamps
  found = known(id);
  ASSERT_TRUE(found.found);
  EXPECT_FALSE(found.timed);

  // Two writes of one record under way at once: the database holds
  // whichever committed last, so neither fills, in either order of ending.
  for (bool first_ends_first : {true, false}) {
    cache.StartWrite(kKeys, "key");
    cache.StartWrite(kKeys, "key");
    cache.FinishWrite(kKeys, "key", first_ends_first ? id : other_id);
    cache.FinishWrite(kKeys, "key", first_ends_first ? other_id : id);
    EXPECT_EQ(id_of("key"), "<none>");
    cache.StartWrite(kMeta, id);
    cache.StartWrite(kMeta, id);
    cache.FinishWrite(kMeta, id, record);
    cache.FinishWrite(kMeta, id, std::nullopt);
    EXPECT_FALSE(known(id).found);
  }
  // Once no write is under way, a write fills again.
  write(kKeys, "key", other_id);
  EXPECT_EQ(id_of("key"), other_id);
  // Keys a slot cannot hold are not remembered.
  const std::string long_key(40, 'k');
  write(kKeys, long_key, id);
  EXPECT_EQ(id_of(long_key), "<none>");
}

// The metric names and kinds a Get emits, and the span calls it makes.
struct GetRecord {
  std::vector<std::pair<char, std::string>> metrics;
  std::vector<std::string> span_calls;
  bool operator==(const GetRecord& other) const {
    return metrics == other.metrics && span_calls == other.span_calls;
  }
};

// A read of the store: Get or GetMany of keys holding "value" and "other".
struct ReadCase {
  const char* name;
  std::function<void(Store&)> read;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase kReadCases[] = {
    {"Get",
     [](Store& store) {
       std::string value;
       Ok(store.Get("key", &value));
       EXPECT_EQ(value, "value");
     }},
    {"GetMany",
     [](Store& store) {
       std::vector<std::string> values;
       std::vector<rocksdb::Status> statuses;
       Ok(store.GetMany({"key", "missing", "second"}, &values, &statuses));
       EXPECT_EQ(values, (std::vector<std::string>{"value", "", "other"}));
       EXPECT_TRUE(statuses[1].IsNotFound());
     }},
};

class ReadCacheRecordTest : public ReadCacheFixture,
                            public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCacheRecordTest, ACachedReadRecordsWhatAReadOfTheDatabaseRecords) {
  options_.default_ttl_seconds = 3600;
  Open();
  MustSucceed(store_->Put("key", "value"));
  MustSucceed(store_->Put("second", "other"));
  auto read_once = [&] {
    sink_->Clear();
    GetParam().read(*store_);
    GetRecord record;
    for (const Emission& e : sink_->emissions()) {
      record.metrics.emplace_back(e.kind, e.name);
    }
    for (std::string& call : tracer_->last()->calls) {
      // Attribute values (sizes, durations) may differ; names may not.
      record.span_calls.push_back(call.substr(0, call.find('=')));
    }
    return record;
  };
  const GetRecord from_database = read_once();
  ASSERT_TRUE(StoreTestAccess::ReadCacheHolds(*store_, "key"));
  const std::vector<int64_t> sizes =
      sink_->Samples(internal::metric::kGetValueBytes);
  const GetRecord from_cache = read_once();
  EXPECT_EQ(from_cache.metrics, from_database.metrics);
  EXPECT_EQ(from_cache.span_calls, from_database.span_calls);
  EXPECT_EQ(sink_->Samples(internal::metric::kGetValueBytes), sizes);
  EXPECT_EQ(sizes.front(), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadCacheRecordTest, ::testing::ValuesIn(kReadCases),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      return std::string(info.param.name);
    });

// A Get after an access-time rewrite goes on from the rewritten time: the
// next Get within the interval counts a skip, as it does without a cache.
TEST_F(ReadCacheTest, AGetAfterAnAccessRewriteSeesTheNewAccessTime) {
  options_.lru_update_interval_seconds = 10;
  Open();
  MustSucceed(store_->Put("key", "value"));
  EXPECT_EQ(Read("key"), "value");  // fills the cache; not due yet
  clock_.AdvanceSeconds(10);
  sink_->Clear();
  EXPECT_EQ(Read("key"), "value");
  EXPECT_EQ(sink_->CounterSum(internal::metric::kLruUpdateTotal), 1);
  EXPECT_EQ(Read("key"), "value");
  EXPECT_EQ(sink_->CounterSum(internal::metric::kLruUpdateTotal), 1);
  EXPECT_EQ(sink_->CounterSum(internal::metric::kLruSkipTotal), 1);
}

// The first Get of a key just put reads only the value: the put left the
// key's object id and the object's metadata in the cache's slots. The
// remembered metadata decides expiry and the access-time update as the
// record would.
TEST_F(ReadCacheTest, AGetAfterAPutReadsOnlyTheValue) {
  options_.default_ttl_seconds = 60;
  options_.lru_update_interval_seconds = 5;
  Open();
  MustSucceed(store_->Put("fresh", "value"));
  MustSucceed(store_->Put("aging", "other"));
  EXPECT_TRUE(StoreTestAccess::ReadCacheRemembers(*store_, "fresh"));
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  rocksdb::get_perf_context()->Reset();
  EXPECT_EQ(Read("fresh"), "value");
  EXPECT_EQ(rocksdb::get_perf_context()->get_from_memtable_count, 1u);
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 1);

  clock_.AdvanceSeconds(5);
  EXPECT_EQ(Read("aging"), "other");
  EXPECT_EQ(sink_->CounterSum("corvane.lru.update_total"), 1);
  EXPECT_EQ(Read("aging"), "other");
  EXPECT_EQ(sink_->CounterSum("corvane.lru.skip_total"), 2);
  EXPECT_EQ(StoreTestAccess::Scan(*store_, Family::kLruIndex).size(), 2u);
  clock_.AdvanceSeconds(56);  // "fresh" is 61 s old
  EXPECT_EQ(Read("fresh"), "<NotFound: Object expired>");
  EXPECT_EQ(sink_->CounterSum("corvane.get.expired_total"), 1);
  EXPECT_CONSISTENT(*store_);
}

// A Get of a value larger than the cache admits reads it from the database
// every time; a store opened with no cache has none.
TEST_F(ReadCacheTest, SizeBoundsWhatIsCached) {
  options_.read_cache_bytes = 128 * 1024;  // admits values up to about 1 KiB
  Open();
  const std::string small(512, 's');
  const std::string large(4096, 'l');
  MustSucceed(store_->Put("small", small));
  MustSucceed(store_->Put("large", large));
  EXPECT_EQ(Read("small"), small);
  EXPECT_EQ(Read("large"), large);
  EXPECT_TRUE(StoreTestAccess::ReadCacheHolds(*store_, "small"));
  EXPECT_FALSE(StoreTestAccess::ReadCacheHolds(*store_, "large"));

  options_.read_cache_bytes = 0;
  Reopen();
  EXPECT_EQ(Read("small"), small);
  EXPECT_FALSE(StoreTestAccess::ReadCacheHolds(*store_, "small"));
}

// The read cache's own figures move with its lookups: a Get answered from
// the cache counts two hits (the key's id, the object), one that reads the
// database two misses, a missing key one; the sink's gauges carry them,
// apart from the block cache's counters, and a store without a cache
// reports zeros.
TEST_F(ReadCacheTest, StatsCountHitsMissesAndBytesHeld) {
  options_.read_cache_bytes = 1 << 20;
  Open();
  MustSucceed(store_->Put("k", "value"));
  Reopen();  // the put left the key's id in the cache: start without it
  ReadCacheStats before;
  MustSucceed(store_->GetReadCacheStats(&before));
  EXPECT_EQ(before.capacity_bytes, 1u << 20);
  EXPECT_EQ(Read("k"), "value");
  ReadCacheStats filled;
  MustSucceed(store_->GetReadCacheStats(&filled));
  EXPECT_EQ(filled.misses - before.misses, 2u);
  EXPECT_EQ(filled.hits, before.hits);
  EXPECT_GT(filled.bytes_held, before.bytes_held);
  EXPECT_EQ(Read("k"), "value");
  EXPECT_TRUE(Read("missing")[0] == '<');
  ReadCacheStats after;
  MustSucceed(store_->GetReadCacheStats(&after));
  EXPECT_EQ(after.hits - filled.hits, 2u);
  EXPECT_EQ(after.misses - filled.misses, 1u);
  EXPECT_EQ(after.bytes_held, filled.bytes_held);

  sink_->Clear();
  store_->EmitReadCacheMetrics();
  EXPECT_EQ(sink_->GaugeValues("corvane.read_cache.hits"),
            std::vector<double>{static_cast<double>(after.hits)});
  EXPECT_EQ(sink_->GaugeValues("corvane.read_cache.misses"),
            std::vector<double>{static_cast<double>(after.misses)});
  EXPECT_EQ(sink_->GaugeValues("corvane.read_cache.bytes_held"),
            std::vector<double>{static_cast<double>(after.bytes_held)});
  EXPECT_EQ(sink_->GaugeValues("corvane.read_cache.capacity_bytes"),
            std::vector<double>{1 << 20});
  EXPECT_EQ(sink_->Count("corvane.cache.hit_total"), 0u);
  sink_->Clear();
  store_->EmitCacheMetrics();  // the block cache's report stays its own
  EXPECT_TRUE(sink_->GaugeValues("corvane.read_cache.hits").empty());

  options_.read_cache_bytes = 0;
  Reopen();
  EXPECT_EQ(Read("k"), "value");
  ReadCacheStats none;
  MustSucceed(store_->GetReadCacheStats(&none));
  const uint64_t zero = 0;
  EXPECT_EQ(std::tie(none.hits, none.misses, none.bytes_held,
                     none.capacity_bytes),
            std::tie(zero, zero, zero, zero));
  EXPECT_EQ(store_->GetReadCacheStats(nullptr).ToString(),
            "Invalid argument: stats is null");
  store_->Close();
  EXPECT_EQ(store_->GetReadCacheStats(&none).ToString(),
            "Invalid argument: db is closed");
  sink_->Clear();
  store_->EmitReadCacheMetrics();  // closed: nothing
  EXPECT_TRUE(sink_->emissions().empty());
}

// Many more hot values than fit: the cache stays within its bound and
// answers every key right.
TEST_F(ReadCacheTest, EvictsBeyondItsCapacity) {
  options_.read_cache_bytes = 64 * 1024;
  Open();
  for (int i = 0; i < 400; ++i) {
    const std::string key = "key" + std::to_string(i);
    MustSucceed(store_->Put(key, std::string(300, 'a' + i % 26) + key));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) {
      const std::string key = "key" + std::to_string(i);
      ASSERT_EQ(Read(key), std::string(300, 'a' + i % 26) + key);
    }
  }
  int held = 0;
  for (int i = 0; i < 400; ++i) {
    held += StoreTestAccess::ReadCacheHolds(*store_, "key" + std::to_string(i));
  }
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 400);
}

// A cache of 1 MiB whose entries for kHot keys were each read kHotReads
// times while it had room, beside kCold keys not read yet: a scan of the
// cold keys passes more than twice the capacity through it.
class ReadCacheAdmissionTest : public ReadCacheFixture {
 protected:
  static constexpr int kHot = 32;
  static constexpr int kCold = 600;
  static constexpr int kHotReads = 6;

  static std::string Hot(int i) { return "hot" + std::to_string(i); }
  static std::string Cold(int i) { return "cold" + std::to_string(i); }
  static std::string ValueOf(const std::string& key) {
    return std::string(4000, 'v') + key;
  }

  void SetUp() override {
    options_.read_cache_bytes = 1 << 20;
    Open();
    for (int i = 0; i < kHot; ++i) {
      MustSucceed(store_->Put(Hot(i), ValueOf(Hot(i))));
    }
    for (int i = 0; i < kCold; ++i) {
      MustSucceed(store_->Put(Cold(i), ValueOf(Cold(i))));
    }
    for (int round = 0; round < kHotReads; ++round) {
      for (int i = 0; i < kHot; ++i) ASSERT_EQ(Read(Hot(i)), ValueOf(Hot(i)));
    }
  }
  void ScanColdKeys() {
    for (int i = 0; i < kCold; ++i) {
      ASSERT_EQ(Read(Cold(i)), ValueOf(Cold(i)));
    }
  }
  bool Holds(const std::string& key) {
    return StoreTestAccess::ReadCacheHolds(*store_, key);
  }
};

// Keys read once do not displace keys read often, and a key then read
// again and again takes a place.
TEST_F(ReadCacheAdmissionTest, AScanLeavesTheOftenReadKeys) {
  ScanColdKeys();
  for (int i = 0; i < kHot; ++i) EXPECT_TRUE(Holds(Hot(i))) << Hot(i);
  const std::string newly_hot = Cold(kCold / 2);
  for (int round = 0; round < 3 * kHotReads; ++round) {
    ASSERT_EQ(Read(newly_hot), ValueOf(newly_hot));
  }
  EXPECT_TRUE(Holds(newly_hot));
}

// A key the full cache refused, rebound, then read until the cache takes
// it: the cache answers the value written last, through Get and GetMany.
TEST_F(ReadCacheAdmissionTest, AnEntryAdmittedAfterAWriteHoldsTheNewValue) {
  ScanColdKeys();
  const std::string key = "late";
  MustSucceed(store_->Put(key, "first"));
  ASSERT_EQ(Read(key), "first");
  ASSERT_FALSE(Holds(key));
  MustSucceed(store_->Put(key, "rebound"));
  for (int round = 0; round < 3 * kHotReads; ++round) {
    ASSERT_EQ(Read(key), "rebound");
  }
  ASSERT_TRUE(Holds(key));
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  MustSucceed(store_->GetMany({key, Hot(0)}, &values, &statuses));
  EXPECT_EQ(values, (std::vector<std::string>{"rebound", ValueOf(Hot(0))}));
}

// Readers of hot keys beside a writer that rebinds and deletes them: a
// reader sees only values its key held (each value names its key and its
// place in the writer's sequence) and never one older than a value it saw
// before.
TEST_F(ReadCacheTest, ConcurrentReadersSeeOnlyValuesTheKeyHeldInOrder) {
  Open();
  constexpr int kKeyCount = 4;
  constexpr int kWrites = 3000;
  auto key_of = [](int k) { return "hot" + std::to_string(k); };
  auto value_of = [&](int k, int seq) {
    return key_of(k) + "#" + std::to_string(seq);
  };
  for (int k = 0; k < kKeyCount; ++k) {
    MustSucceed(store_->Put(key_of(k), value_of(k, 0)));
  }
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  auto reader = [&] {
    std::vector<int> last_seen(kKeyCount, -1);
    std::string value;
    while (!done.load()) {
      for (int k = 0; k < kKeyCount; ++k) {
        const rocksdb::Status s = store_->Get(key_of(k), &value);
        if (s.IsNotFound()) continue;
        const std::string prefix = key_of(k) + "#";
        if (!s.ok() || value.compare(0, prefix.size(), prefix) != 0) {
          ++faults;
          continue;
        }
        const int seq = std::stoi(value.substr(prefix.size()));
        if (seq < last_seen[k]) ++faults;
        last_seen[k] = seq;
      }
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (int seq = 1; seq <= kWrites; ++seq) {
    const int k = seq % kKeyCount;
    if (seq % 7 == 0) {
      EXPECT_TRUE(store_->Delete(key_of(k)).ok());
    } else if (seq % 5 == 0) {
      // Two keys in one batch.
      EXPECT_TRUE(store_
                      ->PutMany({{key_of(k), value_of(k, seq)},
                                 {key_of((k + 1) % kKeyCount),
                                  value_of((k + 1) % kKeyCount, seq)}})
                      .ok());
    } else {
      EXPECT_TRUE(store_->Put(key_of(k), value_of(k, seq)).ok());
    }
  }
  done.store(true);
  first.join();
  second.join();
  EXPECT_EQ(faults.load(), 0);

  std::map<std::string, std::string> cached;
  for (int k = 0; k < kKeyCount; ++k) cached[key_of(k)] = Read(key_of(k));
  options_.read_cache_bytes = 0;
  Reopen();
  for (int k = 0; k < kKeyCount; ++k) {
    EXPECT_EQ(cached[key_of(k)], Read(key_of(k))) << key_of(k);
  }
}

}  // namespace
}  // namespace corvane::test
