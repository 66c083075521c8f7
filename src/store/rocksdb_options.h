// Copyright (c) corvane developers.
//
// The RocksDB options of a store: one home for every database and column
// family setting, so that Open and the tests that inspect a store agree.

#ifndef CORVANE_STORE_ROCKSDB_OPTIONS_H_
#define CORVANE_STORE_ROCKSDB_OPTIONS_H_

#include <memory>
#include <string_view>

#include "corvane/options.h"
#include "rocksdb/options.h"

namespace rocksdb {
class Cache;
class Statistics;
}  // namespace rocksdb

namespace corvane::internal {

// Upper bound on the write-ahead log across all families. Past it RocksDB
// flushes the families that hold the oldest log, so a long-running writer
// keeps at most about this much log on disk.
inline constexpr uint64_t kMaxTotalWalBytes = 64ull << 20;
// RocksDB's info LOG: rolled at this size, at most this many files kept.
inline constexpr size_t kMaxInfoLogBytes = 1 << 20;
inline constexpr size_t kKeptInfoLogFiles = 3;
// The table format every table file is written in. Pinned so that RocksDB
// releases from 7.8 on can read every table this build writes.
inline constexpr uint32_t kTableFormatVersion = 5;

// Database-wide options. `create` allows RocksDB to create the database
// and its missing families (Open decides this from the directory);
// `recovery_mode` is how the write-ahead log is read back at open.
rocksdb::DBOptions DatabaseOptions(
    bool create, const std::shared_ptr<rocksdb::Statistics>& statistics,
    rocksdb::WALRecoveryMode recovery_mode);

// Database-wide options of a reader (Store::OpenReadOnly, OpenFollower):
// DatabaseOptions without creation, reading a write-ahead log up to a torn
// end (a live writer's last record may be half written; a reader drops
// nothing on disk), with an info log that writes nowhere, so that the
// reader changes no file in the store's directory.
rocksdb::DBOptions ReaderDatabaseOptions(
    const std::shared_ptr<rocksdb::Statistics>& statistics);

// Options of the column family named `family` (one of kStoreFamilies, or
// RocksDB's default family): the shared block cache, full bloom filters
// with options.bloom_bits_per_key bits per key (none in the last level of
// the values and metadata, which are read only for objects that exist),
// point-read settings of tables and memtables, and the family's
// compression.
rocksdb::ColumnFamilyOptions FamilyOptions(
    std::string_view family, const Options& options,
    const std::shared_ptr<rocksdb::Cache>& cache);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_ROCKSDB_OPTIONS_H_
