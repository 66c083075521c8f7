// Copyright (c) corvane developers.
//
// Several threads put, delete and read overlapping keys with shared
// contents; afterwards every family must agree. Two threads swap shared
// contents between their keys without a lock cycle. Then the same with
// sweep, prune and eviction running on a thread of their own beside the
// writers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.h"
#include "util/normalize.h"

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

// Two threads swap two contents between their keys, over and over, so
// that every put takes one shared content and releases the other (removing
// it when it was the last reference): each locks its key, both content-hash
// entries and both counts, the other thread the same records in the
// opposite roles. Taken in the store's one lock order they never form a
// cycle: with one attempt per put and a lock timeout far beyond what a put
// waits for another, every put succeeds at its first attempt.
class SwapStressTest : public StoreFixture,
                       public ::testing::WithParamInterface<bool> {};

TEST_P(SwapStressTest, PutsSwappingSharedContentsNeverDeadlock) {
  constexpr int kRounds = 1500;
  options_.enable_gc = GetParam();
  options_.max_retries = 1;
  options_.lock_timeout_ms = 5000;
  Open();
  const std::string contents[2] = {"content X", "content Y"};
  std::atomic<int> failed{0};
  auto swapper = [&](int t) {
    const std::string a = "a" + std::to_string(t);
    const std::string b = "b" + std::to_string(t);
    for (int i = 0; i < kRounds && failed.load() == 0; ++i) {
      const int first = (i + t) % 2;
      for (const auto& [key, content] :
           {std::pair{a, first}, std::pair{b, 1 - first}}) {
        rocksdb::Status s = store_->Put(key, contents[content]);
        if (!s.ok()) {
          ++failed;
          ADD_FAILURE() << key << ": " << s.ToString();
          return;
        }
      }
    }
  };
  std::thread other(swapper, 1);
  swapper(0);
  other.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sink_->CounterSum("corvane.put.retry_total"), 0);
  EXPECT_CONSISTENT(*store_);
}

INSTANTIATE_TEST_SUITE_P(Gc, SwapStressTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "gc" : "no_gc");
                         });

// Writers put, overwrite, delete and read while one more thread runs
// maintenance in a loop: Sweep, Prune by age and by idle time, and EvictLRU
// down to half the running total. Each writer owns its keys, so it knows
// what each of its reads may return; the contents are shared by all
// writers, so objects are shared, released and revived across threads,
// and removed by maintenance while they are in use.
struct MaintenanceStressCase {
  const char* name;
  bool enable_gc;
  NormalizationMode mode;
  uint64_t ttl_seconds;
};

class MaintenanceStressTest
    : public StoreFixture,
      public ::testing::WithParamInterface<MaintenanceStressCase> {};

TEST_P(MaintenanceStressTest, WritersAndMaintenanceLeaveTheFamiliesAgreeing) {
  constexpr int kWriters = 3;
  constexpr int kOpsPerWriter = 1200;
  constexpr int kKeysPerWriter = 12;
  constexpr int kContents = 8;
  // Every writer operation moves the shared clock by a millisecond, so
  // objects age by seconds during the run and the limits below hit some.
  constexpr uint64_t kTickMicros = 1000;
  constexpr uint64_t kMaxAgeSeconds = 2;
  constexpr uint64_t kMaxIdleSeconds = 1;
  const MaintenanceStressCase& param = GetParam();
  options_.enable_gc = param.enable_gc;
  options_.normalization_mode = param.mode;
  options_.default_ttl_seconds = param.ttl_seconds;
  options_.lock_timeout_ms = 20;
  // Every read records its access: reads move objects in the LRU order
  // while eviction walks it.
  options_.lru_update_interval_seconds = 0;
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  Open();

  // What a read may return for a key whose last successful put stored
  // `value`: an equal value under the store's normalization (an object is
  // shared by every content that normalizes alike, and keeps the bytes
  // put first).
  const auto same_content = [&](const std::string& read,
                                const std::string& value) {
    return internal::Normalize(read, param.mode) ==
           internal::Normalize(value, param.mode);
  };

  std::atomic<bool> writers_done{false};
  std::atomic<uint64_t> removed{0};
  std::thread maintenance([&] {
    // Runs until the writers are done, and at least a few passes.
    for (int pass = 0; pass < 5 || !writers_done.load(); ++pass) {
      uint64_t count = 0;
      rocksdb::Status s;
      switch (pass % 4) {
        case 0: s = store_->Sweep(&count); break;
        case 1: s = store_->Prune(kMaxAgeSeconds, 0, &count); break;
        case 2: s = store_->Prune(0, kMaxIdleSeconds, &count); break;
        default:
          s = store_->EvictLRU(store_->GetTotalStoreBytes() / 2, &count);
          break;
      }
      EXPECT_TRUE(s.ok()) << "pass " << pass << ": " << s.ToString();
      removed += count;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // The last value each writer's key was given by a successful put, or
  // nothing after a successful delete.
  using Model = std::map<std::string, std::optional<std::string>>;
  std::vector<Model> models(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Model& model = models[w];
      std::mt19937 rng(4321 + w);
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const std::string key = "w" + std::to_string(w) + "-key" +
                                std::to_string(rng() % kKeysPerWriter);
        const int c = rng() % kContents;
        const std::string value =
            (c % 2 ? "Shared " : "  shared\t") + std::to_string(c / 2);
        std::optional<std::string>& expected = model[key];
        rocksdb::Status s;
        switch (rng() % 5) {
          case 0:
          case 1:
            s = store_->Put(key, value);
            if (s.ok()) expected = value;
            break;
          case 2:
            s = store_->Delete(key);
            if (s.ok()) expected.reset();
            // Only a key this writer deleted (or never put) is missing.
            if (s.IsNotFound()) {
              EXPECT_FALSE(expected.has_value()) << key;
            }
            break;
          default: {
            std::string out;
            s = store_->Get(key, &out);
            if (s.ok()) {
              EXPECT_TRUE(expected.has_value()) << key << " read " << out;
              if (expected.has_value()) {
                EXPECT_TRUE(same_content(out, *expected))
                    << key << " read '" << out << "', last put '"
                    << *expected << "'";
              }
            }
            // NotFound: the key is gone, or maintenance removed (or the
            // time to live expired) its object.
            break;
          }
        }
        if (!s.ok() && !s.IsNotFound() && !s.IsTimedOut()) {
          ADD_FAILURE() << key << ": " << s.ToString();
        }
        clock_.AdvanceMicros(kTickMicros);
      }
    });
  }
  for (std::thread& thread : writers) thread.join();
  writers_done = true;
  maintenance.join();

  ConsistencyOptions consistency;
  consistency.allow_dangling_keys = true;
  // The running total is exact too: a put's bytes join it before its
  // commit, so a removal committed right after that commit finds them.
  EXPECT_CONSISTENT(*store_, consistency);

  // Each key maps to an object exactly when its writer's last successful
  // put was not followed by a successful delete; its value, unless
  // maintenance removed its object, is that put's content.
  for (const Model& model : models) {
    for (const auto& [key, expected] : model) {
      std::string id;
      const rocksdb::Status s = store_->GetObjectId(key, &id);
      EXPECT_EQ(s.ok(), expected.has_value()) << key << ": " << s.ToString();
      if (!s.ok() || !expected.has_value()) continue;
      std::string value;
      const rocksdb::Status read = store_->Get(key, &value);
      if (read.ok()) {
        EXPECT_TRUE(same_content(value, *expected)) << key << ": " << value;
      } else {
        EXPECT_TRUE(read.IsNotFound()) << key << ": " << read.ToString();
      }
    }
  }
  // Not a pass condition: shows how much maintenance removed meanwhile.
  std::cout << "[ stress   ] " << removed.load()
            << " objects removed by maintenance\n";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MaintenanceStressTest,
    ::testing::Values(
        MaintenanceStressCase{"gc", true, NormalizationMode::NONE, 0},
        MaintenanceStressCase{"no_gc", false, NormalizationMode::NONE, 0},
        MaintenanceStressCase{"gc_ascii", true, NormalizationMode::ASCII, 0},
        MaintenanceStressCase{"no_gc_ttl", false, NormalizationMode::WHITESPACE,
                              1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
