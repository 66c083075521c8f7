// Copyright (c) corvane developers.
//
// GetReport against a model of keys and objects through puts,
// overwrites, deletes, eviction, pruning and sweep; the report's table of
// figures and the last report; RemoveDanglingKeys, alone and racing puts
// that reuse the keys it removes.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/maintenance_fixture.h"

namespace corvane::test {
namespace {

// What the store should hold: each key's value, and the values of objects
// that maintenance removed (their keys dangle) or that no key names.
struct Model {
  std::map<std::string, std::string> keys;
  std::set<std::string> gone_values;
  std::set<std::string> orphan_values;

  StoreReport Expected() const {
    StoreReport usage;
    std::set<std::string> stored = orphan_values;
    for (const auto& [key, value] : keys) {
      ++usage.total_keys;
      if (gone_values.count(value) != 0) {
        ++usage.dangling_keys;
        continue;
      }
      ++usage.live_keys;
      usage.logical_bytes += value.size();
      stored.insert(value);
    }
    for (const std::string& value : stored) usage.total_bytes += value.size();
    usage.total_objects = stored.size();
    usage.orphaned_objects = orphan_values.size();
    usage.bytes_saved = usage.logical_bytes > usage.total_bytes
                            ? usage.logical_bytes - usage.total_bytes
                            : 0;
    return usage;
  }
};

class StoreReportTest : public MaintenanceFixture {
 protected:
  void SetUp() override {
    options_.enable_gc = false;  // deletes leave orphans, for sweep
    Open();
  }

  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->Put(key, value).ok());
    model_.keys[key] = value;
  }

  void ExpectModel(const char* step) {
    SCOPED_TRACE(step);
    StoreReport usage;
    rocksdb::Status s = store_->GetReport(&usage);
    ASSERT_TRUE(s.ok()) << s.ToString();
    const StoreReport expected = model_.Expected();
    EXPECT_EQ(usage.total_keys, expected.total_keys);
    EXPECT_EQ(usage.live_keys, expected.live_keys);
    EXPECT_EQ(usage.dangling_keys, expected.dangling_keys);
    EXPECT_EQ(usage.logical_bytes, expected.logical_bytes);
    EXPECT_EQ(usage.total_bytes, expected.total_bytes);
    EXPECT_EQ(usage.bytes_saved, expected.bytes_saved);
    EXPECT_EQ(usage.total_objects, expected.total_objects);
    EXPECT_EQ(usage.orphaned_objects, expected.orphaned_objects);
    if (expected.total_bytes == 0) {
      EXPECT_EQ(usage.logical_to_total_ratio, 0.0);
    } else {
      EXPECT_DOUBLE_EQ(usage.logical_to_total_ratio,
                       static_cast<double>(expected.logical_bytes) /
                           static_cast<double>(expected.total_bytes));
    }
    // The figures the other calls give agree with these.
    HealthStats health;
    ASSERT_TRUE(store_->GetHealth(&health).ok());
    EXPECT_EQ(health.total_keys, usage.total_keys);
    EXPECT_EQ(health.total_objects, usage.total_objects);
    EXPECT_EQ(health.total_bytes, usage.total_bytes);
    DiskUsage disk;
    ASSERT_TRUE(store_->GetDiskUsage(&disk).ok());
    // Nothing is written meanwhile (writes commit to the log only).
    EXPECT_EQ(usage.wal_bytes, disk.wal_bytes);
    EXPECT_EQ(usage.table_bytes, disk.table_bytes);
    if (expected.total_keys != 0) EXPECT_GT(usage.disk_bytes, 0u);
  }

  Model model_;
};

TEST_F(StoreReportTest, FollowsTheModelThroughWritesAndMaintenance) {
  ExpectModel("empty");
  const std::string shared(1000, 's');
  const std::string unique(300, 'u');
  const std::string old_value(5000, 'o');
  for (int i = 0; i < 4; ++i) Put("shared-" + std::to_string(i), shared);
  Put("unique", unique);
  ExpectModel("puts");  // 4 keys share one object: 4000 logical, 1000 stored

  Put("shared-3", unique);  // overwrite onto an existing object
  ExpectModel("overwrite");

  ASSERT_TRUE(store_->Delete("unique").ok());
  model_.keys.erase("unique");
  ExpectModel("delete of one of two keys");

  Put("lonely", "only once");
  ASSERT_TRUE(store_->Delete("lonely").ok());
  model_.keys.erase("lonely");
  model_.orphan_values.insert("only once");
  ExpectModel("delete leaving an orphan");

  EXPECT_EQ(Sweep(), 1u);
  model_.orphan_values.clear();
  ExpectModel("sweep");

  // The oldest object goes by age: its keys dangle.
  Put("old-1", old_value);
  Put("old-2", old_value);
  clock_.AdvanceSeconds(100);
  Put("new", "recent");
  // Touch the values put before the clock moved, so that only "old-*" is
  // idle.
  for (const char* key : {"shared-0", "shared-3", "new"}) Read(key);
  EXPECT_EQ(Prune(0, 50), 1u);
  model_.gone_values.insert(old_value);
  ExpectModel("prune");

  // Eviction of everything but the most recently read object.
  uint64_t total = 0;
  ASSERT_TRUE(store_->RecountTotalBytes(&total).ok());
  Read("new");
  clock_.AdvanceSeconds(1);
  Read("new");
  EXPECT_EQ(Evict(std::string("recent").size()), 2u);
  model_.gone_values.insert(shared);
  model_.gone_values.insert(unique);
  ExpectModel("eviction");

  uint64_t removed = 0;
  ASSERT_TRUE(store_->RemoveDanglingKeys(&removed).ok());
  EXPECT_EQ(removed, 6u);  // shared-0..3, old-1 and old-2
  for (auto it = model_.keys.begin(); it != model_.keys.end();) {
    it = model_.gone_values.count(it->second) ? model_.keys.erase(it)
                                               : std::next(it);
  }
  model_.gone_values.clear();
  ExpectModel("dangling keys removed");
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report).ok());
  EXPECT_TRUE(report.consistent());
  EXPECT_EQ(report.dangling_keys, 0u);
}

// One walk gives the health figures and the space figures: GetHealth's
// record is the report's, under the same names in the table, and either
// call leaves its report as the last one, which ages with the clock.
TEST_F(StoreReportTest, HealthAndSpaceComeFromOneReportKeptAsTheLast) {
  StoreReport last;
  EXPECT_EQ(store_->GetLastReport(&last).ToString(),
            "NotFound: no report yet");
  for (const char* key : {"a", "b", "c"}) Put(key, "shared");
  Put("d", "own");
  HealthStats health;
  ASSERT_TRUE(store_->GetHealth(&health).ok());
  EXPECT_EQ(health.dedup_ratio, 2.0);  // keys per object
  ASSERT_TRUE(store_->GetLastReport(&last).ok());
  EXPECT_EQ(last.report_age_s, 0u);
  const HealthStats kept = last.Health();
  EXPECT_EQ(std::tie(kept.total_keys, kept.total_objects, kept.total_bytes,
                     kept.dedup_ratio),
            std::tie(health.total_keys, health.total_objects,
                     health.total_bytes, health.dedup_ratio));

  StoreReport report;
  ASSERT_TRUE(store_->GetReport(&report).ok());
  EXPECT_EQ(report.dedup_ratio, 2.0);
  EXPECT_EQ(report.logical_bytes, 3 * 6 + 3u);
  EXPECT_EQ(report.total_bytes, 6 + 3u);
  EXPECT_DOUBLE_EQ(report.logical_to_total_ratio, 21.0 / 9.0);
  // Every file of the directory: more than the tables and the log.
  EXPECT_GT(report.disk_bytes, report.table_bytes + report.wal_bytes);
  EXPECT_EQ(report.running_total_bytes, 9u);

  // The table: one name per figure; the HealthStats figures first, in the
  // record's order, with the record's values.
  std::set<std::string> names;
  std::vector<std::string> health_names;
  for (const StoreReport::Figure& f : report.Figures()) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    if ((f.groups & StoreReport::kHealth) != 0) health_names.push_back(f.name);
    if (std::string(f.name) == "dedup_ratio") EXPECT_EQ(f.ratio, 2.0);
    if (std::string(f.name) == "disk_bytes") {
      EXPECT_EQ(f.count, report.disk_bytes);
    }
  }
  EXPECT_EQ(health_names,
            (std::vector<std::string>{
                "total_keys", "total_objects", "total_bytes",
                "expired_objects", "orphaned_objects", "oldest_object_age_s",
                "newest_access_age_s", "dedup_ratio"}));

  clock_.AdvanceSeconds(90);
  Put("e", "later");
  ASSERT_TRUE(store_->GetLastReport(&last).ok());
  EXPECT_EQ(last.report_age_s, 90u);
  EXPECT_EQ(last.total_keys, 4u);  // as of the report, not now
}

TEST_F(StoreReportTest, RefusesNullOutputs) {
  EXPECT_EQ(store_->GetReport(nullptr).ToString(),
            "Invalid argument: report is null");
  EXPECT_EQ(store_->GetLastReport(nullptr).ToString(),
            "Invalid argument: report is null");
  EXPECT_EQ(store_->RemoveDanglingKeys(nullptr).ToString(),
            "Invalid argument: removed_count is null");
  store_->Close();
  StoreReport usage;
  uint64_t removed = 0;
  EXPECT_EQ(store_->GetReport(&usage).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->GetLastReport(&usage).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->RemoveDanglingKeys(&removed).ToString(),
            "Invalid argument: db is closed");
}

TEST_F(StoreReportTest, AReaderReadsTheFiguresAndRemovesNothing) {
  Put("k", "value");
  Put("j", "value");
  store_->Close();
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(path(), &reader, options_).ok());
  StoreReport usage;
  ASSERT_TRUE(reader->GetReport(&usage).ok());
  EXPECT_EQ(usage.logical_bytes, 10u);
  EXPECT_EQ(usage.total_bytes, 5u);
  uint64_t removed = 99;
  EXPECT_EQ(reader->RemoveDanglingKeys(&removed).ToString(),
            "Invalid argument: store is open read-only");
  std::unique_ptr<KeyCursor> cursor;
  ASSERT_TRUE(reader->NewKeyCursor(KeyCursorOptions(), &cursor).ok());
  std::vector<std::string> keys;
  ASSERT_TRUE(cursor->Next(10, &keys, nullptr).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"j", "k"}));
}

class RemoveDanglingKeysTest : public MaintenanceFixture {
 protected:
  void SetUp() override { Open(); }

  // Puts `value` under each key, then prunes the object by age: the keys
  // dangle. Returns the object's id.
  std::string MakeDangling(const std::vector<std::string>& keys,
                           const std::string& value) {
    for (const std::string& key : keys) PutValue(key, value);
    const std::string id = ObjectIdOf(keys.front());
    clock_.AdvanceSeconds(100);
    EXPECT_EQ(Prune(50, 0), 1u);
    EXPECT_FALSE(ObjectExists(id));
    return id;
  }
};

TEST_F(RemoveDanglingKeysTest, KeepsAKeyThatAPutReusedAfterTheScan) {
  // The removal's second phase alone, as it runs after a scan that found
  // "k" dangling, once a put has given "k" a new object.
  const std::string id = MakeDangling({"k", "other"}, "old value");
  PutValue("k", "new value");
  bool removed = true;
  ASSERT_TRUE(internal::RemoveKeyIfDangling(StoreTestAccess::Context(*store_),
                                            "k", id, &removed)
                  .ok());
  EXPECT_FALSE(removed);
  EXPECT_EQ(Read("k"), "new value");
  ASSERT_TRUE(internal::RemoveKeyIfDangling(StoreTestAccess::Context(*store_),
                                            "other", id, &removed)
                  .ok());
  EXPECT_TRUE(removed);
  EXPECT_EQ(ObjectIdOf("other"), "");
  // A key already gone is no error.
  ASSERT_TRUE(internal::RemoveKeyIfDangling(StoreTestAccess::Context(*store_),
                                            "other", id, &removed)
                  .ok());
  EXPECT_FALSE(removed);
}

TEST_F(RemoveDanglingKeysTest, NeverLosesAPutRacingTheRemoval) {
  // Rounds of: keys made dangling, then puts reusing them on one thread
  // while another removes dangling keys. Every put must survive with its
  // value, and the store must stay consistent.
  constexpr int kKeys = 200;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) {
      keys.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    }
    MakeDangling(keys, "doomed " + std::to_string(round));
    std::atomic<bool> go{false};
    std::thread putter([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kKeys; i += 2) {
        ASSERT_TRUE(store_->Put(keys[i], "kept " + keys[i]).ok());
      }
    });
    go.store(true);
    uint64_t removed = 0;
    ASSERT_TRUE(store_->RemoveDanglingKeys(&removed).ok());
    putter.join();
    ASSERT_TRUE(store_->RemoveDanglingKeys(&removed).ok());
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(Read(keys[i]), i % 2 == 0 ? "kept " + keys[i]
                                          : "<NotFound: >")
          << keys[i];
    }
    // The next round's pruning by age would take this round's objects.
    for (int i = 0; i < kKeys; i += 2) {
      ASSERT_TRUE(store_->Delete(keys[i]).ok());
    }
  }
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report).ok());
  EXPECT_TRUE(report.consistent());
  EXPECT_EQ(report.dangling_keys, 0u);
}

}  // namespace
}  // namespace corvane::test
