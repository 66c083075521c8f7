// Copyright (c) corvane developers.
//
// Unusual and bad input: empty, binary and very large keys and values are
// stored and read back exactly; a path that cannot hold a store, and a
// store already open elsewhere, give a clear error. In every case what was
// stored before is still there afterwards.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

using namespace std::string_literals;

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

class BadInputTest : public StoreFixture {
 protected:
  void ExpectConsistentAfterVerify() {
    CheckReport report;
    rocksdb::Status s = store_->Check(&report, /*verify_content=*/true);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.dangling_keys, 0u);
  }

  // A store at `path` holding "kept" -> "safe", closed again.
  void MakeStoreWithData(const std::string& path) {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, options_).ok());
    ASSERT_TRUE(store->Put("kept", "safe").ok());
  }

  void ExpectDataKept(const std::string& path) {
    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(path, &store, options_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string value;
    s = store->Get("kept", &value);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(value, "safe");
  }
};

// Keys and values are bytes: empty, NUL, 0xFF and invalid UTF-8 are all
// ordinary, distinct and kept exactly.
TEST_F(BadInputTest, EmptyAndBinaryKeysAndValuesRoundTrip) {
  Open();
  const std::vector<std::pair<std::string, std::string>> records = {
      {""s, "value of the empty key"s},
      {"empty value"s, ""s},
      {"a"s, "plain"s},
      {"a\0"s, "NUL at the end"s},
      {"a\0b"s, "NUL inside"s},
      {"\0"s, "\0\0\0"s},
      {"\xff"s, "\xff\xfe\xc3\x28"s},  // invalid UTF-8 in the value too
      {"\xff\xff"s, "\xed\xa0\x80"s},  // an encoded surrogate
      {"\xc3\x28"s, ""s},              // shares the empty value's object
  };
  for (const auto& [key, value] : records) {
    ASSERT_TRUE(store_->Put(key, value).ok());
  }
  Reopen();
  for (const auto& [key, value] : records) {
    EXPECT_EQ(Read(key), value) << ::testing::PrintToString(key);
  }
  std::vector<std::string> listed;
  ASSERT_TRUE(store_->ListKeys(&listed, 0, "").ok());
  std::vector<std::string> expected;
  for (const auto& [key, value] : records) expected.push_back(key);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // A prefix with a NUL selects by bytes, not by C string.
  ASSERT_TRUE(store_->ListKeys(&listed, 0, "a\0"s).ok());
  EXPECT_EQ(listed, (std::vector<std::string>{"a\0"s, "a\0b"s}));
  EXPECT_EQ(ObjectIdOf("empty value"), ObjectIdOf("\xc3\x28"s));

  // The empty key can be overwritten and deleted like any other.
  ASSERT_TRUE(store_->Put("", "again").ok());
  EXPECT_EQ(Read(""), "again");
  ASSERT_TRUE(store_->Delete("").ok());
  std::string value;
  EXPECT_TRUE(store_->Get("", &value).IsNotFound());
  EXPECT_EQ(Read("a\0"s), "NUL at the end");
  ExpectConsistentAfterVerify();
}

TEST_F(BadInputTest, SixtyFourMebibyteValueRoundTripsAndIsSharedWhole) {
  Open();
  std::string big(64u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) {
    big[i] = static_cast<char>(i / 4096);
  }
  ASSERT_TRUE(store_->Put("kept", "safe").ok());
  ASSERT_TRUE(store_->Put("big", big).ok());
  ASSERT_TRUE(store_->Put("copy", big).ok());
  EXPECT_EQ(ObjectIdOf("big"), ObjectIdOf("copy"));
  EXPECT_EQ(store_->GetTotalStoreBytes(), big.size() + 4);
  Reopen();
  EXPECT_EQ(Read("kept"), "safe");
  std::string read_back;
  ASSERT_TRUE(store_->Get("copy", &read_back).ok());
  EXPECT_TRUE(read_back == big) << "read " << read_back.size() << " bytes";
  ExpectConsistentAfterVerify();
}

TEST_F(BadInputTest, PathThatIsAFileIsRefusedAndLeftAlone) {
  const std::string file = dir_.Sub("not-a-directory");
  const std::string contents = "precious bytes\n";
  std::ofstream(file, std::ios::binary) << contents;

  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(file, &store, options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_NE(s.ToString().find("not a directory"), std::string::npos)
      << s.ToString();
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(FileContents(file), contents);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// Opening inside a directory the caller cannot write to, and opening an
// existing store whose directory the caller cannot write to, both fail
// and leave the stored data as it was. As root, permissions do not bind,
// so the opens run in a child process that has given up root.
TEST_F(BadInputTest, PathWithoutWritePermissionIsRefusedAndLosesNothing) {
  const std::string locked = dir_.Sub("locked");
  const std::string existing = dir_.Sub("existing");
  ASSERT_TRUE(std::filesystem::create_directory(locked));
  MakeStoreWithData(existing);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(existing.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);

  // The opens run in a child process, which first gives up root when it
  // has it; it reports what each open returned, one line each.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0)) {
      _exit(2);
    }
    std::string lines;
    for (const std::string& path : {locked + "/store", existing}) {
      std::unique_ptr<Store> store;
      rocksdb::Status s = Store::Open(path, &store, Options());
      lines += (s.IsIOError() ? "IOError " : "other ") + s.ToString() + "\n";
    }
    _exit(write(report[1], lines.data(), lines.size()) ==
                  static_cast<ssize_t>(lines.size())
              ? 0
              : 1);
  }
  close(report[1]);
  std::string lines;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) {
    lines.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const size_t first_end = lines.find('\n');
  ASSERT_NE(first_end, std::string::npos) << lines;
  EXPECT_EQ(lines.rfind("IOError ", 0), 0u) << lines;
  EXPECT_EQ(lines.find("IOError ", first_end + 1), first_end + 1) << lines;

  EXPECT_FALSE(std::filesystem::exists(locked + "/store"));
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);
  ExpectDataKept(existing);
}

// The store's lock file keeps a second open out, from this process or
// from another one, at once with IOError (the code RocksDB gives a held
// lock) naming the lock; the first store goes on working.
TEST_F(BadInputTest, StoreOpenElsewhereIsRefusedAndKeepsItsData) {
  MakeStoreWithData(path());

  {
    std::unique_ptr<Store> first;
    ASSERT_TRUE(Store::Open(path(), &first, options_).ok());
    std::unique_ptr<Store> second;
    rocksdb::Status s = Store::Open(path(), &second, options_);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.ToString().find("store is in use by another store of this "
                                "process: " +
                                path() + "/corvane.lock"),
              std::string::npos)
        << s.ToString();
    EXPECT_EQ(second, nullptr);
    std::string value;
    ASSERT_TRUE(first->Get("kept", &value).ok());
    EXPECT_EQ(value, "safe");
    ASSERT_TRUE(first->Put("more", "data").ok());
  }

  // Another process holds the store until the test closes `release`.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    std::unique_ptr<Store> holder;
    if (!Store::Open(path(), &holder, Options()).ok()) _exit(1);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    char unused;
    while (read(release[0], &unused, 1) > 0) {
    }
    holder.reset();
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  pollfd ready_poll{ready[0], POLLIN, 0};
  char byte = 0;
  const bool held = poll(&ready_poll, 1, 60000) == 1 &&
                    read(ready[0], &byte, 1) == 1;
  EXPECT_TRUE(held) << "the other process could not open the store";
  if (held) {
    std::unique_ptr<Store> second;
    rocksdb::Status s = Store::Open(path(), &second, options_);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.ToString().find("store is in use by another process: " +
                                path() + "/corvane.lock"),
              std::string::npos)
        << s.ToString();
    EXPECT_EQ(second, nullptr);
  }
  close(release[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Open();
  EXPECT_EQ(Read("kept"), "safe");
  EXPECT_EQ(Read("more"), "data");
  ExpectConsistentAfterVerify();
}

}  // namespace
}  // namespace corvane::test
