// Copyright (c) corvane developers.
//
// StoreTransaction: one attempt of a write of the store (put, put_many,
// delete, a maintenance removal, an access-time update). It takes record
// locks in the store's LockTable, reads through what it has staged, and
// stages its writes in one WriteBatch, which Commit applies with a single
// DB::Write: all of it or nothing, after the write-ahead log. Concurrent
// commits join RocksDB's write group, which logs and applies them together.
//
// Locks are exclusive and held until Commit or Rollback returns or the
// transaction is destroyed, whichever comes first. Destroying a transaction
// that was not committed writes nothing. Only locked reads lock: a staged
// write does not, so every write goes to a record whose lock the
// transaction took with a locked read, or to a record of a new object whose
// id no other transaction knows, or to a record guarded by another lock of
// the same object (the value and LRU entry by the metadata's); see
// store/locked_read.h for the order.
//
// A commit also keeps the store's read cache coherent (store/read_cache.h):
// it reports every record of the keys, metadata and values families it
// writes, before and after the write.
//
// One thread uses a transaction at a time; different transactions may run
// on different threads at once.

#ifndef CORVANE_STORE_STORE_TRANSACTION_H_
#define CORVANE_STORE_STORE_TRANSACTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/status.h"
#include "rocksdb/write_batch.h"

namespace corvane::internal {

class LockTable;
class ReadCache;
class StoreContext;

class StoreTransaction {
 public:
  // Writes and reads through the database of `ctx`, locks in its lock
  // table, waiting at most `lock_timeout_ms` for each lock (0: not at all;
  // negative: 1000 ms), and keeps its read cache coherent. `ctx` outlives
  // the transaction.
  StoreTransaction(const StoreContext& ctx, int64_t lock_timeout_ms);
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  // Locks record `key` of `cf`, then reads it as Get does. TimedOut
  // "Timeout waiting to lock key" when the lock stayed busy; NotFound
  // (with the lock taken) when the record does not exist. A record read
  // this way once is read again from memory: while the transaction holds
  // its lock, no other writer changes it.
  rocksdb::Status GetForUpdate(rocksdb::ColumnFamilyHandle* cf,
                               const rocksdb::Slice& key,
                               rocksdb::PinnableSlice* value);
  // Locks record `key` of `cf` without reading it, as GetForUpdate locks.
  rocksdb::Status Lock(rocksdb::ColumnFamilyHandle* cf,
                       const rocksdb::Slice& key);
  // Reads record `key` of `cf` without locking it: what this transaction
  // staged for it (with indexing on), else what the database holds.
  rocksdb::Status Get(rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value);

  // Stage a write. Errors: those of WriteBatch (a key or value too large).
  rocksdb::Status Put(rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, const rocksdb::Slice& value);
  rocksdb::Status Delete(rocksdb::ColumnFamilyHandle* cf,
                         const rocksdb::Slice& key);

  // Writes staged while indexing is off are not seen by this transaction's
  // own reads (they still commit). For records the transaction never reads
  // back: it saves keeping a copy of them, large values in particular.
  void DisableIndexing() { indexing_ = false; }
  void EnableIndexing() { indexing_ = true; }

  // Applies every staged write in one DB::Write (none when nothing is
  // staged), dropping the read-cache entries the writes make stale, then
  // releases the locks. The write's failure is returned,
  // nothing of the batch is applied and the locks stay held until the
  // transaction is destroyed.
  rocksdb::Status Commit();
  // Drops what is staged and releases the locks.
  void Rollback();

 private:
  // Reads record `key` of `cf`, whose LockTable::LockKey is `lock_key`:
  // what this transaction staged for it, else what the database holds
  // (remembered in read_ when `locked`: the transaction holds its lock).
  rocksdb::Status Read(rocksdb::ColumnFamilyHandle* cf,
                       const rocksdb::Slice& key, const std::string& lock_key,
                       bool locked, rocksdb::PinnableSlice* value);
  // Locks `lock_key`, remembering it for release.
  rocksdb::Status LockRecord(const std::string& lock_key);
  void ReleaseLocks();
  // Records what a staged write leaves for the transaction's own reads.
  void Remember(uint32_t family_id, const rocksdb::Slice& key,
                std::optional<std::string> value);
  // Drops what read_ remembers of a record written unindexed.
  void Forget(uint32_t family_id, const rocksdb::Slice& key);
  // Notes a staged write of `key` in `cf` that can leave a read-cache
  // entry stale.
  void Touch(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key);

  rocksdb::DB* const db_;
  LockTable* const locks_;
  ReadCache* const cache_;  // null when the store has none
  const int64_t lock_timeout_ms_;
  rocksdb::WriteBatch batch_;
  bool indexing_ = true;
  // Lock key (LockTable::LockKey) -> the staged value, or nullopt for a
  // staged delete.
  std::unordered_map<std::string, std::optional<std::string>> staged_;
  // Lock key -> what the database held for a record this transaction read
  // under its lock, or nullopt when it was missing. Staged writes of a
  // record take precedence (indexed ones through staged_; unindexed ones
  // drop its entry here).
  std::unordered_map<std::string, std::optional<std::string>> read_;
  std::vector<std::string> held_;
  // Family id and key of each staged write Touch noted.
  std::vector<std::pair<uint32_t, std::string>> touched_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_STORE_TRANSACTION_H_
