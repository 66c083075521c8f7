// Copyright (c) corvane developers.
//
// Compression, chosen per family from measurements: the unique values of
// two corpora under 16-byte ids, written and compacted into one table set
// (size of the tables / bytes of the values):
//
//                              none   Snappy  LZ4    zstd   zstd + 16 KiB
//                                                          dictionary
//   /usr/share/doc, 64 MB      1.00   0.80    0.80   0.75   0.74
//   generated near-duplicates  1.01   0.66    0.71   0.42   0.36
//
//  - values (corvane_object_store): zstd at its default level. Files that
//    arrive compressed (.gz) gain little from any codec; text, the bulk
//    of what a store dedupes, shrinks far more under zstd than under
//    Snappy, RocksDB's default, and decompressing a block costs little
//    beside the lookups of a read. The last level (where a compacted
//    store keeps nearly everything) uses a 16 KiB dictionary trained on
//    the file being written: documents that differ slightly, which
//    deduplication keeps apart, share most of their words, and the
//    dictionary took such a corpus from 0.42 to 0.36. Memtable flushes
//    skip the training, so writes do not wait for it.
//  - the index families (keys, content hashes, counts, metadata, LRU):
//    LZ4. Their records are short and mostly random bytes (object ids,
//    digests, times); measured on the metadata and key records of the
//    same corpora, LZ4 saves 16-25% and zstd 25-40% of a family that is
//    itself 1-3% of the store, so zstd's gain is a fraction of a percent
//    of the store, while every block read from disk on the get path
//    would pay its slower decompression.
// Every corvane build links zstd and LZ4; a table records how it was
// compressed, so a store stays readable whatever its tables were written
// with (tables written by earlier builds with Snappy read as before).

#include "store/rocksdb_options.h"

#include <cstdarg>
#include <memory>

#include "format/families.h"
#include "rocksdb/cache.h"
#include "rocksdb/env.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"

namespace corvane::internal {

namespace {

// Share of a memtable's size given to its bloom filter.
constexpr double kMemtableBloomRatio = 0.02;

// Entries between restart points in a table's data blocks.
constexpr int kBlockRestartInterval = 4;

// Size of the zstd dictionary of the values' last level.
constexpr uint32_t kValueDictionaryBytes = 16 * 1024;

// An info log that drops every line: a reader must not create, rename or
// append to the LOG files in the store's directory.
class DiscardingLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}
};

}  // namespace

rocksdb::DBOptions DatabaseOptions(
    bool create, const std::shared_ptr<rocksdb::Statistics>& statistics,
    rocksdb::WALRecoveryMode recovery_mode) {
  rocksdb::DBOptions db_options;
  db_options.create_if_missing = create;
  db_options.create_missing_column_families = create;
  db_options.statistics = statistics;
  db_options.max_log_file_size = kMaxInfoLogBytes;
  db_options.keep_log_file_num = kKeptInfoLogFiles;
  db_options.wal_recovery_mode = recovery_mode;
  db_options.max_total_wal_size = kMaxTotalWalBytes;
  // No periodic statistics dump into the info LOG and no in-memory history
  // of them: the store's metrics read its statistics object directly, and
  // either task runs on RocksDB's timer thread, which can still fire while a
  // process that never closed its store runs its exit handlers and frees
  // the strings the dump formats.
  db_options.stats_dump_period_sec = 0;
  db_options.stats_persist_period_sec = 0;
  return db_options;
}

rocksdb::DBOptions ReaderDatabaseOptions(
    const std::shared_ptr<rocksdb::Statistics>& statistics) {
  rocksdb::DBOptions db_options = DatabaseOptions(
      /*create=*/false, statistics,
      rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords);
  db_options.info_log = std::make_shared<DiscardingLogger>();
  return db_options;
}

rocksdb::ColumnFamilyOptions FamilyOptions(
    std::string_view family, const Options& options,
    const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = cache;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key),
      /*use_block_based_builder=*/false));
  table_options.format_version = kTableFormatVersion;
  // Every read of the store but the scans is a point lookup: a hash index
  // in each data block finds the key without the binary search over the
  // block's restart points. Tables record it, and readers that do not use
  // it still read the block the plain way.
  table_options.data_block_index_type =
      rocksdb::BlockBasedTableOptions::kDataBlockBinaryAndHash;
  // The hash index leads to a restart point, from which the lookup parses
  // entries one by one up to its key: restarts every 4 entries instead of
  // 16 took a first read of 20,000 keys after a reopen from 36,900 to
  // 34,800 instructions a Get (21.7 key comparisons to 11.5), for 4 bytes
  // per 4 entries. Object ids and digests share no prefixes anyway; user
  // keys are stored whole every 4 entries instead of every 16.
  table_options.block_restart_interval = kBlockRestartInterval;
  rocksdb::ColumnFamilyOptions cf_options;
  cf_options.table_factory.reset(
      rocksdb::NewBlockBasedTableFactory(table_options));
  cf_options.compression = family == kObjectStoreFamily
                               ? rocksdb::kZSTD
                               : rocksdb::kLZ4Compression;
  cf_options.bottommost_compression = cf_options.compression;
  // A bloom filter over the memtable's keys answers most lookups of a key
  // the memtable does not hold without searching it: a put's lookups of
  // its key and its content hash, mostly absent, and every Get of an
  // object written before the last flush (with 20,000 newer values in the
  // memtable, the values' filter took a first read of 20,000 older keys
  // from 35,400 to 34,300 instructions a Get).
  if (family != kLruIndexFamily) {
    cf_options.memtable_prefix_bloom_size_ratio = kMemtableBloomRatio;
    cf_options.memtable_whole_key_filtering = true;
  }
  // Values and metadata are read only by the id of an object that exists
  // (a Get, the removal of an object): the last level's tables go without
  // a filter, which such a read would only pass, and the lookup skips it
  // (35,800 instead of 36,900 instructions a Get after a reopen; at ten
  // bits a key, 1.25 bytes of memory per object and family less).
  cf_options.optimize_filters_for_hits =
      family == kObjectStoreFamily || family == kObjectMetaFamily;
  if (family == kObjectStoreFamily) {
    rocksdb::CompressionOptions& last_level =
        cf_options.bottommost_compression_opts;
    last_level.enabled = true;
    last_level.max_dict_bytes = kValueDictionaryBytes;
    last_level.zstd_max_train_bytes = 100 * kValueDictionaryBytes;
  }
  return cf_options;
}

}  // namespace corvane::internal
