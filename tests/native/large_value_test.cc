// Copyright (c) corvane developers.
//
// Large values: a put of a value of at least large_value_threshold_bytes
// ingests the value record as a table file of its own (store/large_values.h)
// instead of writing it through the log and the memtable. The store must
// read, dedupe, delete and check such values as any other, in every open
// mode and after a reopen; a crash at any point of such a put must leave a
// store that opens consistent, with the key as before the put or as after
// it, and no file or record of the cut put behind; a failing disk or a
// power loss must leave one that opens with every acknowledged key.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rocksdb/metadata.h"
#include "store/large_values.h"
#include "support/store_fixture.h"
#include "support/test_file_system.h"
#include "util/hex.h"
#include "util/object_id.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Small in the tests; the default is 64 MiB.
constexpr uint64_t kThreshold = 4096;

std::string ValueOf(size_t size, char seed) {
  std::string value(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    value[i] = static_cast<char>(seed + i * 31 + (i >> 7));
  }
  return value;
}

class LargeValueTest : public StoreFixture {
 protected:
  LargeValueTest() {
    options_.large_value_threshold_bytes = kThreshold;
    Open();
  }

  // Table files and bytes of the values family.
  rocksdb::ColumnFamilyMetaData Values() {
    rocksdb::ColumnFamilyMetaData meta;
    StoreTestAccess::Db(*store_)->GetColumnFamilyMetaData(
        StoreTestAccess::Handle(*store_, Family::kObjectStore), &meta);
    return meta;
  }
  size_t ValueFiles() { return Values().file_count; }

  std::string LargeDir() const {
    return path() + "/" + internal::kLargeValuesDirectory;
  }
  std::vector<std::string> LargeDirEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(LargeDir())) return names;
    for (const auto& entry : fs::directory_iterator(LargeDir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  void Touch(const std::string& name, const std::string& content = "") {
    fs::create_directories(LargeDir());
    std::ofstream(LargeDir() + "/" + name) << content;
  }
};

// Sizes around the threshold: below goes through the memtable, at and above
// into a table file of its own; all read back the same, dedupe and survive
// a reopen.
class LargeValueSizeTest : public LargeValueTest,
                           public ::testing::WithParamInterface<size_t> {};

TEST_P(LargeValueSizeTest, ReadsDedupesAndReopens) {
  const size_t size = GetParam();
  const bool large = size >= kThreshold;
  const std::string value = ValueOf(size, 'a');
  const size_t files_before = ValueFiles();

  ASSERT_TRUE(store_->Put("first", value).ok());
  EXPECT_EQ(ValueFiles(), files_before + (large ? 1 : 0));
  EXPECT_EQ(Read("first"), value);
  EXPECT_EQ(store_->GetTotalStoreBytes(), size);

  // The same content again writes no value: one object, two keys.
  ASSERT_TRUE(store_->Put("second", value).ok());
  EXPECT_EQ(ValueFiles(), files_before + (large ? 1 : 0));
  EXPECT_EQ(ObjectIdOf("first"), ObjectIdOf("second"));
  EXPECT_EQ(RefcountOf(ObjectIdOf("first")), 2);
  EXPECT_TRUE(LargeDirEntries().empty());
  EXPECT_CONSISTENT(*store_);

  // Overwriting releases the value; batches take the same path.
  const std::string other = ValueOf(size, 'z');
  ASSERT_TRUE(store_->PutMany({{"first", other}, {"third", value}}).ok());
  EXPECT_EQ(Read("first"), other);
  EXPECT_EQ(Read("third"), value);
  EXPECT_CONSISTENT(*store_);

  Reopen();
  EXPECT_EQ(Read("first"), other);
  EXPECT_EQ(Read("second"), value);
  EXPECT_EQ(Read("third"), value);
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report, /*verify_content=*/true).ok());
  EXPECT_EQ(report.faults(), 0u) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.objects, 2u);
}

INSTANTIATE_TEST_SUITE_P(AroundThreshold, LargeValueSizeTest,
                         ::testing::Values(size_t{1}, kThreshold - 1, kThreshold,
                                           kThreshold + 1, size_t{3} << 20));

// Deleting the last key removes the ingested value; after compaction the
// values family takes no more room than before the put.
TEST_F(LargeValueTest, DeleteAndCompactionGiveTheSpaceBack) {
  ASSERT_TRUE(store_->Put("small", "kept").ok());
  ASSERT_TRUE(store_->Flush().ok());
  rocksdb::DB* db = StoreTestAccess::Db(*store_);
  ASSERT_TRUE(db->CompactRange(rocksdb::CompactRangeOptions(),
                               StoreTestAccess::Handle(*store_, Family::kObjectStore),
                               nullptr, nullptr).ok());
  const uint64_t before = Values().size;

  const std::string value = ValueOf(2 << 20, 'd');
  ASSERT_TRUE(store_->Put("big", value).ok());
  EXPECT_GE(Values().size, before + value.size());
  ASSERT_TRUE(store_->Delete("big").ok());
  ASSERT_TRUE(db->CompactRange(rocksdb::CompactRangeOptions(),
                               StoreTestAccess::Handle(*store_, Family::kObjectStore),
                               nullptr, nullptr).ok());
  EXPECT_LE(Values().size, before);
  EXPECT_EQ(Read("small"), "kept");
  EXPECT_CONSISTENT(*store_);
}

// An orphan left by a put with gc off is swept like any other.
TEST_F(LargeValueTest, SweepRemovesAnOrphanedLargeValue) {
  options_.enable_gc = false;
  Reopen();
  const std::string value = ValueOf(64 << 10, 's');
  ASSERT_TRUE(store_->Put("k", value).ok());
  const std::string id = ObjectIdOf("k");
  ASSERT_TRUE(store_->Put("k", "small now").ok());
  uint64_t removed = 0;
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(ObjectExists(id));
  EXPECT_CONSISTENT(*store_);
}

// Readers see a large value as the writer stored it.
TEST_F(LargeValueTest, ReadOnlyAndFollowerOpensReadIt) {
  const std::string value = ValueOf(256 << 10, 'r');
  ASSERT_TRUE(store_->Put("k", value).ok());
  ASSERT_TRUE(store_->Flush().ok());
  std::unique_ptr<Store> follower;
  ASSERT_TRUE(Store::OpenFollower(path(), &follower, Options()).ok());
  // Stored while the follower is open: it catches up.
  const std::string later = ValueOf(300 << 10, 'l');
  ASSERT_TRUE(store_->Put("later", later).ok());
  ASSERT_TRUE(follower->CatchUp().ok());
  std::string read;
  ASSERT_TRUE(follower->Get("later", &read).ok());
  EXPECT_EQ(read, later);
  store_.reset();
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(path(), &reader, Options()).ok());
  ASSERT_TRUE(reader->Get("k", &read).ok());
  EXPECT_EQ(read, value);
  ASSERT_TRUE(follower->Get("k", &read).ok());
  EXPECT_EQ(read, value);
}

// Check beside writers of large values: every value it meets without its
// object's other records belongs to a put in progress, never a fault.
TEST_F(LargeValueTest, StressChecksBesideLargePutsFindNoFault) {
  constexpr int kWriters = 2;
  constexpr int kPutsPerWriter = 40;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPutsPerWriter; ++i) {
        // Few keys and contents: overwrites release objects, contents meet
        // again as dedup hits.
        const std::string key = "k" + std::to_string((w + i) % 3);
        const std::string value =
            ValueOf(kThreshold + 100 * (i % 5), static_cast<char>('a' + i % 5));
        EXPECT_TRUE(store_->Put(key, value).ok());
      }
      running.fetch_sub(1);
    });
  }
  int checks = 0;
  while (running.load() > 0 || checks == 0) {
    CheckReport report;
    ASSERT_TRUE(store_->Check(&report).ok());
    EXPECT_EQ(report.faults(), 0u) << ::testing::PrintToString(report.problems);
    ++checks;
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_CONSISTENT(*store_);
  EXPECT_TRUE(LargeDirEntries().empty());
}

// A crash at each point of a large put, planted as the files and records
// the put leaves there. The key held `old` before the put of `value`.
enum class CutAt {
  kMarkerWritten,     // before the table file
  kTableHalfWritten,  // during the table file
  kValueIngested,     // before the small records commit
  kCommitted,         // before the marker goes
};

struct CutCase {
  const char* name;
  CutAt at;
};

class LargeValueCrashTest : public LargeValueTest,
                            public ::testing::WithParamInterface<CutCase> {};

TEST_P(LargeValueCrashTest, NextOpenEndsTheCutPut) {
  const CutAt at = GetParam().at;
  const std::string old = ValueOf(kThreshold * 2, 'o');
  const std::string value = ValueOf(kThreshold * 3, 'n');
  ASSERT_TRUE(store_->Put("key", old).ok());
  ASSERT_TRUE(store_->Put("other", "small").ok());

  std::string id = internal::NewObjectId128();
  switch (at) {
    case CutAt::kMarkerWritten:
      Touch(internal::HexOf(id) + ".pending");
      break;
    case CutAt::kTableHalfWritten:
      Touch(internal::HexOf(id) + ".pending");
      Touch(internal::HexOf(id) + ".sst", value.substr(0, 1000));
      break;
    case CutAt::kValueIngested: {
      internal::StoreContext& ctx = StoreTestAccess::Context(*store_);
      ASSERT_TRUE(ctx.large_values.Ingest(ctx, id, value).ok());
      break;
    }
    case CutAt::kCommitted:
      ASSERT_TRUE(store_->Put("key", value).ok());
      id = ObjectIdOf("key");
      Touch(internal::HexOf(id) + ".pending");
      break;
  }
  const std::string expected = at == CutAt::kCommitted ? value : old;
  ASSERT_TRUE(store_->Flush().ok());

  // Until the next writable open, the cut put is no fault: not for this
  // handle, not for a reader.
  EXPECT_CONSISTENT(*store_);
  store_.reset();
  {
    std::unique_ptr<Store> reader;
    ASSERT_TRUE(Store::OpenReadOnly(path(), &reader, Options()).ok());
    EXPECT_CONSISTENT(*reader, ConsistencyOptions{false, false});
  }

  Open();
  EXPECT_TRUE(LargeDirEntries().empty());
  EXPECT_EQ(Read("key"), expected);
  EXPECT_EQ(Read("other"), "small");
  EXPECT_EQ(ObjectExists(id), at == CutAt::kCommitted);
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report).ok());
  EXPECT_EQ(report.faults(), 0u) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.objects, 2u);
  // The cut value's record is gone, not only unreferenced.
  std::string raw;
  EXPECT_TRUE(StoreTestAccess::Db(*store_)
                  ->Get(rocksdb::ReadOptions(),
                        StoreTestAccess::Handle(*store_, Family::kObjectStore), id, &raw)
                  .IsNotFound() == (at != CutAt::kCommitted));
}

INSTANTIATE_TEST_SUITE_P(
    Points, LargeValueCrashTest,
    ::testing::Values(CutCase{"marker_written", CutAt::kMarkerWritten},
                      CutCase{"table_half_written", CutAt::kTableHalfWritten},
                      CutCase{"value_ingested", CutAt::kValueIngested},
                      CutCase{"committed", CutAt::kCommitted}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// Faults of the disk beneath the database during large puts. Whatever
// happens, the store opens again with every key acknowledged before (a
// large put is durable when it returns), checks clean with content
// verified, and keeps no value that no key needs.
enum class DiskFault {
  kManifestSyncFails,  // the sync of the ingestion's MANIFEST edit fails
  kPowerLoss,          // after two large puts, without a flush
};

struct DiskFaultCase {
  const char* name;
  DiskFault fault;
};

class LargeValueDiskFaultTest
    : public LargeValueTest,
      public ::testing::WithParamInterface<DiskFaultCase> {};

TEST_P(LargeValueDiskFaultTest, StoreOpensWithEveryAcknowledgedKey) {
  const DiskFault fault = GetParam().fault;
  std::map<std::string, std::string> acknowledged = {
      {"small", "v"}, {"large", ValueOf(kThreshold * 2, 'a')}};
  {
    ScopedTestFileSystem file_system;
    Open();
    for (const auto& [key, value] : acknowledged) {
      ASSERT_TRUE(store_->Put(key, value).ok());
    }
    ASSERT_TRUE(store_->Flush().ok());
    switch (fault) {
      case DiskFault::kManifestSyncFails: {
        // The first MANIFEST sync of an ingestion records the file
        // number it takes; the second, the edit that adds the file.
        file_system->FailSyncs("MANIFEST-", /*spared=*/1);
        const rocksdb::Status s = store_->Put("failed", ValueOf(kThreshold, 'f'));
        EXPECT_TRUE(s.IsIOError()) << s.ToString();
        break;
      }
      case DiskFault::kPowerLoss:
        for (const char* key : {"first", "second"}) {
          const std::string value = ValueOf(kThreshold * 3, key[0]);
          ASSERT_TRUE(store_->Put(key, value).ok());
          acknowledged[key] = value;
        }
        file_system->LosePower();
        break;
    }
    store_.reset();
    file_system->DropUnsyncedData();
  }
  rocksdb::Status s = Store::Open(path(), &store_, options_);
  ASSERT_TRUE(s.ok()) << s.ToString();
  for (const auto& [key, value] : acknowledged) {
    EXPECT_TRUE(Read(key) == value) << key << ": " << Read(key).substr(0, 80);
  }
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report, /*verify_content=*/true).ok());
  EXPECT_EQ(report.faults(), 0u) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.objects, acknowledged.size());
  EXPECT_TRUE(LargeDirEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LargeValueDiskFaultTest,
    ::testing::Values(
        DiskFaultCase{"manifest_sync_fails", DiskFault::kManifestSyncFails},
        DiskFaultCase{"power_loss", DiskFault::kPowerLoss}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
