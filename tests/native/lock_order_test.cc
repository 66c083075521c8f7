// Copyright (c) corvane developers.
//
// Writers and maintenance that touch the same objects from different
// sides never wait for each other's locks in a cycle. Deadlock detection
// is off, so a cycle would end in a lock timeout; with the default lock
// timeout and retries, not one call may time out. Each case runs for a
// fixed time: the pass condition is the absence of failures and a
// consistent store, never a rate.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace corvane::test
