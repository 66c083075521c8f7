// Copyright (c) corvane developers.
//
// Several threads put, delete and read overlapping keys with shared
// contents; afterwards every family must agree.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"

namespace corvane::test {
namespace {

struct StressCase {
  const char* name;
  bool enable_gc;
  NormalizationMode mode;
};

class StressTest : public StoreFixture,
                   public ::testing::WithParamInterface<StressCase> {};

TEST_P(StressTest, FamiliesAgreeAfterConcurrentWriters) {
  constexpr int kThreads = 4;
  constexpr int kOpsPerThread = 1500;
  constexpr int kKeys = 40;
  constexpr int kContents = 8;
  options_.enable_gc = GetParam().enable_gc;
  options_.normalization_mode = GetParam().mode;
  // Lock cycles between a put that revives an object and one that drops
  // its last reference end in lock timeouts; keep them short.
  options_.lock_timeout_ms = 20;
  options_.lru_update_interval_seconds = 0;
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  Open();

  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string key = "key" + std::to_string(rng() % kKeys);
        // Contents differ in case and spacing only in pairs, so that
        // normalization merges some of them.
        const int c = rng() % kContents;
        const std::string value = (c % 2 ? "Content " : "content  ") + std::to_string(c / 2);
        rocksdb::Status s;
        std::string out;
        switch (rng() % 4) {
          case 0:
          case 1: s = store_->Put(key, value); break;
          case 2: s = store_->Delete(key); break;
          default: s = store_->Get(key, &out); break;
        }
        if (!s.ok() && !s.IsNotFound() && !s.IsTimedOut()) {
          ++unexpected;
          ADD_FAILURE() << s.ToString();
        }
        clock_.AdvanceMicros(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_CONSISTENT(*store_);
  // Orphans aside, every key reads back a value.
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "key" + std::to_string(k);
    std::string id;
    if (store_->GetObjectId(key, &id).ok()) {
      std::string value;
      EXPECT_TRUE(store_->Get(key, &value).ok()) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StressTest,
    ::testing::Values(StressCase{"gc", true, NormalizationMode::NONE},
                      StressCase{"no_gc", false, NormalizationMode::NONE},
                      StressCase{"gc_ascii", true, NormalizationMode::ASCII}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
