// Copyright (c) corvane developers.
//
// Crash safety: a writer process puts, overwrites and deletes over a small
// pool of keys and shared contents, flushing every few operations, and is
// killed with SIGKILL at a random moment; the store is then reopened. Many
// rounds in a row, each starting from what the last one left.
//
// The writer keeps a journal: each operation is appended before it is
// issued, and "F n" after each successful Flush, when the first n
// operations have returned. After a kill the store must hold exactly the
// state after some prefix of the journal at least n operations long:
// nothing acknowledged before the last flush is lost, later operations are
// either all there up to some point or not, and the families agree (Check
// finds no fault; no maintenance ran, so no key may dangle).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

constexpr int kRounds = 24;
constexpr int kFlushEvery = 10;
constexpr int kKeyCount = 12;

// Exit codes of the writer when something other than the kill stops it.
constexpr int kWriterOpenFailed = 10;
constexpr int kWriterJournalFailed = 11;
constexpr int kWriterOpFailed = 12;

std::string KeyName(int i) { return "key" + std::to_string(i); }

// The writer stores values of this size and more in table files of their
// own (Options::large_value_threshold_bytes): a kill may cut such a put at
// any of its steps.
constexpr size_t kLargeValueBytes = 64 << 10;

// Few contents, so that keys share objects and overwrites release them.
const std::vector<std::string>& Contents() {
  static const std::vector<std::string> contents = {
      "", "a", "shared content", std::string(3000, 'x'), "another value",
      std::string(200, '\xff'), std::string(kLargeValueBytes, 'L'),
      std::string(kLargeValueBytes + 1, 'M')};
  return contents;
}

using State = std::map<std::string, std::string>;

struct Journal {
  struct Op {
    bool put;
    int key;
    int content;
  };
  std::vector<Op> ops;
  size_t flushed = 0;  // operations acknowledged by the last flush marker
};

bool WriteAll(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
}

// Ends the writer after an unexpected failure, saying why on stderr.
[[noreturn]] void Fail(const rocksdb::Status& s) {
  const std::string text = "writer: " + s.ToString() + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    _exit(kWriterOpFailed);
  }
  _exit(kWriterOpFailed);
}

// The writer process: never returns.
[[noreturn]] void RunWriter(const std::string& path,
                            const std::string& journal_path, uint64_t seed,
                            int ready_fd) {
  std::mt19937_64 random(seed);
  Options options;
  options.enable_gc = random() % 4 != 0;  // orphans are consistent too
  options.large_value_threshold_bytes = kLargeValueBytes;
  std::unique_ptr<Store> store;
  if (!Store::Open(path, &store, options).ok()) _exit(kWriterOpenFailed);
  const int journal =
      open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (journal < 0) _exit(kWriterJournalFailed);
  const char ready = 1;
  if (write(ready_fd, &ready, 1) != 1) _exit(kWriterJournalFailed);

  for (uint64_t done = 0;;) {
    const int key = static_cast<int>(random() % kKeyCount);
    const bool put = random() % 4 != 0;
    const int content = static_cast<int>(random() % Contents().size());
    // Journaled before it is issued: a journaled operation may or may
    // not have happened, an unjournaled one has not.
    std::ostringstream line;
    line << (put ? "P " : "D ") << key << ' ' << content << '\n';
    if (!WriteAll(journal, line.str())) _exit(kWriterJournalFailed);
    const rocksdb::Status s = put
                                  ? store->Put(KeyName(key), Contents()[content])
                                  : store->Delete(KeyName(key));
    if (!s.ok() && !(!put && s.IsNotFound())) Fail(s);
    if (++done % kFlushEvery == 0) {
      const rocksdb::Status flushed = store->Flush();
      if (!flushed.ok()) Fail(flushed);
      // A kill ends the process, not the machine: what write() handed to
      // the kernel is kept, so the journal needs no sync of its own.
      if (!WriteAll(journal, "F " + std::to_string(done) + "\n")) {
        _exit(kWriterJournalFailed);
      }
    }
  }
}

// Reads a journal; a last line cut short by the kill is ignored.
Journal ReadJournal(const std::string& path) {
  Journal journal;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    char kind = 0;
    fields >> kind;
    if (kind == 'F') {
      fields >> journal.flushed;
    } else {
      Journal::Op op{kind == 'P', 0, 0};
      fields >> op.key >> op.content;
      journal.ops.push_back(op);
    }
  }
  return journal;
}

void Apply(const Journal::Op& op, State* state) {
  if (op.put) {
    (*state)[KeyName(op.key)] = Contents()[op.content];
  } else {
    state->erase(KeyName(op.key));
  }
}

// Every key and its value, as the store reads them back.
State ReadState(Store& store) {
  State state;
  std::vector<std::string> keys;
  rocksdb::Status s = store.ListKeys(&keys, 0, "");
  EXPECT_TRUE(s.ok()) << s.ToString();
  for (const std::string& key : keys) {
    std::string value;
    s = store.Get(key, &value);
    EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
    state[key] = value;
  }
  return state;
}

std::string Describe(const State& state) {
  std::string out;
  for (const auto& [key, value] : state) {
    out += key + "=" + std::to_string(value.size()) + "B ";
  }
  return out;
}

TEST(CrashTest, KilledWriterLosesNothingFlushedAndLeavesTheStoreConsistent) {
  TempDir dir;
  const std::string path = dir.Sub("store");
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  State state;  // what the store held after the previous round

  size_t ops_total = 0;
  size_t rounds_cut_after_flush = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string journal_path =
        dir.Sub("journal-" + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const uint64_t writer_seed = random();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      RunWriter(path, journal_path, writer_seed, ready[1]);
    }
    close(ready[1]);
    if (random() % 6 == 0) {
      // Now and then the kill falls while the writer opens the store and
      // recovers what the previous round left.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    } else {
      // The writer reports that its store is open; one that neither does
      // so nor dies within the limit is stuck, which fails the round.
      pollfd ready_poll{ready[0], POLLIN, 0};
      const bool answered = poll(&ready_poll, 1, 60000) == 1;
      char byte = 0;
      EXPECT_TRUE(answered) << "writer neither opened the store nor died";
      if (answered && read(ready[0], &byte, 1) == 1) {
        // Anywhere from right after open to a few hundred operations in.
        std::this_thread::sleep_for(
            std::chrono::microseconds(random() % 150000));
      }
    }
    kill(pid, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    close(ready[0]);  // only now: an early close would kill it by SIGPIPE
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
        << "writer stopped by itself, exit code "
        << (WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);

    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(path, &store, Options());
    ASSERT_TRUE(s.ok()) << s.ToString();
    CheckReport report;
    s = store->Check(&report, /*verify_content=*/true);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(report.consistent())
        << ::testing::PrintToString(report.problems);
    EXPECT_EQ(report.dangling_keys, 0u);

    const Journal journal = ReadJournal(journal_path);
    ops_total += journal.ops.size();
    if (journal.flushed != 0) ++rounds_cut_after_flush;
    const State found = ReadState(*store);
    // The states after each prefix of the journal; the store must be one
    // of those at least as long as the flushed prefix.
    State expected = state;
    bool matched = false;
    for (size_t n = 0; n <= journal.ops.size() && !matched; ++n) {
      if (n > 0) Apply(journal.ops[n - 1], &expected);
      matched = n >= journal.flushed && expected == found;
    }
    ASSERT_TRUE(matched) << "found " << Describe(found) << "after "
                         << journal.ops.size() << " journaled operations, "
                         << journal.flushed << " flushed";
    state = found;
  }
  // Not a pass condition: shows how much the rounds exercised.
  std::cout << "[ crash    ] " << kRounds << " rounds, " << ops_total
            << " operations journaled, " << rounds_cut_after_flush
            << " rounds killed after a flush\n";
}

// A process that used the store and then forks (a pre-forking server, a
// pool of worker processes) has children that each create objects of
// their own. Ids drawn in one child must not repeat in another: put does
// not look for an existing object under a fresh id, so a repeated id
// would overwrite the other child's object under its keys. The writers of
// the test above are forked the same way.
TEST(CrashTest, ProcessesForkedFromOneParentCreateDistinctObjects) {
  TempDir dir;
  const std::string path = dir.Sub("store");
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
    ASSERT_TRUE(store->Put("parent", "from the parent").ok());
  }
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::unique_ptr<Store> store;
      if (!Store::Open(path, &store, Options()).ok()) _exit(1);
      const rocksdb::Status s =
          store->Put("child" + std::to_string(child),
                     "from child " + std::to_string(child));
      store.reset();
      _exit(s.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
  for (const char* key : {"parent", "child0", "child1"}) {
    std::string value;
    ASSERT_TRUE(store->Get(key, &value).ok()) << key;
    EXPECT_EQ(value, key == std::string("parent")
                         ? "from the parent"
                         : "from child " + std::string(key).substr(5));
  }
  CheckReport report;
  ASSERT_TRUE(store->Check(&report).ok());
  EXPECT_TRUE(report.consistent()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.objects, 3u);
}

}  // namespace
}  // namespace corvane::test
