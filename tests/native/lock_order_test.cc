// Copyright (c) corvane developers.
//
// Writers and maintenance that touch the same objects from different
// sides never wait for each other's locks in a cycle. Deadlock detection
// is off, so a cycle would end in a lock timeout; with the default lock
// timeout and retries, not one call may time out. Each case of single
// puts runs for a fixed time; batches run a fixed number of rounds with
// one attempt each. The pass condition is the absence of failures and a
// consistent store, never a rate.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

struct LockOrderCase {
  const char* name;
  int writers;
  bool enable_gc;
  bool deletes;      // writers also delete their key now and then
  bool maintenance;  // one more thread sweeps and evicts in a loop
  int seconds;
};

class LockOrderTest : public StoreFixture,
                      public ::testing::WithParamInterface<LockOrderCase> {};

// Each writer owns one key and moves it between two contents A and B,
// writers of even and odd number in opposite phase: one put drops A and
// takes B while the next drops B and takes A, and with gc a put that
// drops an object's last key races one that revives its content.
TEST_P(LockOrderTest, SharedObjectsNeverTimeOut) {
  const LockOrderCase& c = GetParam();
  options_ = Options();  // the defaults: 2 s lock timeout, 16 attempts
  options_.enable_gc = c.enable_gc;
  Open();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> operations{0};
  std::atomic<uint64_t> failures{0};
  auto fail = [&](const std::string& what, const rocksdb::Status& s) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << what << ": " << s.ToString();
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < c.writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string key = "key" + std::to_string(w);
      for (uint64_t i = 0; !stop.load(); ++i) {
        const bool a = (i + w) % 2 == 0;
        rocksdb::Status s;
        if (c.deletes && i % 7 == 3) {
          s = store_->Delete(key);
          if (s.IsNotFound()) s = rocksdb::Status::OK();
        } else {
          s = store_->Put(key, a ? "content A" : "content B");
        }
        if (!s.ok()) fail(key, s);
        operations.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  if (c.maintenance) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        uint64_t removed = 0;
        rocksdb::Status s = store_->Sweep(&removed);
        if (!s.ok()) fail("sweep", s);
        // Evicting down to nothing removes referenced objects too, which
        // the writers then revive.
        s = store_->EvictLRU(0, &removed);
        if (!s.ok()) fail("evict", s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline && failures.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(operations.load(), 0u);
  // Eviction leaves the keys of the objects it removes.
  EXPECT_CONSISTENT(*store_, ConsistencyOptions{c.maintenance, true});
  // Not a pass condition: how much ran.
  std::cout << "[ locks    ] " << c.name << ": " << operations.load()
            << " operations in " << c.seconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockOrderTest,
    ::testing::Values(
        LockOrderCase{"two_writers_swap", 2, true, false, false, 10},
        LockOrderCase{"eight_writers_with_deletes", 8, true, true, false, 6},
        LockOrderCase{"writers_beside_maintenance", 4, true, true, true, 6},
        LockOrderCase{"no_gc_beside_sweep", 4, false, true, true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads put batches over shared keys, each batch a few of a handful of
// contents, so that a batch replaces contents that other batches are
// putting: every item's previous content is one whose entry another batch
// may hold, and removing or releasing it takes that entry's lock. A batch
// that took those locks outside the store's one order would wait for a
// batch that waits for it; with one attempt per batch and a lock timeout
// far beyond what a batch waits for another, that shows as a failed batch.
class BatchLockOrderTest : public StoreFixture,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(BatchLockOrderTest, BatchesReplacingEachOthersContentsNeverWait) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 400;
  constexpr int kKeys = 8;
  constexpr int kContents = 5;
  constexpr int kItems = 3;
  options_.enable_gc = GetParam();
  options_.max_retries = 1;
  options_.lock_timeout_ms = 5000;
  Open();
  std::atomic<int> failed{0};
  auto writer = [&](int t) {
    std::mt19937 rng(77 + t);
    for (int i = 0; i < kRounds && failed.load() == 0; ++i) {
      std::vector<std::string> strings;
      for (int n = 0; n < kItems; ++n) {
        strings.push_back("key" + std::to_string(rng() % kKeys));
        strings.push_back("content " + std::to_string(rng() % kContents));
      }
      std::vector<std::pair<std::string_view, std::string_view>> items;
      for (int n = 0; n < kItems; ++n) {
        items.emplace_back(strings[2 * n], strings[2 * n + 1]);
      }
      rocksdb::Status s = store_->PutMany(items);
      if (!s.ok()) {
        ++failed;
        ADD_FAILURE() << "thread " << t << " round " << i << ": " << s.ToString();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kThreads; ++t) threads.emplace_back(writer, t);
  writer(0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sink_->CounterSum("corvane.put.retry_total"), 0);
  EXPECT_CONSISTENT(*store_);
}

INSTANTIATE_TEST_SUITE_P(Gc, BatchLockOrderTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "gc" : "no_gc");
                         });

}  // namespace
}  // namespace corvane::test
