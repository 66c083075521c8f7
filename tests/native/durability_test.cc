// Copyright (c) corvane developers.
//
// What a closed or crashed store leaves on disk, and how an open treats
// it: Close leaves nothing only in the write-ahead log; damage in the
// middle of a log refuses the open, a torn end is dropped and reported;
// directories that are not a store, or a store that must not be created,
// are refused untouched; an open refused because the store is in use
// changes no file; the info LOG stays bounded; Compact returns the space
// of removed objects.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "rocksdb/convenience.h"
#include "rocksdb/db.h"
#include "rocksdb/utilities/options_util.h"
#include "support/dir_listing.h"
#include "support/guarded_call.h"
#include "support/store_fixture.h"
#include "support/test_file_system.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Total size of the files whose names end in `suffix`.
uintmax_t BytesOf(const std::string& path, const std::string& suffix) {
  uintmax_t total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) ==
            0) {
      total += entry.file_size();
    }
  }
  return total;
}

std::vector<std::string> LogFiles(const std::string& path) {
  std::vector<std::string> logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::string ValueOf(int i, size_t bytes) {
  std::mt19937_64 random(static_cast<uint64_t>(i));
  std::string value(bytes, '\0');
  for (char& c : value) c = static_cast<char>('a' + random() % 26);
  return value;
}

std::string KeyOf(int i) { return "key-" + std::to_string(i); }

class DurabilityTest : public StoreFixture {
 protected:
  // Every key of 0..n-1 reads its value.
  void ExpectKeys(Store& store, int n, size_t bytes) {
    for (int i = 0; i < n; ++i) {
      std::string value;
      ASSERT_TRUE(store.Get(KeyOf(i), &value).ok()) << KeyOf(i);
      ASSERT_EQ(value, ValueOf(i, bytes)) << KeyOf(i);
    }
  }

  // A store in `path` whose writer process was killed with SIGKILL after
  // putting `n` keys of `bytes` bytes and syncing the log: its data is
  // only in the write-ahead log.
  void MakeCrashedStore(const std::string& path, int n, size_t bytes) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      std::unique_ptr<Store> store;
      if (!Store::Open(path, &store, Options()).ok()) _exit(1);
      for (int i = 0; i < n; ++i) {
        if (!store->Put(KeyOf(i), ValueOf(i, bytes)).ok()) _exit(2);
      }
      if (!store->Flush().ok()) _exit(3);
      const char done = 1;
      if (write(ready[1], &done, 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    pollfd wait_for = {ready[0], POLLIN, 0};
    const int polled = poll(&wait_for, 1, 60000);
    char done = 0;
    const bool wrote = polled == 1 && read(ready[0], &done, 1) == 1;
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wrote) << "the writer did not finish, status " << status;
  }
};

TEST_F(DurabilityTest, CloseLeavesNothingOnlyInTheLog) {
  Open();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_->Put(KeyOf(i), ValueOf(i, 1000)).ok());
  }
  ASSERT_TRUE(store_->Delete(KeyOf(0)).ok());
  store_.reset();
  // The tables alone hold every write: no log file is left to replay.
  EXPECT_EQ(LogFiles(path()), std::vector<std::string>{});
  for (const std::string& log : LogFiles(path())) fs::remove(log);
  Open();
  std::string value;
  EXPECT_TRUE(store_->Get(KeyOf(0), &value).IsNotFound());
  for (int i = 1; i < 200; ++i) {
    ASSERT_TRUE(store_->Get(KeyOf(i), &value).ok()) << KeyOf(i);
    ASSERT_EQ(value, ValueOf(i, 1000));
  }
  EXPECT_CONSISTENT(*store_, {false, false});
  EXPECT_EQ(sink_->CounterSum("corvane.close.ok_total"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.close.flush_error_total"), 0);
}

// What CloseWithStatus says, by the steps of the close that fail: the
// writes are durable when the log sync or the memtable write succeeds,
// and it reports an error only when both fail. The process goes on, so the
// log file still holds every write for the next open either way.
struct CloseCase {
  const char* name;
  const char* failing_syncs;    // files whose syncs fail, "" for none
  const char* failing_creates;  // files that cannot be created, "" for none
  bool durable;
};

class CloseStatusTest : public DurabilityTest,
                        public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseStatusTest, ReportsAnErrorOnlyWhenNothingMadeTheWritesDurable) {
  const CloseCase& c = GetParam();
  {
    ScopedTestFileSystem file_system;
    Open();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store_->Put(KeyOf(i), ValueOf(i, 100)).ok());
    }
    if (*c.failing_syncs != '\0') file_system->FailSyncs(c.failing_syncs);
    if (*c.failing_creates != '\0') file_system->FailCreates(c.failing_creates);
    const rocksdb::Status closed = store_->CloseWithStatus();
    EXPECT_EQ(closed.ok(), c.durable) << closed.ToString();
    if (!c.durable) EXPECT_TRUE(closed.IsIOError()) << closed.ToString();
    // Closed either way: a second close has nothing to report.
    EXPECT_TRUE(store_->CloseWithStatus().ok());
    EXPECT_TRUE(store_->Flush().IsInvalidArgument());
  }
  Open();
  ExpectKeys(*store_, 2, 100);
  EXPECT_CONSISTENT(*store_, {false, false});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CloseStatusTest,
    ::testing::Values(CloseCase{"none", "", "", true},
                      CloseCase{"memtable_write", "", ".sst", true},
                      CloseCase{"log_sync_and_memtable_write", ".log", ".sst",
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DurabilityTest, DamageInTheMiddleOfTheLogRefusesTheOpen) {
  const std::string crashed = dir_.Sub("crashed");
  // About 300 KB of log: several 32 KB blocks, so that the damage is not
  // in the last one.
  MakeCrashedStore(crashed, 250, 1000);
  const std::vector<std::string> logs = LogFiles(crashed);
  ASSERT_FALSE(logs.empty());
  const std::string log_name = fs::path(logs.back()).filename();
  const uintmax_t log_bytes = fs::file_size(logs.back());
  ASSERT_GT(log_bytes, 200000u);

  for (double where : {0.1, 0.5, 0.8}) {
    SCOPED_TRACE(where);
    const std::string copy = dir_.Sub("copy" + std::to_string(where));
    fs::copy(crashed, copy);
    {
      std::fstream log(copy + "/" + log_name,
                       std::ios::in | std::ios::out | std::ios::binary);
      const auto offset = static_cast<std::streamoff>(log_bytes * where);
      log.seekg(offset);
      char byte = 0;
      log.get(byte);
      log.seekp(offset);
      log.put(static_cast<char>(byte ^ 0x5a));
    }
    const Listing before = List(copy);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Store> store;
      const rocksdb::Status s = Store::Open(copy, &store, options_);
      ASSERT_TRUE(s.IsCorruption()) << s.ToString();
      EXPECT_NE(s.ToString().find(log_name), std::string::npos)
          << s.ToString();
      EXPECT_EQ(store, nullptr);
    }
    // Nothing was deleted or rewritten; only RocksDB's info LOG moved on.
    Listing after = List(copy);
    for (Listing* listing : {const_cast<Listing*>(&before), &after}) {
      for (auto it = listing->begin(); it != listing->end();) {
        it = it->first.rfind("LOG", 0) == 0 ? listing->erase(it) : ++it;
      }
    }
    EXPECT_EQ(before, after);
  }
}

TEST_F(DurabilityTest, TornEndOfTheLogIsDroppedAndReported) {
  const std::string crashed = dir_.Sub("crashed");
  MakeCrashedStore(crashed, 50, 1000);
  const std::vector<std::string> logs = LogFiles(crashed);
  ASSERT_FALSE(logs.empty());
  // Cut the last record short, as a crash in the middle of a write does.
  fs::resize_file(logs.back(), fs::file_size(logs.back()) - 100);

  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(crashed, &store, options_).ok());
  // Every key but the last is there.
  ExpectKeys(*store, 49, 1000);
  std::string value;
  EXPECT_TRUE(store->Get(KeyOf(49), &value).IsNotFound());
  CheckReport report;
  ASSERT_TRUE(store->Check(&report).ok());
  EXPECT_TRUE(report.consistent()) << testing::PrintToString(report.problems);
  ASSERT_EQ(report.recovery_drops.size(), 1u);
  EXPECT_NE(report.recovery_drops[0].find(fs::path(logs.back()).filename()),
            std::string::npos)
      << report.recovery_drops[0];
  // The record stays with the store.
  store.reset();
  ASSERT_TRUE(Store::Open(crashed, &store, options_).ok());
  ASSERT_TRUE(store->Check(&report).ok());
  EXPECT_EQ(report.recovery_drops.size(), 1u);
}

// What lies under the recovery record's name when it is not the record:
// check reads it, and the open that records a recovery reads it too.
struct HostileRecovery {
  const char* name;
  std::function<void(const std::string& file)> plant;
  const char* message;  // a part of check's refusal
};

TEST_F(DurabilityTest, HostileRecoveryRecordIsRefusedWithoutBlocking) {
  const HostileRecovery cases[] = {
      {"fifo", [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       "recovery record is a FIFO, not a regular file"},
      {"link to /dev/zero",
       [](const std::string& f) { ASSERT_EQ(symlink("/dev/zero", f.c_str()), 0); },
       "recovery record is a symbolic link, not a regular file"},
      {"oversized",
       [](const std::string& f) { std::ofstream(f) << std::string(2 << 20, 'x'); },
       "recovery record is damaged: longer than 1048576 bytes"},
  };
  for (const HostileRecovery& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Sub(std::string("hostile-") + c.name);
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, options_).ok());
    ASSERT_TRUE(store->Put("k", "v").ok());
    c.plant(path + "/corvane-recovery.txt");
    CheckReport report;
    const rocksdb::Status s =
        GuardedCall("check", [&] { return store->Check(&report); });
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(s.ToString().find(c.message), std::string::npos) << s.ToString();
    std::string value;
    EXPECT_TRUE(store->Get("k", &value).ok());
  }
}

TEST_F(DurabilityTest, DirectoryThatIsNotAStoreIsRefusedUntouched) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  store_.reset();
  const std::string no_current = dir_.Sub("no-current");
  fs::copy(path(), no_current);
  fs::remove(no_current + "/CURRENT");
  const std::string foreign = dir_.Sub("foreign");
  fs::create_directory(foreign);
  std::ofstream(foreign + "/notes.txt") << "not a store";
  const std::string other_db = dir_.Sub("other-db");
  {
    rocksdb::Options plain;
    plain.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(plain, other_db, &db).ok());
    rocksdb::ColumnFamilyHandle* handle = nullptr;
    ASSERT_TRUE(
        db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "x", &handle)
            .ok());
    delete handle;
    delete db;
  }

  struct Case {
    std::string path;
    bool corruption;  // else InvalidArgument
  };
  for (const Case& c : {Case{no_current, true}, Case{foreign, false},
                        Case{other_db, false}}) {
    SCOPED_TRACE(c.path);
    const Listing before = List(c.path);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Store> store;
      const rocksdb::Status s = Store::Open(c.path, &store, options_);
      EXPECT_EQ(s.IsCorruption(), c.corruption) << s.ToString();
      EXPECT_EQ(s.IsInvalidArgument(), !c.corruption) << s.ToString();
      EXPECT_NE(s.ToString().find(c.path), std::string::npos) << s.ToString();
      EXPECT_EQ(store, nullptr);
    }
    if (c.path != other_db) EXPECT_EQ(List(c.path), before);
  }
}

TEST_F(DurabilityTest, OpeningWithoutCreateNeverCreates) {
  Options no_create = options_;
  no_create.create_if_missing = false;
  const std::string absent = dir_.Sub("absent");
  const std::string empty = dir_.Sub("empty");
  fs::create_directory(empty);
  for (const std::string& path : {absent, empty}) {
    SCOPED_TRACE(path);
    std::unique_ptr<Store> store;
    const rocksdb::Status s = Store::Open(path, &store, no_create);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find(path), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_TRUE(fs::is_empty(empty));

  // An existing store opens as usual.
  const std::string existing = dir_.Sub("existing");
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(existing, &store, options_).ok());
  ASSERT_TRUE(store->Put("k", "v").ok());
  store.reset();
  ASSERT_TRUE(Store::Open(existing, &store, no_create).ok());
  std::string value;
  EXPECT_TRUE(store->Get("k", &value).ok());
  EXPECT_EQ(value, "v");
}

TEST_F(DurabilityTest, OpenRefusedBecauseTheStoreIsInUseChangesNoFile) {
  int ready[2];
  int finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(finish[1]);
    std::unique_ptr<Store> store;
    if (!Store::Open(path(), &store, Options()).ok()) _exit(1);
    if (!store->Put("k", "held by the child").ok()) _exit(2);
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(3);
    char go = 0;
    pollfd wait_for = {finish[0], POLLIN, 0};
    if (poll(&wait_for, 1, 60000) != 1 || read(finish[0], &go, 1) != 1) {
      _exit(4);
    }
    _exit(0);  // the kernel releases the lock
  }
  close(ready[1]);
  close(finish[0]);
  pollfd wait_for = {ready[0], POLLIN, 0};
  char done = 0;
  const bool child_ready =
      poll(&wait_for, 1, 60000) == 1 && read(ready[0], &done, 1) == 1;

  Listing before;
  if (child_ready) {
    before = List(path());
    for (int attempt = 0; attempt < 3; ++attempt) {
      const rocksdb::Status s = Store::Open(path(), &store_, options_);
      EXPECT_TRUE(s.IsIOError()) << s.ToString();
      EXPECT_NE(s.ToString().find("corvane.lock"), std::string::npos)
          << s.ToString();
    }
  }
  const Listing after = List(path());
  const char go = 1;
  EXPECT_EQ(write(finish[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(child_ready);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(after, before);
  close(ready[0]);
  close(finish[1]);

  // Released with the child: the store opens and holds its write.
  Open();
  EXPECT_EQ(Read("k"), "held by the child");
}

// The options the running database wrote at its open, for every family of
// a store reopened from disk: compaction runs on its own (a store that
// never compacts grows with every overwrite), and no family keeps flushed
// memtables in memory (the store's writes lock their records in its own
// lock table; nothing checks conflicts against memtable history).
TEST_F(DurabilityTest, ReopenedStoreCompactsAndKeepsNoMemtableHistory) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  Reopen();
  rocksdb::ConfigOptions config;
  config.ignore_unknown_options = true;
  config.ignore_unsupported_options = true;
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  ASSERT_TRUE(
      rocksdb::LoadLatestOptions(config, path(), &db_options, &families).ok());
  ASSERT_EQ(families.size(), 9u);  // the key-expiry families too
  for (const rocksdb::ColumnFamilyDescriptor& family : families) {
    SCOPED_TRACE(family.name);
    EXPECT_FALSE(family.options.disable_auto_compactions);
    EXPECT_EQ(family.options.max_write_buffer_size_to_maintain, 0);
  }
  EXPECT_EQ(Read("k"), "v");
}

TEST_F(DurabilityTest, SessionsThatWriteNothingLeaveNoLogFiles) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  for (int i = 0; i < 5; ++i) {
    Reopen();
    EXPECT_EQ(Read("k"), "v");
  }
  store_.reset();
  EXPECT_EQ(LogFiles(path()), std::vector<std::string>{});
}

TEST_F(DurabilityTest, InfoLogFilesStayFew) {
  for (int i = 0; i < 12; ++i) {
    Open();
    ASSERT_TRUE(store_->Put(KeyOf(i), "v").ok());
    store_.reset();
  }
  size_t info_logs = 0;
  for (const auto& [name, unused] : List(path())) {
    if (name.rfind("LOG", 0) == 0) ++info_logs;
  }
  EXPECT_LE(info_logs, 4u);
}

TEST_F(DurabilityTest, CompactReturnsTheSpaceOfRemovedObjects) {
  Open();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store_->Put(KeyOf(i), ValueOf(i, 10000)).ok());
  }
  Reopen();
  DiskUsage full;
  ASSERT_TRUE(store_->GetDiskUsage(&full).ok());
  EXPECT_GT(full.table_bytes, 300u * 5000);
  EXPECT_EQ(full.wal_bytes, 0u);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store_->Delete(KeyOf(i)).ok());
  DiskUsage removed;
  ASSERT_TRUE(store_->GetDiskUsage(&removed).ok());
  EXPECT_GT(removed.wal_bytes, 0u);

  ASSERT_TRUE(store_->Compact().ok());
  DiskUsage compacted;
  ASSERT_TRUE(store_->GetDiskUsage(&compacted).ok());
  EXPECT_LT(compacted.table_bytes, 64u * 1024) << compacted.table_bytes;
  uint64_t keys = 1;
  ASSERT_TRUE(store_->CountKeys(&keys).ok());
  EXPECT_EQ(keys, 0u);
  store_.reset();
  EXPECT_LT(BytesOf(path(), ".sst"), 64u * 1024);
}

TEST_F(DurabilityTest, CompactAndDiskUsageCheckTheirArguments) {
  Open();
  EXPECT_EQ(store_->GetDiskUsage(nullptr).ToString(),
            "Invalid argument: usage is null");
  store_->Close();
  DiskUsage usage;
  EXPECT_EQ(store_->GetDiskUsage(&usage).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->Compact().ToString(), "Invalid argument: db is closed");
}

}  // namespace
}  // namespace corvane::test
