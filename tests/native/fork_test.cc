// Copyright (c) corvane developers.
//
// A store open in a process that forks: the child may not use it (every
// call fails with a clear error and touches nothing), leaves normally
// without hanging, and the parent loses nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

constexpr char kForkedMessage[] =
    "Invalid argument: store was opened in another process; open it again "
    "in this one";

// Runs `child` in a process forked from this one; it ends through exit()
// with the code `child` returns, so that every exit handler of the child
// runs. Returns the wait status, or -1 (after killing the child) when it
// has not ended within 60 s.
int RunInChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) std::exit(child());
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// Everything written to `fd` until its writers close it; closes it.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

class ForkTest : public StoreFixture {
 protected:
  ForkTest() {
    options_.metrics_sink = nullptr;
    options_.tracer = nullptr;
  }
};

// A child that never touches the store still ends: RocksDB's exit-time
// destructors would wait for the parent's background threads.
TEST_F(ForkTest, ChildExitsWithItsStatus) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // Background threads of the parent's database exist at the fork.
  ASSERT_TRUE(store_->Flush().ok());
  for (int code : {0, 7}) {
    const int status = RunInChild([code] { return code; });
    ASSERT_NE(status, -1) << "the child did not end within 60 s";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), code);
  }
  EXPECT_EQ(Read("k"), "v");
}

// What a child writes to its standard streams before exit() reaches the
// parent: they are flushed although the exit handlers registered before
// the fork are skipped.
TEST_F(ForkTest, ChildOutputIsFlushedAtExit) {
  Open();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const int status = RunInChild([&] {
    close(out[0]);
    if (dup2(out[1], STDOUT_FILENO) < 0) return 3;
    // Fully buffered: nothing is written before the flush at exit.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::printf("from the child");
    return 0;
  });
  close(out[1]);
  const std::string text = ReadAll(out[0]);
  ASSERT_NE(status, -1) << "the child did not end within 60 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "from the child");
}

// Every call of a child on the parent's store fails with the same clear
// error; Close and the destructor leave the database to the parent.
TEST_F(ForkTest, ChildCallsFailAndLeaveTheParentsData) {
  Open();
  ASSERT_TRUE(store_->Put("before", "fork").ok());
  ASSERT_TRUE(store_->Flush().ok());

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const int status = RunInChild([&] {
    close(report[0]);
    std::string value, id;
    uint64_t n = 0;
    std::vector<std::string> keys;
    HealthStats health;
    CheckReport check;
    std::vector<std::string> values;
    std::vector<rocksdb::Status> statuses;
    const std::vector<rocksdb::Status> results = {
        store_->Put("child", "write"),
        store_->PutMany({{"a", "b"}}),
        store_->Get("before", &value),
        store_->GetMany({"before"}, &values, &statuses),
        store_->GetObjectId("before", &id),
        store_->Delete("before"),
        store_->CountKeys(&n),
        store_->CountKeysApprox(&n),
        store_->CountUniqueValues(&n),
        store_->CountUniqueValuesApprox(&n),
        store_->GetTotalStoreBytesApprox(&n),
        store_->ListKeys(&keys, 0, ""),
        store_->Sweep(&n),
        store_->Prune(1, 1, &n),
        store_->EvictLRU(0, &n),
        store_->GetHealth(&health),
        store_->Check(&check),
        store_->RecountTotalBytes(&n),
        store_->Flush(),
        store_->CheckProcess(),
    };
    std::string lines;
    for (const rocksdb::Status& s : results) lines += s.ToString() + "\n";
    store_->Close();
    lines += store_->Put("child", "write").ToString() + "\n";
    store_.reset();
    if (write(report[1], lines.data(), lines.size()) !=
        static_cast<ssize_t>(lines.size())) {
      return 1;
    }
    return 0;
  });
  close(report[1]);
  const std::string lines = ReadAll(report[0]);
  ASSERT_NE(status, -1) << "the child did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::string(kForkedMessage) + "\n";
  expected += "Invalid argument: db is closed\n";
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(store_->CheckProcess().ok());

  // The parent goes on: its next writes and a flush all survive a reopen.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_->Put("after" + std::to_string(i), "value " + std::to_string(i)).ok());
  }
  ASSERT_TRUE(store_->Flush().ok());
  Reopen();
  EXPECT_EQ(Read("before"), "fork");
  EXPECT_EQ(Read("child"), "<NotFound: >");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Read("after" + std::to_string(i)), "value " + std::to_string(i));
  }
  // The running total starts at 0 after the reopen.
  EXPECT_CONSISTENT(*store_, ConsistencyOptions{false, false});
}

// A child opens the store itself once the parent has closed it, and the
// grandchild it forks in turn leaves normally.
TEST_F(ForkTest, ChildOpensTheStoreItself) {
  Open();
  ASSERT_TRUE(store_->Put("parent", "1").ok());
  store_.reset();
  const std::string path = dir_.path();
  const int status = RunInChild([&] {
    std::unique_ptr<Store> own;
    if (!Store::Open(path, &own, Options()).ok()) return 1;
    if (!own->Put("child", "2").ok()) return 2;
    const int grandchild = RunInChild([] { return 5; });
    if (!WIFEXITED(grandchild) || WEXITSTATUS(grandchild) != 5) return 3;
    own.reset();
    return 0;
  });
  ASSERT_NE(status, -1) << "the child did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Open();
  EXPECT_EQ(Read("parent"), "1");
  EXPECT_EQ(Read("child"), "2");
}

}  // namespace
}  // namespace corvane::test
