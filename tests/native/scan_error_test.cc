// Copyright (c) corvane developers.
//
// A read error met by a scan is the scan's result: table files whose data
// blocks are damaged (their checksums no longer match) make every scan
// that reads them fail with Corruption, instead of reporting what it read
// before the damage as the whole family. Sweep, Prune, EvictLRU and
// GetHealth still return OK after their argument checks, as their
// contracts say, while the scans inside them report the error.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/removal.h"
#include "support/maintenance_fixture.h"

namespace corvane::test {
namespace {

struct ScanErrorCase {
  const char* name;
  // Runs the scan on the damaged store and returns its status.
  std::function<rocksdb::Status(Store&, uint64_t now_us)> scan;
  // The status the call owes its caller: the read error, or OK.
  bool reports_error;
};

void PrintTo(const ScanErrorCase& c, std::ostream* os) { *os << c.name; }

class ScanErrorTest : public MaintenanceFixture,
                      public ::testing::WithParamInterface<ScanErrorCase> {
 protected:
  // Fills a store, closes it (every record then lives in table files) and
  // overwrites bytes inside the first data block of every table file, then
  // reopens it: opening reads only the files' footers and indexes.
  void OpenDamaged() {
    options_.default_ttl_seconds = 10;
    Open();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(store_
                      ->Put("key" + std::to_string(i),
                            "value " + std::to_string(i))
                      .ok());
    }
    store_.reset();
    int damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path())) {
      if (entry.path().extension() != ".sst") continue;
      std::FILE* f = std::fopen(entry.path().c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fseek(f, 16, SEEK_SET), 0);
      const char junk[16] = {'\xde', '\xad', '\xbe', '\xef', '\xde', '\xad',
                             '\xbe', '\xef', '\xde', '\xad', '\xbe', '\xef',
                             '\xde', '\xad', '\xbe', '\xef'};
      ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), f), sizeof(junk));
      ASSERT_EQ(std::fclose(f), 0);
      ++damaged;
    }
    ASSERT_GT(damaged, 0);
    Open();
    clock_.AdvanceSeconds(100);
  }
};

TEST_P(ScanErrorTest, ReadErrorIsTheScansResult) {
  OpenDamaged();
  const ScanErrorCase& c = GetParam();
  const rocksdb::Status s = c.scan(*store_, clock_.NowMicros());
  if (c.reports_error) {
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  } else {
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
}

internal::StoreContext& Context(Store& store) {
  return StoreTestAccess::Context(store);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanErrorTest,
    ::testing::Values(
        ScanErrorCase{"CountKeys",
                      [](Store& s, uint64_t) {
                        uint64_t n = 0;
                        return s.CountKeys(&n);
                      },
                      true},
        ScanErrorCase{"CountUniqueValues",
                      [](Store& s, uint64_t) {
                        uint64_t n = 0;
                        return s.CountUniqueValues(&n);
                      },
                      true},
        ScanErrorCase{"ListKeys",
                      [](Store& s, uint64_t) {
                        std::vector<std::string> keys;
                        return s.ListKeys(&keys, 0, "");
                      },
                      true},
        ScanErrorCase{"RecountTotalBytes",
                      [](Store& s, uint64_t) {
                        uint64_t total = 0;
                        return s.RecountTotalBytes(&total);
                      },
                      true},
        ScanErrorCase{"Check",
                      [](Store& s, uint64_t) {
                        CheckReport report;
                        return s.Check(&report);
                      },
                      true},
        ScanErrorCase{"SweepScan",
                      [](Store& s, uint64_t now_us) {
                        std::vector<std::string> ids;
                        return internal::CollectSweepCandidates(Context(s),
                                                                now_us, &ids);
                      },
                      true},
        ScanErrorCase{"PruneScan",
                      [](Store& s, uint64_t now_us) {
                        internal::RemovalLimits limits;
                        limits.now_us = now_us;
                        limits.max_age_seconds = 1;
                        std::vector<std::string> ids;
                        return internal::CollectPruneCandidates(Context(s),
                                                                limits, &ids);
                      },
                      true},
        ScanErrorCase{"Sweep",
                      [](Store& s, uint64_t) {
                        uint64_t n = 0;
                        return s.Sweep(&n);
                      },
                      false},
        ScanErrorCase{"Prune",
                      [](Store& s, uint64_t) {
                        uint64_t n = 0;
                        return s.Prune(1, 0, &n);
                      },
                      false},
        ScanErrorCase{"EvictLRU",
                      [](Store& s, uint64_t) {
                        StoreTestAccess::SetStoredBytes(s, 1 << 20);
                        uint64_t n = 0;
                        return s.EvictLRU(0, &n);
                      },
                      false},
        ScanErrorCase{"GetHealth",
                      [](Store& s, uint64_t) {
                        HealthStats stats;
                        return s.GetHealth(&stats);
                      },
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
