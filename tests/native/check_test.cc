// Copyright (c) corvane developers.
//
// Store::Check: each kind of damage planted in the families is reported
// under its own counter and nothing else; what maintenance and expiry
// leave behind is not damage; verify_content finds changed value bytes
// under the hash rule Put uses; one snapshot keeps the walk exact while
// writers run.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "format/records.h"
#include "support/store_fixture.h"
#include "util/coding.h"

namespace corvane::test {
namespace {

using internal::EncodeRefcount;
using internal::MakeLRUKey;
using internal::ObjectMeta;

using Counter = uint64_t CheckReport::*;

constexpr Family kFamilies[] = {Family::kUserKv,     Family::kObjectStore,
                                Family::kContentHashIndex, Family::kRefcount,
                                Family::kObjectMeta, Family::kLruIndex};

// Every fault counter, with its name for messages.
const std::vector<std::pair<const char*, Counter>>& FaultCounters() {
  static const std::vector<std::pair<const char*, Counter>> counters = {
      {"malformed_keys", &CheckReport::malformed_keys},
      {"missing_values", &CheckReport::missing_values},
      {"missing_metadata", &CheckReport::missing_metadata},
      {"missing_counts", &CheckReport::missing_counts},
      {"missing_content_hash_entries",
       &CheckReport::missing_content_hash_entries},
      {"missing_lru_entries", &CheckReport::missing_lru_entries},
      {"count_mismatches", &CheckReport::count_mismatches},
      {"malformed_counts", &CheckReport::malformed_counts},
      {"malformed_metadata", &CheckReport::malformed_metadata},
      {"dangling_content_hash_entries",
       &CheckReport::dangling_content_hash_entries},
      {"mismatched_content_hash_entries",
       &CheckReport::mismatched_content_hash_entries},
      {"lru_time_mismatches", &CheckReport::lru_time_mismatches},
      {"dangling_lru_entries", &CheckReport::dangling_lru_entries},
      {"extra_lru_entries", &CheckReport::extra_lru_entries},
      {"malformed_lru_entries", &CheckReport::malformed_lru_entries},
      {"size_mismatches", &CheckReport::size_mismatches},
      {"content_mismatches", &CheckReport::content_mismatches},
  };
  return counters;
}

// The non-zero fault counters of `report`, by name.
std::map<std::string, uint64_t> Faults(const CheckReport& report) {
  std::map<std::string, uint64_t> faults;
  for (const auto& [name, counter] : FaultCounters()) {
    if (report.*counter != 0) faults[name] = report.*counter;
  }
  return faults;
}

class CheckTest : public StoreFixture {
 public:
  CheckReport RunCheck(bool verify_content = false) {
    CheckReport report;
    rocksdb::Status s = store_->Check(&report, verify_content);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return report;
  }

  void Plant(Family family, std::string_view key, std::string_view value) {
    ASSERT_TRUE(StoreTestAccess::Put(*store_, family, key, value).ok());
  }
  void Remove(Family family, std::string_view key) {
    ASSERT_TRUE(StoreTestAccess::Delete(*store_, family, key).ok());
  }

  // Every record of every family, to put a damaged store back as it was.
  using Records =
      std::map<Family, std::vector<std::pair<std::string, std::string>>>;
  Records SaveAll() {
    Records records;
    for (Family family : kFamilies) {
      records[family] = StoreTestAccess::Scan(*store_, family);
    }
    return records;
  }
  void RestoreAll(const Records& records) {
    for (const auto& [family, saved] : records) {
      for (const auto& [key, value] : StoreTestAccess::Scan(*store_, family)) {
        Remove(family, key);
      }
      for (const auto& [key, value] : saved) Plant(family, key, value);
    }
  }

  ObjectMeta MetaOf(const std::string& id) {
    std::string raw;
    EXPECT_TRUE(
        StoreTestAccess::Get(*store_, Family::kObjectMeta, id, &raw).ok());
    ObjectMeta meta;
    ObjectMeta::Deserialize(raw, &meta);
    return meta;
  }
};

// A store of three keys and two objects: "a" and "b" share "alpha", "c"
// holds "gamma". Each case damages it in one way.
TEST_F(CheckTest, EachPlantedFaultIsReportedUnderItsOwnKind) {
  struct Case {
    const char* name;
    // Damages the store; `alpha` is the id of the shared object.
    std::function<void(CheckTest*, const std::string& alpha)> plant;
    std::map<std::string, uint64_t> expected;
  };
  const std::string stray_id(16, '\x5a');
  const std::string stray_hash(32, '\x6b');
  const Case cases[] = {
      {"value deleted",
       [](CheckTest* t, const std::string& id) {
         t->Remove(Family::kObjectStore, id);
       },
       {{"missing_values", 1}}},
      {"metadata deleted",
       [](CheckTest* t, const std::string& id) {
         t->Remove(Family::kObjectMeta, id);
       },
       {{"missing_metadata", 1}}},
      {"count deleted",
       [](CheckTest* t, const std::string& id) {
         t->Remove(Family::kRefcount, id);
       },
       {{"missing_counts", 1}}},
      {"content-hash entry deleted",
       [](CheckTest* t, const std::string& id) {
         t->Remove(Family::kContentHashIndex, t->MetaOf(id).content_hash);
       },
       {{"missing_content_hash_entries", 1}}},
      {"LRU entry deleted",
       [](CheckTest* t, const std::string& id) {
         t->Remove(Family::kLruIndex,
                   MakeLRUKey(t->MetaOf(id).last_access_us, id));
       },
       {{"missing_lru_entries", 1}}},
      {"count raised",
       [](CheckTest* t, const std::string& id) {
         t->Plant(Family::kRefcount, id, EncodeRefcount(3));
       },
       {{"count_mismatches", 1}}},
      {"count of 7 bytes",
       [](CheckTest* t, const std::string& id) {
         t->Plant(Family::kRefcount, id, std::string(7, '\0'));
       },
       {{"malformed_counts", 1}}},
      {"key added without its count",
       [](CheckTest* t, const std::string& id) {
         t->Plant(Family::kUserKv, "d", id);
       },
       {{"count_mismatches", 1}}},
      {"key holding 3 bytes",
       [](CheckTest* t, const std::string&) {
         t->Plant(Family::kUserKv, "d", "abc");
       },
       {{"malformed_keys", 1}}},
      // The metadata's hash no longer matches the index entry, which is
      // therefore also reported.
      {"metadata hash cut to 31 bytes",
       [](CheckTest* t, const std::string& id) {
         ObjectMeta meta = t->MetaOf(id);
         meta.content_hash.pop_back();
         t->Plant(Family::kObjectMeta, id, meta.Serialize());
       },
       {{"malformed_metadata", 1}, {"mismatched_content_hash_entries", 1}}},
      {"content-hash entry naming a missing object",
       [&](CheckTest* t, const std::string&) {
         t->Plant(Family::kContentHashIndex, stray_hash, stray_id);
       },
       {{"dangling_content_hash_entries", 1}}},
      {"second content-hash entry naming the object",
       [&](CheckTest* t, const std::string& id) {
         t->Plant(Family::kContentHashIndex, stray_hash, id);
       },
       {{"mismatched_content_hash_entries", 1}}},
      {"LRU entry moved to another time",
       [](CheckTest* t, const std::string& id) {
         const uint64_t time = t->MetaOf(id).last_access_us;
         t->Remove(Family::kLruIndex, MakeLRUKey(time, id));
         t->Plant(Family::kLruIndex, MakeLRUKey(time + 1, id), "");
       },
       {{"lru_time_mismatches", 1}}},
      {"second LRU entry",
       [](CheckTest* t, const std::string& id) {
         t->Plant(Family::kLruIndex,
                  MakeLRUKey(t->MetaOf(id).last_access_us + 5, id), "");
       },
       {{"extra_lru_entries", 1}}},
      {"two LRU entries, neither at the access time",
       [](CheckTest* t, const std::string& id) {
         const uint64_t time = t->MetaOf(id).last_access_us;
         t->Remove(Family::kLruIndex, MakeLRUKey(time, id));
         t->Plant(Family::kLruIndex, MakeLRUKey(time - 1, id), "");
         t->Plant(Family::kLruIndex, MakeLRUKey(time + 1, id), "");
       },
       {{"extra_lru_entries", 1}, {"lru_time_mismatches", 1}}},
      {"LRU entry naming a missing object",
       [&](CheckTest* t, const std::string&) {
         t->Plant(Family::kLruIndex, MakeLRUKey(1, stray_id), "");
       },
       {{"dangling_lru_entries", 1}}},
      {"LRU key of 10 bytes",
       [](CheckTest* t, const std::string&) {
         t->Plant(Family::kLruIndex, std::string(10, '\x01'), "");
       },
       {{"malformed_lru_entries", 1}}},
      {"LRU entry of an object without timestamps",
       [](CheckTest* t, const std::string& id) {
         // Legacy metadata: the record is the bare content hash.
         t->Plant(Family::kObjectMeta, id, t->MetaOf(id).content_hash);
       },
       {{"extra_lru_entries", 1}}},
      {"value grown by one byte",
       [](CheckTest* t, const std::string& id) {
         t->Plant(Family::kObjectStore, id, "alpha!");
       },
       {{"size_mismatches", 1}}},
  };
  Open();
  ASSERT_TRUE(store_->Put("a", "alpha").ok());
  ASSERT_TRUE(store_->Put("b", "alpha").ok());
  ASSERT_TRUE(store_->Put("c", "gamma").ok());
  const std::string alpha = ObjectIdOf("a");
  const Records intact = SaveAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreAll(intact);
    ASSERT_TRUE(RunCheck().consistent());
    c.plant(this, alpha);

    const CheckReport report = RunCheck();
    EXPECT_EQ(Faults(report), c.expected);
    EXPECT_FALSE(report.consistent());
    EXPECT_EQ(report.faults(), report.problems.size())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.dangling_keys, 0u);
  }
}

TEST_F(CheckTest, CountsWhatItWalked) {
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store_->Put("a", "alpha").ok());
  ASSERT_TRUE(store_->Put("b", "alpha").ok());
  ASSERT_TRUE(store_->Put("c", "gamma").ok());
  ASSERT_TRUE(store_->Put("d", "delta").ok());
  ASSERT_TRUE(store_->Delete("d").ok());  // an orphan: count 0, no keys

  const CheckReport report = RunCheck();
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.keys, 3u);
  EXPECT_EQ(report.objects, 3u);
  EXPECT_EQ(report.content_hash_entries, 3u);
  EXPECT_EQ(report.lru_entries, 3u);
  EXPECT_EQ(report.total_bytes, 15u);
  EXPECT_EQ(report.values_verified, 0u);
  EXPECT_EQ(RunCheck(/*verify_content=*/true).values_verified, 3u);
}

// What maintenance and expiry leave is expected: keys of removed objects,
// an expired object whose content a newer object holds, legacy metadata
// without an LRU entry.
TEST_F(CheckTest, StatesLeftByMaintenanceAndExpiryAreNotFaults) {
  options_.default_ttl_seconds = 10;
  Open();
  ASSERT_TRUE(store_->Put("old", "shared").ok());
  ASSERT_TRUE(store_->Put("legacy", "plain").ok());
  clock_.AdvanceSeconds(11);
  // "old"'s object has expired: Put stores the content again.
  ASSERT_TRUE(store_->Put("new", "shared").ok());
  ASSERT_NE(ObjectIdOf("old"), ObjectIdOf("new"));

  CheckReport report = RunCheck();
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.superseded_objects, 1u);

  // Legacy metadata: the bare content hash, and no LRU entry.
  const std::string legacy = ObjectIdOf("legacy");
  const ObjectMeta meta = MetaOf(legacy);
  Remove(Family::kLruIndex, MakeLRUKey(meta.last_access_us, legacy));
  Plant(Family::kObjectMeta, legacy, meta.content_hash);
  report = RunCheck(/*verify_content=*/true);
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);

  // Sweep removes the expired object and leaves its key.
  uint64_t swept = 0;
  ASSERT_TRUE(store_->Sweep(&swept).ok());
  ASSERT_EQ(swept, 1u);
  report = RunCheck();
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.dangling_keys, 1u);
  EXPECT_EQ(report.superseded_objects, 0u);

  // Prune removes the newer object; the legacy one has no times to judge.
  clock_.AdvanceSeconds(5);
  uint64_t pruned = 0;
  ASSERT_TRUE(store_->Prune(/*max_age_seconds=*/1, 0, &pruned).ok());
  ASSERT_EQ(pruned, 1u);
  report = RunCheck();
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.objects, 1u);
  EXPECT_EQ(report.dangling_keys, 2u);
}

// An expired object can outlive the newer object that took over its
// content: removing the newer one, by whichever path, takes the
// content-hash entry with it, and the expired object is left with no entry
// at all. That is expiry's leftover, not damage; and once a third object
// holds the content, the expired one is superseded by it as before.
TEST_F(CheckTest, ExpiredObjectOutlivingItsSuccessorIsNotAFault) {
  struct RemovalCase {
    const char* name;
    bool enable_gc;
    std::function<void(Store&)> remove_newer;
  };
  const RemovalCase cases[] = {
      {"delete of its last key", true,
       [](Store& store) { ASSERT_TRUE(store.Delete("new").ok()); }},
      {"overwrite of its last key", true,
       [](Store& store) { ASSERT_TRUE(store.Put("new", "other").ok()); }},
      // Eviction passes over the expired object, an orphan here.
      {"eviction", false,
       [](Store& store) {
         ASSERT_TRUE(store.Delete("old").ok());
         uint64_t evicted = 0;
         ASSERT_TRUE(store.EvictLRU(0, &evicted).ok());
         ASSERT_EQ(evicted, 1u);
       }},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    options_.default_ttl_seconds = 10;
    options_.enable_gc = c.enable_gc;
    Open();
    ASSERT_TRUE(store_->Put("old", "shared").ok());
    clock_.AdvanceSeconds(11);
    ASSERT_TRUE(store_->Put("new", "shared").ok());
    const std::string old_id = ObjectIdOf("old");
    const std::string new_id = ObjectIdOf("new");
    ASSERT_NE(old_id, new_id);

    c.remove_newer(*store_);
    ASSERT_FALSE(ObjectExists(new_id));
    ASSERT_TRUE(ObjectExists(old_id));
    CheckReport report = RunCheck();
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.superseded_objects, 1u);

    // Stored again, the content has a new object that supersedes it.
    ASSERT_TRUE(store_->Put("third", "shared").ok());
    report = RunCheck();
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.superseded_objects, 1u);

    store_.reset();
    std::filesystem::remove_all(path());
  }
}

// Values are hashed again as Put hashed them: under the store's
// normalization mode, and as they are above normalization_max_bytes.
TEST_F(CheckTest, VerifyContentFindsChangedBytesUnderEachHashRule) {
  struct Case {
    const char* name;
    NormalizationMode mode;
    uint64_t normalization_max_bytes;
    std::string value;
    std::string same_length_change;
  };
  const Case cases[] = {
      {"no normalization", NormalizationMode::NONE, 0, "hello  world",
       "hello  worle"},
      {"whitespace", NormalizationMode::WHITESPACE, 0, "hello  world",
       "jello  world"},
      {"whitespace, value above the limit", NormalizationMode::WHITESPACE, 4,
       " hello  world ", " hello  world!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_.normalization_mode = c.mode;
    options_.normalization_max_bytes = c.normalization_max_bytes;
    ASSERT_TRUE(Store::Open(dir.path(), &store_, options_).ok());
    ASSERT_TRUE(store_->Put("k", c.value).ok());
    const std::string id = ObjectIdOf("k");

    CheckReport report = RunCheck(/*verify_content=*/true);
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.values_verified, 1u);

    Plant(Family::kObjectStore, id, c.same_length_change);
    EXPECT_TRUE(RunCheck().consistent()) << "found only when verifying";
    report = RunCheck(/*verify_content=*/true);
    EXPECT_EQ(Faults(report),
              (std::map<std::string, uint64_t>{{"content_mismatches", 1}}));

    Plant(Family::kObjectStore, id, c.value + "x");
    report = RunCheck(/*verify_content=*/true);
    EXPECT_EQ(Faults(report),
              (std::map<std::string, uint64_t>{{"content_mismatches", 1},
                                               {"size_mismatches", 1}}));
    store_.reset();
  }
}

TEST_F(CheckTest, KeepsTheFirstHundredDescriptionsAndCountsAll) {
  Open();
  for (uint64_t i = 0; i < 150; ++i) {
    Plant(Family::kLruIndex, MakeLRUKey(i, std::string(16, '\x01')), "");
  }
  const CheckReport report = RunCheck();
  EXPECT_EQ(report.dangling_lru_entries, 150u);
  EXPECT_EQ(report.problems.size(), 1u);  // one line for the one id

  for (uint64_t i = 0; i < 150; ++i) {
    std::string id(16, '\x02');
    id[0] = static_cast<char>(i);
    Plant(Family::kRefcount, id, EncodeRefcount(0));
  }
  const CheckReport many = RunCheck();
  EXPECT_EQ(many.missing_values, 150u);
  EXPECT_EQ(many.problems.size(), CheckReport::kMaxProblems);
}

TEST_F(CheckTest, RefusesAClosedStoreAndANullReport) {
  Open();
  EXPECT_EQ(store_->Check(nullptr).ToString(),
            "Invalid argument: report is null");
  store_->Close();
  CheckReport report;
  EXPECT_EQ(store_->Check(&report).ToString(),
            "Invalid argument: db is closed");
}

// Writers change several families per commit; a walk that mixed states
// from different commits would report faults that are not there. The
// store is large enough for commits to land while one walk runs.
TEST_F(CheckTest, WalkIsExactWhileWritersRun) {
  Open();
  auto key = [](uint64_t i) { return "k" + std::to_string(i % 1000); };
  auto value = [](uint64_t i) { return "v" + std::to_string(i % 37); };
  for (uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(store_->Put(key(i), value(i)).ok());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(); i += 7) {
      if (i % 5 == 4) {
        store_->Delete(key(i)).PermitUncheckedError();
      } else {
        ASSERT_TRUE(store_->Put(key(i), value(i / 3)).ok());
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    const CheckReport report = RunCheck();
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.dangling_keys, 0u);
  }
  stop.store(true);
  writer.join();
}

}  // namespace
}  // namespace corvane::test
