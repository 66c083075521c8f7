// Copyright (c) corvane developers.
//
// StoreTransaction: one attempt of a write of the store (put, put_many,
// delete, a maintenance removal, an access-time update). It takes record
// locks in the store's LockTable, reads through what it has staged, and
// stages its writes in one WriteBatch, which Commit applies with a single
// DB::Write: all of it or nothing, after the write-ahead log. Concurrent
// commits join RocksDB's write group, which logs and applies them together;
// with Options::sync_writes a commit returns once the log is synced, and
// the group's leader syncs once for every commit of its group.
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
// writes, before and after the write, but those of new objects (PutNew)
// other than their metadata, and with what it wrote once committed.
//
// One thread uses a transaction at a time; different transactions may run
// on different threads at once.

#ifndef CORVANE_STORE_STORE_TRANSACTION_H_
#define CORVANE_STORE_STORE_TRANSACTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // (with the lock taken) when the record does not exist. With
  // RememberReads of its family, a record read this way once is read again
  // from memory: while the transaction holds its lock, no other writer
  // changes it.
  rocksdb::Status GetForUpdate(rocksdb::ColumnFamilyHandle* cf,
                               const rocksdb::Slice& key,
                               rocksdb::PinnableSlice* value);
  // Locks record `key` of `cf` without reading it, as GetForUpdate locks.
  rocksdb::Status Lock(rocksdb::ColumnFamilyHandle* cf,
                       const rocksdb::Slice& key);
  // Reads record `key` of `cf`, whose lock this transaction holds already
  // (taken by Lock or GetForUpdate), as GetForUpdate reads it, without
  // asking the lock table again.
  rocksdb::Status ReadLocked(rocksdb::ColumnFamilyHandle* cf,
                             const rocksdb::Slice& key,
                             rocksdb::PinnableSlice* value);
  // Reads record `key` of `cf` without locking it: what this transaction
  // staged for it (with indexing on), else what the database holds.
  rocksdb::Status Get(rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value);

  // From now on, keeps a copy of every record of `cf` (besides those of
  // families named before) that GetForUpdate reads from the database, so
  // that reading it again costs neither a lock nor a database read. Worth
  // it for records a transaction reads more than once (the content-hash
  // entry of a content that a batch of puts shares); for others it would
  // only pay for the copies. Families with ids of 64 and above are not
  // remembered.
  void RememberReads(rocksdb::ColumnFamilyHandle* cf) {
    if (cf->GetID() < 64) remembered_families_ |= uint64_t{1} << cf->GetID();
  }

  // Stage a write. Errors: those of WriteBatch (a key or value too large).
  // Cost: the append to the batch and a small entry that points into it;
  // nothing is copied besides.
  rocksdb::Status Put(rocksdb::ColumnFamilyHandle* cf,
                      const rocksdb::Slice& key, const rocksdb::Slice& value);
  rocksdb::Status Delete(rocksdb::ColumnFamilyHandle* cf,
                         const rocksdb::Slice& key);
  // Stages a write of a record no reader can have read: one of an object
  // this transaction creates, whose id nobody else knows before the
  // commit. As Put, but the commit reports only the metadata to the read
  // cache (to remember it), which holds no entry for the record and cannot
  // take one before the commit.
  rocksdb::Status PutNew(rocksdb::ColumnFamilyHandle* cf,
                         const rocksdb::Slice& key,
                         const rocksdb::Slice& value);

  // Commits without waiting for the log's sync, also with
  // Options::sync_writes: for records that a power loss may take without
  // harm (last-access times), which a read writes and must not wait for.
  void SkipSync() { write_options_.sync = false; }

  // Writes staged while indexing is off are not seen by this transaction's
  // own reads (they still commit). For records the transaction never reads
  // back: it saves keeping a copy of them, large values in particular.
  void DisableIndexing() { indexing_ = false; }
  void EnableIndexing() { indexing_ = true; }

  // Applies every staged write in one DB::Write (none when nothing is
  // staged), synced as Options::sync_writes asks, dropping the read-cache entries the writes make stale, then
  // releases the locks. The write's failure is returned,
  // nothing of the batch is applied and the locks stay held until the
  // transaction is destroyed.
  rocksdb::Status Commit();
  // Drops what is staged and releases the locks.
  void Rollback();

 private:
  // A write staged in batch_: its family and where its key and value lie
  // among the batch's bytes. Offsets stay valid while the batch grows.
  struct StagedWrite {
    uint32_t family_id;
    bool indexed;  // seen by the transaction's own reads
    bool deleted;
    bool fresh;    // staged by PutNew
    size_t key_offset;
    size_t key_size;
    size_t value_offset;
    size_t value_size;
  };

  // Reads record `key` of `cf`: what this transaction staged for it, else
  // (when remembering reads; `read_key` is its LockTable::LockKey) what
  // read_ holds, else what the database holds, remembered in read_ when
  // `locked`: the transaction holds its lock.
  rocksdb::Status Read(rocksdb::ColumnFamilyHandle* cf,
                       const rocksdb::Slice& key, const std::string* read_key,
                       bool locked, rocksdb::PinnableSlice* value);
  bool Remembers(rocksdb::ColumnFamilyHandle* cf) const {
    return cf->GetID() < 64 && (remembered_families_ >> cf->GetID()) & 1;
  }
  // Locks `lock_key`, keeping it for release.
  rocksdb::Status LockRecord(std::string lock_key);
  void ReleaseLocks();
  // Notes the write just appended to batch_ (its last record): a put of
  // `value`, or a delete when it is null.
  void NoteWrite(uint32_t family_id, const rocksdb::Slice& key,
                 const rocksdb::Slice* value, bool fresh);
  // The latest indexed staged write of `key` in family `family_id`, or
  // null when there is none.
  const StagedWrite* FindStaged(uint32_t family_id,
                                std::string_view key);
  std::string_view KeyOf(const StagedWrite& write) const;
  std::string_view ValueOf(const StagedWrite& write) const;

  rocksdb::DB* const db_;
  LockTable* const locks_;
  ReadCache* const cache_;  // null when the store has none
  const int64_t lock_timeout_ms_;
  rocksdb::WriteOptions write_options_;
  rocksdb::WriteBatch batch_;
  bool indexing_ = true;
  uint64_t remembered_families_ = 0;  // bit i: family with id i
  // Every staged write, in the order staged.
  std::vector<StagedWrite> staged_;
  size_t indexed_writes_ = 0;
  // Hash of (family, key) -> position in staged_ of the indexed writes
  // staged_[0, hashed_) with that hash; filled on lookup once staged_ is
  // too long to search from its end.
  std::unordered_multimap<size_t, size_t> staged_by_hash_;
  size_t hashed_ = 0;
  // Lock key -> what the database held for a record this transaction read
  // under its lock, or nullopt when it was missing (records of the
  // families named by RememberReads only). Staged writes of a record take precedence (indexed ones through
  // staged_; unindexed ones drop its entry here).
  std::unordered_map<std::string, std::optional<std::string>> read_;
  std::vector<std::string> held_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_STORE_TRANSACTION_H_
