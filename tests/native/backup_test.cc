// Copyright (c) corvane developers.
//
// Backup: a copy of a live store, made while writers run, must open (read
// only, and for writing) as a consistent store holding every write
// committed before the call began, with the settings the store records;
// a destination that would mix the backup with other files is refused
// and left as it was.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/large_values.h"
#include "store/store_directory.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLargeThreshold = 4096;
constexpr int kWriters = 3;

// Writer `w`'s i-th value: every fifth one large (its own table file), and
// values repeat so that keys share objects.
std::string ValueOf(int w, int i) {
  const std::string text = "value " + std::to_string((w * 7 + i) % 23) + " ";
  if (i % 5 != 0) return text;
  std::string large;
  while (large.size() < kLargeThreshold + 10) large += text;
  return large;
}

std::string KeyOf(int w, int i) {
  return "w" + std::to_string(w) + "-" + std::to_string(i);
}

CheckReport CheckOf(Store& store) {
  CheckReport report;
  rocksdb::Status s = store.Check(&report, /*verify_content=*/true);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return report;
}

class BackupTest : public StoreFixture {
 protected:
  BackupTest() {
    options_.large_value_threshold_bytes = kLargeThreshold;
    options_.normalization_mode = NormalizationMode::WHITESPACE;
    Open();
  }

  // Opens the store in `dir` with the fixture's options, as `how`.
  std::unique_ptr<Store> OpenCopy(const std::string& dir, bool read_only) {
    std::unique_ptr<Store> copy;
    Options options = options_;
    options.create_if_missing = false;
    rocksdb::Status s = read_only ? Store::OpenReadOnly(dir, &copy, options)
                                  : Store::Open(dir, &copy, options);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return copy;
  }

  TempDir backups_;
};

// Writers put unique keys (each writer publishes how many of its puts have
// returned) while another thread overwrites and deletes shared keys; each
// backup must hold every key put before the backup was asked for, read
// back exactly, and check clean before and after its first writable open.
TEST_F(BackupTest, BackupsMadeWhileWritersRunOpenConsistentAndComplete) {
  std::atomic<bool> stop{false};
  std::atomic<int> done[kWriters];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    done[w] = 0;
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        ASSERT_TRUE(store_->Put(KeyOf(w, i), ValueOf(w, i)).ok());
        done[w].store(i + 1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string key = "churn-" + std::to_string(i % 17);
      if (i % 3 == 2) {
        store_->Delete(key).PermitUncheckedError();
      } else {
        ASSERT_TRUE(store_->Put(key, ValueOf(9, i)).ok());
      }
    }
  });
  struct Taken {
    std::string dir;
    int done[kWriters];
  };
  std::vector<Taken> taken;
  for (int b = 0; b < 3; ++b) {
    // Let every writer get some puts in first.
    for (int w = 0; w < kWriters; ++w) {
      const int seen = done[w].load();
      while (done[w].load() < seen + 20) std::this_thread::yield();
    }
    Taken t{backups_.Sub("backup-" + std::to_string(b)), {}};
    for (int w = 0; w < kWriters; ++w) t.done[w] = done[w].load();
    rocksdb::Status s = store_->Backup(t.dir);
    ASSERT_TRUE(s.ok()) << s.ToString();
    taken.push_back(t);
  }
  stop = true;
  for (std::thread& t : threads) t.join();

  for (const Taken& t : taken) {
    SCOPED_TRACE(t.dir);
    EXPECT_FALSE(fs::exists(t.dir + "/" + internal::kLockFileName));
    for (bool read_only : {true, false}) {
      std::unique_ptr<Store> copy = OpenCopy(t.dir, read_only);
      ASSERT_NE(copy, nullptr);
      const CheckReport report = CheckOf(*copy);
      EXPECT_TRUE(report.consistent())
          << (report.problems.empty() ? "" : report.problems.front());
      for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < t.done[w]; ++i) {
          std::string value;
          ASSERT_TRUE(copy->Get(KeyOf(w, i), &value).ok()) << KeyOf(w, i);
          ASSERT_EQ(value, ValueOf(w, i));
        }
      }
    }
    // The first writable open ended the puts the backup caught running.
    EXPECT_TRUE(!fs::exists(t.dir + "/" + internal::kLargeValuesDirectory) ||
                fs::is_empty(t.dir + "/" + internal::kLargeValuesDirectory));
  }
  // The live store is untouched by its backups.
  EXPECT_TRUE(CheckOf(*store_).consistent());
}

// The backup carries the settings record: opened with other settings it is
// refused, as the store itself would be, and normalized reads stay right.
TEST_F(BackupTest, BackupKeepsTheStoresSettingsRecord) {
  ASSERT_TRUE(store_->Put("k", "hello   world").ok());
  const std::string dir = backups_.Sub("b");
  ASSERT_TRUE(store_->Backup(dir).ok());
  std::ifstream original(path() + "/" + internal::kSettingsRecordName);
  std::ifstream copied(dir + "/" + internal::kSettingsRecordName);
  const std::string a{std::istreambuf_iterator<char>(original), {}};
  const std::string b{std::istreambuf_iterator<char>(copied), {}};
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  std::unique_ptr<Store> copy;
  Options other = options_;
  other.normalization_mode = NormalizationMode::NONE;
  EXPECT_FALSE(Store::Open(dir, &copy, other).ok());
  copy = OpenCopy(dir, /*read_only=*/false);
  std::string value;
  ASSERT_TRUE(copy->Get("k", &value).ok());
  EXPECT_EQ(value, "hello   world");
}

// Destinations that would mix the backup with other files, or put it in
// the store, are refused with InvalidArgument and left as they were; an
// empty directory takes the backup.
TEST_F(BackupTest, RefusesDestinationsThatAreNotNewOrEmpty) {
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string full = backups_.Sub("full");
  fs::create_directories(full);
  std::ofstream(full + "/keep.txt") << "mine";
  const std::string file = backups_.Sub("file");
  std::ofstream(file) << "mine";
  const std::string empty_target = backups_.Sub("empty-target");
  fs::create_directories(empty_target);
  const std::string link = backups_.Sub("link");
  fs::create_directory_symlink(empty_target, link);
  struct Case {
    std::string dir;
    std::string says;
  };
  const std::vector<Case> cases = {
      {full, "is not empty"},
      {file, "exists and is not a directory"},
      {link, "exists and is not a directory"},
      {path() + "/inside", "is inside the store's directory"},
      {path() + "/inside/deeper", "is inside the store's directory"},
      {path(), "is not empty"},
      {"", "is empty text"},
      {backups_.Sub("nul") + std::string(1, '\0') + "x", "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    sink_->Clear();
    rocksdb::Status s = store_->Backup(c.dir);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
    EXPECT_EQ(sink_->CounterSum("corvane.backup.error_total"), 1);
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(full), {}).size(), 1u);
  EXPECT_TRUE(fs::is_empty(empty_target));
  EXPECT_FALSE(fs::exists(backups_.Sub("nul")));
  EXPECT_FALSE(fs::exists(path() + "/inside"));
  // Nothing of a refused or finished backup is left beside its destination.
  ASSERT_TRUE(store_->Backup(empty_target).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(backups_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty-target", "file", "full",
                                             "link"}));
  std::string value;
  EXPECT_TRUE(OpenCopy(empty_target, /*read_only=*/true)->Get("k", &value).ok());
}

TEST_F(BackupTest, ReportsMetricsAndASpan) {
  sink_->Clear();
  ASSERT_TRUE(store_->Backup(backups_.Sub("b")).ok());
  EXPECT_EQ(sink_->CounterSum("corvane.backup.calls"), 1);
  EXPECT_EQ(sink_->CounterSum("corvane.backup.ok_total"), 1);
  EXPECT_EQ(sink_->Samples("corvane.backup.latency_us").size(), 1u);
  const std::shared_ptr<SpanRecord> span = tracer_->last();
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->name, "corvane.Backup");
  EXPECT_EQ(span->TextAttribute("status"), "ok");
  EXPECT_EQ(span->AttributeCount("key_bytes"), 0u);
  EXPECT_EQ(span->end_calls, 1);
}

TEST_F(BackupTest, AReaderCannotMakeABackup) {
  ASSERT_TRUE(store_->Flush().ok());
  std::unique_ptr<Store> reader = OpenCopy(path(), /*read_only=*/true);
  rocksdb::Status s = reader->Backup(backups_.Sub("b"));
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(s.ToString().find("read-only"), std::string::npos);
  EXPECT_FALSE(fs::exists(backups_.Sub("b")));
}

}  // namespace
}  // namespace corvane::test
