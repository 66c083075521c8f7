// Copyright (c) corvane developers.
//
// The server's --sync everysec: LogSyncer syncs the log of a store whose
// commits are not synced, so that a write becomes durable within about a
// second without a flush.

#include <chrono>
#include <thread>

#include "rocksdb/statistics.h"
#include "server/log_syncer.h"
#include "support/store_fixture.h"

namespace corvane::test {
namespace {

using LogSyncerTest = StoreFixture;

TEST_F(LogSyncerTest, SyncsAWriteWithoutFlush) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  rocksdb::Statistics& statistics =
      *StoreTestAccess::Db(*store_)->GetDBOptions().statistics;
  const uint64_t start = statistics.getTickerCount(rocksdb::WAL_FILE_SYNCED);
  server::LogSyncer syncer(store_.get(), std::chrono::milliseconds(50));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (statistics.getTickerCount(rocksdb::WAL_FILE_SYNCED) == start &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(statistics.getTickerCount(rocksdb::WAL_FILE_SYNCED), start);
}

}  // namespace
}  // namespace corvane::test
