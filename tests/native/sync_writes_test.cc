// Copyright (c) corvane developers.
//
// Options::sync_writes: every write is durable against power loss when it
// returns, without Flush. A power loss (TestFileSystem drops every byte
// not synced) after each kind of write keeps what it acknowledged; each
// commit syncs the log once, concurrent commits share syncs, and the
// last-access updates of reads sync nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rocksdb/statistics.h"
#include "observability/names.h"
#include "store/ingestion_guard.h"
#include "support/store_fixture.h"
#include "support/test_file_system.h"

namespace corvane::test {
namespace {

constexpr uint64_t kThreshold = 4096;

std::string Large(char fill) { return std::string(kThreshold * 2, fill); }

class SyncWritesTest : public StoreFixture {
 protected:
  SyncWritesTest() { options_.large_value_threshold_bytes = kThreshold; }

  // Syncs of the write-ahead log so far (by commits and by Flush).
  uint64_t WalSyncs() {
    return StoreTestAccess::Db(*store_)->GetDBOptions().statistics->getTickerCount(
        rocksdb::WAL_FILE_SYNCED);
  }
};

// What a case writes before the power loss: `before` is flushed, then
// `acknowledged` returns OK without a flush; `expected` is what every key
// reads after the power comes back (nullopt: absent).
struct PowerLossCase {
  const char* name;
  std::function<void(Store&)> before;
  std::function<void(Store&)> acknowledged;
  std::map<std::string, std::optional<std::string>> expected;
};

void MustPut(Store& store, const std::string& key, const std::string& value) {
  const rocksdb::Status s = store.Put(key, value);
  ASSERT_TRUE(s.ok()) << key << ": " << s.ToString();
}

std::vector<PowerLossCase> PowerLossCases() {
  auto nothing = [](Store&) {};
  auto put_old = [](Store& store) { MustPut(store, "k", "old"); };
  return {
      {"put", nothing, [](Store& s) { MustPut(s, "k", "v"); }, {{"k", "v"}}},
      {"put_many", nothing,
       [](Store& s) {
         ASSERT_TRUE(s.PutMany({{"a", "1"}, {"b", "2"}, {"c", "1"}}).ok());
       },
       {{"a", "1"}, {"b", "2"}, {"c", "1"}}},
      {"overwrite", put_old, [](Store& s) { MustPut(s, "k", "new"); },
       {{"k", "new"}}},
      {"delete", put_old, [](Store& s) { ASSERT_TRUE(s.Delete("k").ok()); },
       {{"k", std::nullopt}}},
      {"large_put", nothing,
       [](Store& s) {
         MustPut(s, "big", Large('x'));
         MustPut(s, "other", Large('y'));
       },
       {{"big", Large('x')}, {"other", Large('y')}}},
      {"sweep", put_old,
       [](Store& s) {
         MustPut(s, "k", "new");
         uint64_t removed = 0;
         ASSERT_TRUE(s.Sweep(&removed).ok());
       },
       {{"k", "new"}}},
  };
}

class SyncWritesPowerLossTest
    : public SyncWritesTest,
      public ::testing::WithParamInterface<PowerLossCase> {};

TEST_P(SyncWritesPowerLossTest, AcknowledgedWriteSurvivesWithoutFlush) {
  const PowerLossCase& c = GetParam();
  options_.sync_writes = true;
  options_.enable_gc = std::string(c.name) != "sweep";
  {
    ScopedTestFileSystem file_system;
    Open();
    c.before(*store_);
    ASSERT_TRUE(store_->Flush().ok());
    c.acknowledged(*store_);
    file_system->LosePower();
    store_.reset();
    file_system->DropUnsyncedData();
  }
  Open();
  for (const auto& [key, value] : c.expected) {
    EXPECT_EQ(Read(key), value.value_or("<NotFound: >")) << key;
  }
  CheckReport report;
  ASSERT_TRUE(store_->Check(&report, /*verify_content=*/true).ok());
  EXPECT_EQ(report.faults(), 0u) << ::testing::PrintToString(report.problems);
}

INSTANTIATE_TEST_SUITE_P(Writes, SyncWritesPowerLossTest,
                         ::testing::ValuesIn(PowerLossCases()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The same loss without sync_writes takes the unflushed put: the fixture
// above really drops what was not synced.
TEST_F(SyncWritesTest, WithoutSyncWritesPowerLossTakesUnflushedPut) {
  {
    ScopedTestFileSystem file_system;
    Open();
    MustPut(*store_, "k", "v");
    file_system->LosePower();
    store_.reset();
    file_system->DropUnsyncedData();
  }
  Open();
  EXPECT_EQ(Read("k"), "<NotFound: >");
}

class SyncWritesCountTest : public SyncWritesTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(SyncWritesCountTest, EachCommitSyncsTheLogOnceAndReadsSyncNothing) {
  const bool sync = GetParam();
  options_.sync_writes = sync;
  options_.lru_update_interval_seconds = 60;
  Open();
  const uint64_t start = WalSyncs();
  constexpr uint64_t kPuts = 10;
  for (uint64_t i = 0; i < kPuts; ++i) {
    MustPut(*store_, "key-" + std::to_string(i), "value-" + std::to_string(i));
  }
  ASSERT_TRUE(store_->Delete("key-0").ok());
  EXPECT_EQ(WalSyncs() - start, sync ? kPuts + 1 : 0);
  // Reads two minutes later rewrite every object's last-access time.
  clock_.AdvanceSeconds(120);
  const uint64_t before_reads = WalSyncs();
  for (uint64_t i = 1; i < kPuts; ++i) {
    EXPECT_EQ(Read("key-" + std::to_string(i)), "value-" + std::to_string(i));
  }
  EXPECT_EQ(WalSyncs(), before_reads);
  EXPECT_GT(sink_->CounterSum(internal::metric::kLruUpdateTotal), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncWritesCountTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "sync_writes"
                                                         : "default");
                         });

// A file system whose log syncs take a few milliseconds, as a disk's do:
// writers that commit meanwhile queue behind the sync and share the next.
class SlowLogSyncs final : public rocksdb::FileSystemWrapper {
 public:
  SlowLogSyncs() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "SlowLogSyncs"; }

  rocksdb::IOStatus NewWritableFile(
      const std::string& path, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewWritableFile(path, options, result, dbg);
    if (s.ok() && path.size() > 4 && path.substr(path.size() - 4) == ".log") {
      *result = std::make_unique<SlowFile>(std::move(*result));
    }
    return s;
  }

 private:
  class SlowFile final : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return target()->Sync(options, dbg);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                            rocksdb::IODebugContext* dbg) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return target()->Fsync(options, dbg);
    }
  };
};

TEST_F(SyncWritesTest, ConcurrentCommitsShareLogSyncs) {
  internal::SetBaseFileSystemForTesting(std::make_shared<SlowLogSyncs>());
  options_.sync_writes = true;
  Open();
  internal::SetBaseFileSystemForTesting(nullptr);
  constexpr int kThreads = 4;
  constexpr int kPutsEach = 25;
  const uint64_t start = WalSyncs();
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPutsEach; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (!store_->Put(key, "value " + key).ok()) ++failed;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(failed.load(), 0);
  // Each sync takes 5 ms, in which the other writers' commits queue up:
  // far fewer syncs than commits, however the threads are scheduled.
  const uint64_t syncs = WalSyncs() - start;
  EXPECT_GE(syncs, 1u);
  EXPECT_LT(syncs, static_cast<uint64_t>(kThreads * kPutsEach));
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = std::to_string(t) + "-" + std::to_string(kPutsEach - 1);
    EXPECT_EQ(Read(key), "value " + key);
  }
}

}  // namespace
}  // namespace corvane::test
