// Copyright (c) corvane developers.
//
// The removal step shared by Sweep, Prune and EvictLRU: it checks again,
// under its own locks, that an object collected earlier still qualifies;
// a removal that cannot get its locks is skipped without failing the call;
// and the running byte total follows only removals that commit.
//
// Another thread's change between the scan and the removal is made here by
// running the two phases separately (MaintenanceTestAccess) and changing
// the store in between, which is deterministic where a real race is not.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "observability/names.h"
#include "support/maintenance_fixture.h"

namespace corvane::test {
namespace {

// An orphan collected by the sweep scan that gains a key before its
// removal runs has a reference again and must stay. (Parameter: whether it
// regains one.)
class SweepRegainedReferenceTest : public MaintenanceFixture,
                                   public ::testing::WithParamInterface<bool> {
};

TEST_P(SweepRegainedReferenceTest, OrphanThatRegainedAReferenceStays) {
  const bool regained = GetParam();
  options_.enable_gc = false;
  Open();
  const std::string id = PutOrphan("first", "value");
  const uint64_t now = clock_.NowMicros();
  const std::vector<std::string> ids =
      MaintenanceTestAccess::CollectSweep(*store_, now);
  ASSERT_EQ(ids, std::vector<std::string>{id});

  if (regained) ASSERT_EQ(PutValue("again", "value"), id);
  EXPECT_EQ(MaintenanceTestAccess::RemoveSwept(*store_, ids, now),
            regained ? 0u : 1u);
  EXPECT_EQ(ObjectExists(id), regained);
  if (regained) {
    EXPECT_EQ(RefcountOf(id), 1);
    EXPECT_EQ(Read("again"), "value");
  }
  EXPECT_CONSISTENT(*store_);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepRegainedReferenceTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Regained"
                                                          : "StillOrphaned");
                         });

// An object collected by the prune scan as idle that is read before its
// removal runs is idle no longer; it still goes when it is too old anyway.
struct RenewedCase {
  const char* name;
  uint64_t max_age_seconds;
  uint64_t max_idle_seconds;
  bool read_between;
  bool removed;
};

void PrintTo(const RenewedCase& c, std::ostream* os) { *os << c.name; }

class PruneRenewedAccessTest
    : public MaintenanceFixture,
      public ::testing::WithParamInterface<RenewedCase> {};

TEST_P(PruneRenewedAccessTest, RecheckUsesTheLockedMetadata) {
  const RenewedCase& c = GetParam();
  Open();
  const std::string id = PutValue("k", "value");
  clock_.AdvanceSeconds(100);
  const uint64_t now = clock_.NowMicros();
  const std::vector<std::string> ids = MaintenanceTestAccess::CollectPrune(
      *store_, now, c.max_age_seconds, c.max_idle_seconds);
  ASSERT_EQ(ids, std::vector<std::string>{id});

  if (c.read_between) {
    ASSERT_EQ(Read("k"), "value");
    ASSERT_EQ(MetaOf(id).last_access_us, now);
  }
  EXPECT_EQ(MaintenanceTestAccess::RemovePruned(*store_, ids, now,
                                                c.max_age_seconds,
                                                c.max_idle_seconds),
            c.removed ? 1u : 0u);
  EXPECT_EQ(ObjectExists(id), !c.removed);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

INSTANTIATE_TEST_SUITE_P(
    Prune, PruneRenewedAccessTest,
    ::testing::Values(RenewedCase{"ReadSinceStays", 0, 50, true, false},
                      RenewedCase{"NotReadGoes", 0, 50, false, true},
                      RenewedCase{"ReadSinceButTooOldGoes", 50, 50, true,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Eviction finds an object referenced through its LRU entry, but before
// the removal runs its last key goes (eviction never removes orphans) or
// it is read (it is no longer the least recently used).
enum class Meanwhile { kNothing, kLastKeyGoes, kRead };

class EvictMeanwhileTest : public MaintenanceFixture,
                           public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(EvictMeanwhileTest, OnlyAnUntouchedReferencedObjectGoes) {
  options_.enable_gc = false;
  Open();
  const std::string id = PutValue("k", "value");
  const uint64_t lru_time = MetaOf(id).last_access_us;
  clock_.AdvanceSeconds(1);
  if (GetParam() == Meanwhile::kLastKeyGoes) ASSERT_TRUE(store_->Delete("k").ok());
  if (GetParam() == Meanwhile::kRead) ASSERT_EQ(Read("k"), "value");
  const bool evicted = GetParam() == Meanwhile::kNothing;
  EXPECT_EQ(MaintenanceTestAccess::Evict(*store_, id, lru_time), evicted);
  EXPECT_EQ(ObjectExists(id), !evicted);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

INSTANTIATE_TEST_SUITE_P(Evict, EvictMeanwhileTest,
                         ::testing::Values(Meanwhile::kNothing, Meanwhile::kLastKeyGoes,
                                           Meanwhile::kRead),
                         [](const auto& info) {
                           switch (info.param) {
                             case Meanwhile::kNothing: return std::string("Untouched");
                             case Meanwhile::kLastKeyGoes: return std::string("Orphaned");
                             case Meanwhile::kRead: return std::string("ReadSince");
                           }
                           return std::string();
                         });

// The three maintenance calls, each set to remove the one object of the
// store (referenced, 100 seconds old, time to live 10 seconds).
struct Call {
  const char* name;
  std::function<rocksdb::Status(Store&, uint64_t*)> run;
  std::string_view counter;
};

void PrintTo(const Call& c, std::ostream* os) { *os << c.name; }

const Call kCalls[] = {
    {"Sweep", [](Store& s, uint64_t* n) { return s.Sweep(n); },
     internal::metric::kSweepDeletedTotal},
    {"Prune", [](Store& s, uint64_t* n) { return s.Prune(50, 0, n); },
     internal::metric::kPruneDeletedTotal},
    {"Evict", [](Store& s, uint64_t* n) { return s.EvictLRU(0, n); },
     internal::metric::kEvictCount},
};

class RemovalCallTest : public MaintenanceFixture {
 protected:
  void SetUpObject() {
    options_.default_ttl_seconds = 10;
    Open();
    id_ = PutValue("k", "value");
    clock_.AdvanceSeconds(100);
  }
  std::string id_;
};

// A removal that cannot take one of its locks within lock_timeout_ms is
// skipped: the call succeeds, counts nothing and changes nothing; the next
// call, with the lock free, removes the object.
class SweepPruneEvictBlockedTest
    : public RemovalCallTest,
      public ::testing::WithParamInterface<std::tuple<Call, Family>> {};

TEST_P(SweepPruneEvictBlockedTest, BlockedRemovalIsSkipped) {
  const auto& [call, family] = GetParam();
  options_.lock_timeout_ms = 0;
  SetUpObject();
  const std::string locked_key =
      family == Family::kContentHashIndex ? MetaOf(id_).content_hash : id_;
  std::unique_ptr<internal::StoreTransaction> holder = HoldLock(family, locked_key);

  uint64_t count = 99;
  ASSERT_TRUE(call.run(*store_, &count).ok());
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(ObjectExists(id_));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
  EXPECT_EQ(sink_->Count(call.counter), 1u);
  EXPECT_EQ(sink_->CounterSum(call.counter), 0);
  EXPECT_CONSISTENT(*store_);

  holder.reset();
  ASSERT_TRUE(call.run(*store_, &count).ok());
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(ObjectExists(id_));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  EXPECT_CONSISTENT(*store_, AfterRemoval());
}

std::string BlockedCaseName(
    const ::testing::TestParamInfo<std::tuple<Call, Family>>& info) {
  static const char* const kFamilyNames[] = {
      "UserKv", "ObjectStore", "DedupIndex", "Refcount", "ObjectMeta",
      "LruIndex"};
  return std::string(std::get<0>(info.param).name) + "Locked" +
         kFamilyNames[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepPruneEvictBlockedTest,
    ::testing::Combine(::testing::ValuesIn(kCalls),
                       ::testing::Values(Family::kRefcount,
                                         Family::kObjectMeta,
                                         Family::kContentHashIndex)),
    BlockedCaseName);

// While alive, makes every write past `limit` bytes into any file of this
// process fail (EFBIG instead of the SIGXFSZ signal).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_;
  bool active_ = false;
};

// A removal whose commit fails (here: the write-ahead log cannot grow)
// leaves the object and the running byte total as they were. After a
// failed log write RocksDB refuses to resume and aborts when the log is
// synced on close, so the failing call runs in a child process that
// reports by its exit code and never closes the store.
class SweepPruneEvictCommitFailureDeathTest
    : public RemovalCallTest,
      public ::testing::WithParamInterface<Call> {
 protected:
  // Runs `call` while the log cannot grow, checks what it left, and exits:
  // 0 when the object and the total are untouched.
  void RunWithFailingCommitAndExit(const Call& call) {
    // Grow the write-ahead log past every other file, so that the limit
    // below stops only the log: RocksDB's info log must go on working.
    rocksdb::DB* db = StoreTestAccess::Db(*store_);
    std::unique_ptr<rocksdb::LogFile> wal;
    if (!db->Put(rocksdb::WriteOptions(), "padding", std::string(4 << 20, 'p'))
             .ok() ||
        !db->GetCurrentWalFile(&wal).ok()) {
      Exit(2, "cannot prepare the log");
    }
    const uint64_t wal_bytes =
        std::filesystem::file_size(path() + wal->PathName());
    uint64_t count = 99;
    rocksdb::Status s;
    {
      FileSizeLimit limit(wal_bytes);
      if (!limit.active()) Exit(2, "setrlimit failed");
      s = call.run(*store_, &count);
    }
    const std::vector<std::string> problems = FindInconsistencies(*store_);
    const bool as_before = s.ok() && count == 0 && ObjectExists(id_) &&
                           store_->GetTotalStoreBytes() == 5 &&
                           sink_->CounterSum(call.counter) == 0 &&
                           problems.empty();
    Exit(as_before ? 0 : 1,
         s.ToString() + ", count " + std::to_string(count) + ", object " +
             (ObjectExists(id_) ? "kept" : "gone") + ", total " +
             std::to_string(store_->GetTotalStoreBytes()) + ", " +
             ::testing::PrintToString(problems));
  }

  void Exit(int code, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(path(), ignored);
    std::_Exit(code);
  }
};

TEST_P(SweepPruneEvictCommitFailureDeathTest, TotalFollowsCommitsOnly) {
  const Call& call = GetParam();
  SetUpObject();
  // A fresh process for the child: forking a process with RocksDB's
  // threads running is unsafe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithFailingCommitAndExit(call), ::testing::ExitedWithCode(0),
              "");

  // Here, where every commit succeeds, the same call removes the object.
  uint64_t count = 99;
  ASSERT_TRUE(call.run(*store_, &count).ok());
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(ObjectExists(id_));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepPruneEvictCommitFailureDeathTest,
                         ::testing::ValuesIn(kCalls),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane::test
