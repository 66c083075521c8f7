// Copyright (c) corvane developers.
//
// Readers of a store: OpenReadOnly sees the store as of its open and
// OpenFollower catches up with a live writer; both read everything, refuse
// every write and change no file in the store's directory, also beside a
// writer in another process and on a read-only mount. A second writer is
// refused at once with Busy naming the lock file.

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format/records.h"
#include "store/store_directory.h"
#include "support/dir_listing.h"
#include "support/store_fixture.h"
#include "util/clock.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

enum class Reader { kReadOnly, kFollower };

rocksdb::Status OpenAs(Reader reader, const std::string& path,
                       std::unique_ptr<Store>* out, const Options& options) {
  return reader == Reader::kReadOnly ? Store::OpenReadOnly(path, out, options)
                                     : Store::OpenFollower(path, out, options);
}

std::string NameOf(const ::testing::TestParamInfo<Reader>& info) {
  return info.param == Reader::kReadOnly ? "ReadOnly" : "Follower";
}

class ReaderTest : public StoreFixture,
                   public ::testing::WithParamInterface<Reader> {
 protected:
  ReaderTest() {
    // A follower's scratch directory goes under $TMPDIR: keep it where the
    // test can see it.
    scratch_parent_ = dir_.Sub("tmp");
    fs::create_directory(scratch_parent_);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", scratch_parent_.c_str(), 1);
    store_path_ = dir_.Sub("store");
  }
  ~ReaderTest() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // A closed store holding three keys over two objects, one of them
  // accessed long ago (so that a tracking Get would rewrite its time).
  void MakeStore() {
    options_.lru_update_interval_seconds = 1;
    std::unique_ptr<Store> writer;
    ASSERT_TRUE(Store::Open(store_path_, &writer, options_).ok());
    ASSERT_TRUE(writer->Put("a", "shared").ok());
    ASSERT_TRUE(writer->Put("b", "shared").ok());
    ASSERT_TRUE(writer->Put("c", "own").ok());
    writer.reset();
    clock_.AdvanceSeconds(3600);
  }

  std::unique_ptr<Store> OpenReader() {
    std::unique_ptr<Store> reader;
    rocksdb::Status s = OpenAs(GetParam(), store_path_, &reader, options_);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return reader;
  }

  std::string store_path_;
  std::string scratch_parent_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_P(ReaderTest, ReadsEverythingRefusesWritesAndChangesNoFile) {
  MakeStore();
  const Listing before = List(store_path_);
  std::unique_ptr<Store> reader = OpenReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->IsReadOnly());

  std::string value;
  ASSERT_TRUE(reader->Get("a", &value).ok());
  EXPECT_EQ(value, "shared");
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  ASSERT_TRUE(reader->GetMany({"b", "c", "zz"}, &values, &statuses).ok());
  EXPECT_EQ(values[0], "shared");
  EXPECT_EQ(values[1], "own");
  EXPECT_TRUE(statuses[2].IsNotFound());
  uint64_t keys = 0, objects = 0;
  ASSERT_TRUE(reader->CountKeys(&keys).ok());
  ASSERT_TRUE(reader->CountUniqueValues(&objects).ok());
  EXPECT_EQ(keys, 3u);
  EXPECT_EQ(objects, 2u);
  std::vector<std::string> listed;
  ASSERT_TRUE(reader->ListKeys(&listed, 0, "").ok());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
  HealthStats health;
  ASSERT_TRUE(reader->GetHealth(&health).ok());
  EXPECT_EQ(health.total_keys, 3u);
  CheckReport report;
  ASSERT_TRUE(reader->Check(&report, /*verify_content=*/true).ok());
  EXPECT_TRUE(report.consistent());
  uint64_t total = 0;
  ASSERT_TRUE(reader->RecountTotalBytes(&total).ok());
  EXPECT_EQ(total, 9u);
  DiskUsage usage;
  ASSERT_TRUE(reader->GetDiskUsage(&usage).ok());
  EXPECT_GT(usage.table_bytes, 0u);

  uint64_t count = 0;
  const std::vector<std::pair<std::string, rocksdb::Status>> writes = {
      {"Put", reader->Put("d", "new")},
      {"PutMany", reader->PutMany({{"d", "new"}})},
      {"Delete", reader->Delete("a")},
      {"Sweep", reader->Sweep(&count)},
      {"Prune", reader->Prune(1, 1, &count)},
      {"EvictLRU", reader->EvictLRU(0, &count)},
      {"Compact", reader->Compact()},
  };
  for (const auto& [name, s] : writes) {
    EXPECT_TRUE(s.IsInvalidArgument()) << name << ": " << s.ToString();
    EXPECT_EQ(s.ToString(), "Invalid argument: store is open read-only")
        << name;
  }
  EXPECT_TRUE(reader->Flush().ok());
  const rocksdb::Status catch_up = reader->CatchUp();
  EXPECT_EQ(catch_up.ok(), GetParam() == Reader::kFollower)
      << catch_up.ToString();
  reader.reset();

  EXPECT_EQ(List(store_path_), before);
  // The follower's scratch directory went with it.
  EXPECT_TRUE(fs::is_empty(scratch_parent_));

  // Nothing was written: not the refused writes, not an access time.
  Options writer_options = options_;
  std::unique_ptr<Store> writer;
  ASSERT_TRUE(Store::Open(store_path_, &writer, writer_options).ok());
  std::string id;
  ASSERT_TRUE(writer->GetObjectId("c", &id).ok());
  std::string raw;
  ASSERT_TRUE(
      StoreTestAccess::Get(*writer, Family::kObjectMeta, id, &raw).ok());
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(raw, &meta);
  EXPECT_EQ(meta.last_access_us, meta.created_at_us);
  EXPECT_TRUE(writer->GetObjectId("d", &id).IsNotFound());
}

// What a reader refuses is what Open without creation refuses, and a
// reader creates nothing.
TEST_P(ReaderTest, RefusesWhatIsNotAStoreAndCreatesNothing) {
  std::unique_ptr<Store> reader;
  rocksdb::Status s = OpenAs(GetParam(), store_path_, &reader, options_);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_FALSE(fs::exists(store_path_));
  fs::create_directory(store_path_);
  s = OpenAs(GetParam(), store_path_, &reader, options_);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_TRUE(fs::is_empty(store_path_));
  EXPECT_EQ(reader, nullptr);
  EXPECT_TRUE(OpenAs(GetParam(), store_path_, nullptr, options_)
                  .IsInvalidArgument());

  fs::remove(store_path_);
  MakeStore();
  Options other = options_;
  other.normalization_mode = NormalizationMode::WHITESPACE;
  s = OpenAs(GetParam(), store_path_, &reader, other);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(s.ToString().find("normalization_mode"), std::string::npos)
      << s.ToString();
  EXPECT_TRUE(fs::is_empty(scratch_parent_));
}

// Readers beside a live writer of this process: a read-only store keeps
// the view of its open, a follower moves on at each catch-up, or by itself
// once its view is older than the interval.
TEST_P(ReaderTest, BesideALiveWriter) {
  MakeStore();
  std::unique_ptr<Store> writer;
  ASSERT_TRUE(Store::Open(store_path_, &writer, options_).ok());
  ASSERT_TRUE(writer->Put("before", "1").ok());
  std::unique_ptr<Store> reader = OpenReader();
  ASSERT_NE(reader, nullptr);
  std::string value;
  ASSERT_TRUE(reader->Get("before", &value).ok());  // from the writer's log
  // The writer reads "before" (remembering it in its cache), then rebinds
  // it: a reader answers from the database, never from what the writer
  // remembers.
  ASSERT_TRUE(writer->Get("before", &value).ok());
  ASSERT_TRUE(writer->Put("before", "1b").ok());
  ASSERT_TRUE(writer->Put("after", "2").ok());
  ASSERT_TRUE(writer->Delete("a").ok());
  (void)reader->CatchUp();
  if (GetParam() == Reader::kReadOnly) {
    EXPECT_TRUE(reader->Get("after", &value).IsNotFound());
    EXPECT_TRUE(reader->Get("a", &value).ok());
    ASSERT_TRUE(reader->Get("before", &value).ok());
    EXPECT_EQ(value, "1");
  } else {
    ASSERT_TRUE(reader->Get("after", &value).ok());
    EXPECT_EQ(value, "2");
    EXPECT_TRUE(reader->Get("a", &value).IsNotFound());
    ASSERT_TRUE(reader->Get("before", &value).ok());
    EXPECT_EQ(value, "1b");
  }
  // Across memtable flushes and a compaction of the writer as well.
  ASSERT_TRUE(writer->Put("compacted", "3").ok());
  ASSERT_TRUE(writer->Compact().ok());
  (void)reader->CatchUp();
  CheckReport report;
  ASSERT_TRUE(reader->Check(&report).ok());
  EXPECT_TRUE(report.consistent());
  uint64_t keys = 0;
  ASSERT_TRUE(reader->CountKeys(&keys).ok());
  EXPECT_EQ(keys, GetParam() == Reader::kReadOnly ? 4u : 5u);
}

TEST_F(StoreFixture, FollowerCatchesUpByItselfAfterTheInterval) {
  Open();
  ASSERT_TRUE(store_->Put("first", "1").ok());
  Options follower_options = options_;
  follower_options.follower_catch_up_interval_ms = 1;
  std::unique_ptr<Store> follower;
  ASSERT_TRUE(Store::OpenFollower(path(), &follower, follower_options).ok());
  ASSERT_TRUE(store_->Put("second", "2").ok());
  // Let the interval pass, then the next call catches up first.
  const int64_t start = internal::MonotonicMicros();
  while (internal::MonotonicMicros() - start < 2000) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::string value;
  ASSERT_TRUE(follower->Get("second", &value).ok());
  EXPECT_EQ(value, "2");
  // Without an interval, only CatchUp moves the view.
  follower.reset();
  ASSERT_TRUE(Store::OpenFollower(path(), &follower, options_).ok());
  ASSERT_TRUE(store_->Put("third", "3").ok());
  EXPECT_TRUE(follower->Get("third", &value).IsNotFound());
  ASSERT_TRUE(follower->CatchUp().ok());
  EXPECT_TRUE(follower->Get("third", &value).ok());
  EXPECT_TRUE(store_->CatchUp().ok());  // a writer is always current
  EXPECT_FALSE(store_->IsReadOnly());
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderTest,
                         ::testing::Values(Reader::kReadOnly,
                                           Reader::kFollower),
                         NameOf);

// Waits at most a minute for one byte on `fd`; false when none came.
bool AwaitByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 60000) == 1 && read(fd, &byte, 1) == 1;
}

// A writer in another process puts key after key; after each, a follower
// of this process sees it within one catch-up, its counts and Check agree,
// and a read-only store opened meanwhile reads a consistent view.
TEST_F(StoreFixture, FollowerOfAWriterInAnotherProcess) {
  Open();
  store_.reset();
  int ready[2], next[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(next), 0);
  constexpr int kKeys = 20;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(next[1]);
    std::unique_ptr<Store> writer;
    if (!Store::Open(path(), &writer, Options()).ok()) _exit(1);
    for (int i = 0; i < kKeys; ++i) {
      // Every other value is shared with the key before it.
      const std::string value = "value-" + std::to_string(i / 2);
      if (!writer->Put("key-" + std::to_string(i), value).ok()) _exit(2);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      if (!AwaitByte(next[0])) _exit(4);
    }
    writer.reset();
    _exit(0);
  }
  close(ready[1]);
  close(next[0]);
  std::unique_ptr<Store> follower;
  rocksdb::Status s = Store::OpenFollower(path(), &follower, Options());
  ASSERT_TRUE(s.ok()) << s.ToString();
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(AwaitByte(ready[0])) << "the writer stopped at " << i;
    ASSERT_TRUE(follower->CatchUp().ok());
    std::string value;
    s = follower->Get("key-" + std::to_string(i), &value);
    ASSERT_TRUE(s.ok()) << i << ": " << s.ToString();
    EXPECT_EQ(value, "value-" + std::to_string(i / 2));
    uint64_t keys = 0, objects = 0;
    ASSERT_TRUE(follower->CountKeys(&keys).ok());
    ASSERT_TRUE(follower->CountUniqueValues(&objects).ok());
    EXPECT_EQ(keys, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(objects, static_cast<uint64_t>(i / 2 + 1));
    CheckReport report;
    ASSERT_TRUE(follower->Check(&report).ok());
    EXPECT_TRUE(report.consistent()) << i;
    std::unique_ptr<Store> snapshot;
    s = Store::OpenReadOnly(path(), &snapshot, Options());
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_TRUE(snapshot->CountKeys(&keys).ok());
    EXPECT_EQ(keys, static_cast<uint64_t>(i + 1));
    // A second writer is refused at once and names the lock.
    std::unique_ptr<Store> second;
    s = Store::Open(path(), &second, Options());
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_EQ(s.ToString().rfind("IO error: store is in use by another "
                                 "process: ",
                                 0),
              0u)
        << s.ToString();
    EXPECT_NE(s.ToString().find(internal::kLockFileName), std::string::npos);
    const char byte = 1;
    ASSERT_EQ(write(next[1], &byte, 1), 1);
  }
  close(next[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// On a read-only bind mount (made in a mount namespace of a child
// process), a read-only store reads everything and a writer is refused.
TEST_F(StoreFixture, ReadOnlyOpenOnAReadOnlyMount) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  store_.reset();
  const std::string mount_point = dir_.Sub("mounted");
  ASSERT_TRUE(fs::create_directory(mount_point));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 10: no mount namespace here (no privilege); the test is skipped.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path().c_str(), mount_point.c_str(), nullptr, MS_BIND,
              nullptr) != 0 ||
        mount(nullptr, mount_point.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      _exit(10);
    }
    std::unique_ptr<Store> writer;
    if (Store::Open(mount_point, &writer, Options()).ok()) _exit(1);
    std::unique_ptr<Store> reader;
    if (!Store::OpenReadOnly(mount_point, &reader, Options()).ok()) _exit(2);
    std::string value;
    if (!reader->Get("k", &value).ok() || value != "v") _exit(3);
    CheckReport report;
    if (!reader->Check(&report).ok() || !report.consistent()) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 10) {
    GTEST_SKIP() << "cannot make a read-only bind mount here: unshare or "
                    "mount was refused (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::test
