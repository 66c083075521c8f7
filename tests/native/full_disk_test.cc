// Copyright (c) corvane developers.
//
// A store on a file system that fills up: every call reports the lack of
// space as an IOError ("No space left on device" in its message) without
// aborting or hanging, and once space is freed and the store reopened,
// what was written before is there and the store works again. The file
// system is a small tmpfs the test mounts (root only; skipped where the
// mount is refused).
//
// Debian's librocksdb is built with its assertions on, and those abort the
// process after a failed write; these tests run against the bundled
// release build only.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

constexpr char kNoSpace[] = "No space left on device";

// A tmpfs of `bytes` mounted on a fresh directory, unmounted when it goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(uint64_t bytes) {
    std::filesystem::create_directory(root_);
    const std::string data = "size=" + std::to_string(bytes);
    if (mount("corvane-test", root_.c_str(), "tmpfs", 0, data.c_str()) == 0) {
      mounted_ = true;
    } else {
      refusal_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  std::string Sub(const std::string& name) const { return root_ + "/" + name; }

  // Writes a filler file until the file system is full.
  void Fill() {
    std::FILE* file = std::fopen(Sub("filler").c_str(), "ab");
    ASSERT_NE(file, nullptr);
    const std::string chunk(4096, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() &&
           std::fflush(file) == 0) {
    }
    std::fclose(file);
  }
  void Free() { std::filesystem::remove(Sub("filler")); }

 private:
  TempDir dir_;
  std::string root_ = dir_.Sub("mnt");
  bool mounted_ = false;
  std::string refusal_;
};

enum class Step {
  kPut,
  kPutMany,
  kFlushAfterPut,
  kCloseAfterPut,
  kDestroyAfterPut,
  kOpen,
  // A value large enough to go into a table file of its own
  // (Options::large_value_threshold_bytes): the file's write meets the
  // full disk.
  kLargePut,
};

struct FullDiskCase {
  const char* name;
  Step step;
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  void SetUp() override {
#ifndef CORVANE_ROCKSDB_RELEASE_BUILD
    GTEST_SKIP() << "linked against a RocksDB built with assertions (Debian's), which "
                    "abort on a full disk; the bundled release build runs these tests";
#endif
    if (!fs_.mounted()) {
      GTEST_SKIP() << "mounting a tmpfs was refused (" << fs_.refusal() << ")";
    }
    path_ = fs_.Sub("store");
  }

  rocksdb::Status Open() { return Store::Open(path_, &store_, options_); }

  // What was stored and flushed before the disk filled up.
  void WriteBefore() {
    ASSERT_TRUE(Open().ok());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(store_->Put("before" + std::to_string(i), "value " + std::to_string(i % 10)).ok());
    }
    ASSERT_TRUE(store_->Flush().ok());
  }

  // Frees the space, reopens the store and finds everything written
  // before, and the store writing again.
  void ExpectRecovered() {
    store_.reset();
    fs_.Free();
    rocksdb::Status s = Open();
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (int i = 0; i < 50; ++i) {
      std::string value;
      ASSERT_TRUE(store_->Get("before" + std::to_string(i), &value).ok()) << i;
      EXPECT_EQ(value, "value " + std::to_string(i % 10));
    }
    ASSERT_TRUE(store_->Put("after", "space").ok());
    ASSERT_TRUE(store_->Flush().ok());
    EXPECT_CONSISTENT(*store_, ConsistencyOptions{false, false});
  }

  SmallFileSystem fs_{16 << 20};
  Options options_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

#define EXPECT_NO_SPACE(status)                                                 \
  do {                                                                          \
    const rocksdb::Status s__ = (status);                                       \
    EXPECT_TRUE(s__.IsIOError()) << s__.ToString();                             \
    EXPECT_NE(s__.ToString().find(kNoSpace), std::string::npos) << s__.ToString(); \
  } while (0)

TEST_P(FullDiskTest, ReportsNoSpaceAndRecovers) {
  const Step step = GetParam().step;
  if (step == Step::kLargePut) options_.large_value_threshold_bytes = 64 << 10;
  WriteBefore();
  if (step == Step::kOpen) store_.reset();
  fs_.Fill();
  const std::string big(256 << 10, 'b');
  switch (step) {
    case Step::kPut:
      EXPECT_NO_SPACE(store_->Put("big", big));
      // Later writes fail the same way, without aborting.
      EXPECT_NO_SPACE(store_->Put("small", "v"));
      break;
    case Step::kPutMany:
      EXPECT_NO_SPACE(store_->PutMany({{"big1", big}, {"big2", big + "2"}}));
      break;
    case Step::kFlushAfterPut:
      EXPECT_NO_SPACE(store_->Put("big", big));
      EXPECT_NO_SPACE(store_->Flush());
      break;
    case Step::kCloseAfterPut:
      EXPECT_NO_SPACE(store_->Put("big", big));
      store_->Close();
      break;
    case Step::kDestroyAfterPut:
      EXPECT_NO_SPACE(store_->Put("big", big));
      store_.reset();
      break;
    case Step::kLargePut: {
      EXPECT_NO_SPACE(store_->Put("big", big));
      EXPECT_NO_SPACE(store_->PutMany({{"big1", big + "1"}, {"big2", big + "2"}}));
      // Nothing of the failed puts is left, and the same handle writes
      // again once there is room.
      fs_.Free();
      std::string value;
      EXPECT_TRUE(store_->Get("big", &value).IsNotFound());
      EXPECT_TRUE(store_->Get("big1", &value).IsNotFound());
      ASSERT_TRUE(store_->Put("big", big).ok());
      ASSERT_TRUE(store_->Get("big", &value).ok());
      EXPECT_EQ(value, big);
      EXPECT_CONSISTENT(*store_);
      break;
    }
    case Step::kOpen: {
      // Opening writes a new log and manifest: either it fails for lack of
      // space, or the first write does.
      rocksdb::Status s = Open();
      if (s.ok()) {
        s = store_->Put("big", big);
      }
      EXPECT_NO_SPACE(s);
      break;
    }
  }
  ExpectRecovered();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FullDiskTest,
    ::testing::Values(FullDiskCase{"put", Step::kPut}, FullDiskCase{"put_many", Step::kPutMany},
                      FullDiskCase{"flush_after_put", Step::kFlushAfterPut},
                      FullDiskCase{"close_after_put", Step::kCloseAfterPut},
                      FullDiskCase{"destructor_after_put", Step::kDestroyAfterPut},
                      FullDiskCase{"open", Step::kOpen},
                      FullDiskCase{"large_put", Step::kLargePut}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
