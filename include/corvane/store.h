// Copyright (c) corvane developers.
//
// Store: a key-value store that keeps each distinct value once.
//
// A key maps to an object id; an object holds one stored value. Put finds
// an existing object with the same content through the SHA-256 digest of
// the value (or of its normalized text, see NormalizationMode) and shares
// it, counting references; an object whose last key goes is removed in the
// same transaction (with Options::enable_gc) or left as an orphan for
// Sweep. Objects may also expire after Options::default_ttl_seconds, be
// pruned by age or idle time, or be evicted least-recently-used first.
//
// Every operation returns a rocksdb::Status and writes results through
// caller-owned pointers; nothing throws. Each operation first checks that
// the store is open (InvalidArgument "db is closed"), then that each
// required output pointer is set (InvalidArgument "<name> is null"); these
// checks emit no metric and open no span. Failures from RocksDB are
// returned unchanged.
//
// Thread safety: any number of threads may call any operation at once,
// except that Close, destruction and EmitCacheMetrics must not overlap any
// other call on the same store. Writers are serialised by the store's
// record locks (held by the writes of this process, which alone may open
// the store for writing), each wait bounded by Options::lock_timeout_ms;
// a follower's catch-up waits for the scans running on it (CatchUp);
// exact counts, listings, health figures and the
// scans of maintenance read one snapshot.
//
// Durability: writes commit without a synchronous WAL write. Flush (and
// Close) sync the WAL; Close also writes every memtable to table files, so
// a closed store holds nothing only in its write-ahead log. A put that
// stores a value of at least Options::large_value_threshold_bytes in a
// table file of its own syncs the WAL before it returns, so it (and every
// write committed before it) survives a power loss.
//
// Processes: one process at a time opens a store with Open (the writer);
// any number of others may read it meanwhile through OpenReadOnly or
// OpenFollower, which take no lock and write nothing into its directory.
// A store belongs to the process that opened it. In a child
// made by fork() after Open every call returns InvalidArgument "store was
// opened in another process; open it again in this one" without touching
// the database (after the "db is closed" check, before the others), and
// Close and the destructor leave the database to the parent: the child
// neither writes, flushes nor closes the parent's files. A child that
// needs the store opens it itself: with Open once the parent has closed
// it (one writer at a time), with OpenReadOnly or OpenFollower at any
// time. Once a store has been opened,
// every child forked afterwards ends at exit() without running the exit
// handlers and static destructors registered before the fork (RocksDB's
// would wait forever for the parent's threads); the C and C++ standard
// streams are flushed first and the exit status is kept.

#ifndef CORVANE_STORE_H_
#define CORVANE_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/check_report.h"
#include "corvane/disk_usage.h"
#include "corvane/health_stats.h"
#include "corvane/key_cursor.h"
#include "corvane/options.h"
#include "corvane/put_options.h"
#include "corvane/read_cache_stats.h"
#include "corvane/store_report.h"
#include "rocksdb/status.h"

namespace corvane {

// Store is an interface: Open returns the implementation, which holds the
// database and every other piece of state, so that a change to it
// recompiles nothing that includes this header. Programs use a Store only
// through the pointer Open gives them; they do not derive from it.
class Store {
 public:
  // Opens the store in directory `path` and places it in *out (destroying,
  // and so closing, any store *out held). With Options::create_if_missing
  // a store is created, with its column families, where `path` is absent
  // or an empty directory; nowhere else. On failure *out is untouched and,
  // apart from RocksDB's info LOG of a store that was found, no file
  // changes. Returns
  //  - InvalidArgument "out is null";
  //  - InvalidArgument "Semantic dedup not enabled. Rebuild with
  //    CORVANE_ENABLE_SEMANTIC=ON" for DedupMode::SEMANTIC;
  //  - InvalidArgument naming the field for an option value no store can
  //    use (a NaN or infinite retry_jitter_factor or eviction_target_ratio,
  //    a dedup_mode or normalization_mode that is none of its
  //    enumerators);
  //  - InvalidArgument naming `path` when there is no store and creating
  //    one is not allowed, or the directory holds files that are not a
  //    store's (nothing is created);
  //  - Corruption naming `path` for a directory with database files but
  //    no CURRENT file (a damaged store: nothing is changed or deleted);
  //  - IOError "store is in use by another process" naming the lock file
  //    (corvane.lock in `path`) when another process has the store open
  //    with Open, or IOError "store is in use by another store of this
  //    process" when this process has; at once, without waiting, and the
  //    store that holds it is undisturbed. Readers (OpenReadOnly,
  //    OpenFollower) hold no lock and never cause this;
  //  - Corruption naming the log file when a write-ahead log is damaged
  //    before its end: the store is refused rather than opened without the
  //    writes after the damage. Damage confined to the end of the last log
  //    (a write torn by a crash) is dropped, as RocksDB's recovery allows,
  //    and recorded for Check;
  //  - otherwise RocksDB's status when the database cannot be opened.
  // Cost: replays whatever the write-ahead log holds (nothing after a
  // Close), and opens every table file.
  static rocksdb::Status Open(const std::string& path,
                              std::unique_ptr<Store>* out,
                              const Options& options);

  // Opens the existing store in directory `path` for reading only, as it
  // is at this call: what its writer had committed by then (in table
  // files or in its write-ahead log) is seen, later writes are not (see
  // OpenFollower). Takes no lock and writes nothing into the directory
  // (no lock file, no info LOG, no settings or recovery record), so it
  // works beside a live writer, beside other readers, and on a read-only
  // directory or mount. Every read works as with Open: Get, GetMany,
  // GetObjectId, the counts, listings, GetHealth, Check, GetDiskUsage,
  // RecountTotalBytes. Get records no access time. Put, PutMany, Delete,
  // Sweep, Prune, EvictLRU and Compact return InvalidArgument "store is
  // open read-only" and change nothing; Flush returns OK (nothing was
  // written through this store); CatchUp returns InvalidArgument. Options
  // apply as in Open except create_if_missing (never creates) and
  // track_access_time (off). Returns what Open returns for a missing store
  // with create_if_missing off (InvalidArgument naming `path`), for a
  // directory that is not a store, for invalid options and for settings
  // that differ from the ones the store records (a store from an earlier
  // build, with no record, opens with the given ones); a write-ahead log
  // torn at its end (as a live writer's may look) is read up to the tear.
  // Cost: as Open's replay of the write-ahead log, into memory, and every
  // table file is opened (and stays open, so the writer's compactions
  // cannot take a file from under a read); nothing is written. A live
  // writer's compactions and flushes remove files while the open reads
  // them: an open that finds a table file gone while the writer changed the
  // MANIFEST, or during which the writer deleted a write-ahead log (which
  // would leave a view whose families disagree), is made again, up to 10
  // times; when every attempt loses that race, returns IOError naming the
  // file the writer has just removed and ending "open again" (the store is
  // not damaged). A file missing from a MANIFEST that no writer changes is
  // damage: RocksDB's Corruption.
  static rocksdb::Status OpenReadOnly(const std::string& path,
                                      std::unique_ptr<Store>* out,
                                      const Options& options);

  // Opens the existing store in directory `path` as a follower of its
  // writer: a read-only store (every call as with OpenReadOnly) whose view
  // moves forward when CatchUp is called and, with
  // Options::follower_catch_up_interval_ms above 0, before any call made
  // that long after the last catch-up. It sees what the writer has
  // committed to its write-ahead log or flushed to table files by the last
  // catch-up, whole transactions only. Keeps RocksDB's own state of the
  // follower in a scratch directory it creates under the system's
  // temporary directory ($TMPDIR, else /tmp) and removes at Close; writes
  // nothing into the store's directory. Returns what OpenReadOnly returns,
  // or IOError when the scratch directory cannot be made. Cost: as
  // OpenReadOnly (file handles follow the store's table count).
  static rocksdb::Status OpenFollower(const std::string& path,
                                      std::unique_ptr<Store>* out,
                                      const Options& options);

  // Closes the store if it is open.
  virtual ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Syncs the WAL, writes every family's memtable to table files (so the
  // log files become obsolete and are deleted), and closes the database.
  // Idempotent; a failed sync is counted
  // ("corvane.close.flush_error_total") and closing goes on; a failed
  // memtable write (a full disk) leaves the writes in the synced log, to
  // be replayed at the next open. Then waits (at most a minute) for the
  // compactions the session's writes made due, so that the next open
  // starts none. Cost: writes out up to one memtable per family (64 MiB
  // each at most) and finishes due compactions, which follow what the
  // session wrote. In a child forked after Open it only marks the store
  // closed, emits nothing and leaves the database (and its memory) to the
  // parent. CloseWithStatus closes the same way and tells whether it made
  // the session's writes durable.
  virtual void Close() = 0;

  // Close, returning OK when every write committed through this store is
  // durable: in the synced write-ahead log or in table files. When both
  // the log sync and the memtable write failed (a failing or full disk),
  // returns the status of the log sync (after a failed write, that
  // write's own error, as Flush does): writes committed since the last
  // successful Flush may be lost to an operating-system crash or a power
  // loss, though not to the process ending (they are in the log file,
  // which the next open replays). The store is closed either way. OK for
  // a store already closed, for a reader, and in a child forked after
  // Open. Cost and threads: as Close.
  virtual rocksdb::Status CloseWithStatus() = 0;

  // OK in the process that opened the store; InvalidArgument "store was
  // opened in another process; open it again in this one" in a child
  // made by fork() after Open, whether or not the store is still open.
  // Every operation makes this check; callers that keep state of their
  // own beside the store (a binding's locks) may make it first. Cost: one
  // relaxed atomic load; any thread.
  virtual rocksdb::Status CheckProcess() const = 0;

  // A follower (OpenFollower) reads what the writer has added to its
  // write-ahead log and table files since the last catch-up, and sees it
  // from then on. Returns OK; InvalidArgument "store is open read-only,
  // not as a follower: it sees the store as of its open" for OpenReadOnly;
  // OK at once for a store opened with Open (it always sees its own
  // writes); or RocksDB's status when the writer's files cannot be read
  // (the view then stays where it was). Cost: reads the MANIFEST's and
  // write-ahead log's new records (a write's catch-up takes about what
  // reading it from the log takes) and applies them to memory. Any
  // thread; point reads on other threads go on meanwhile, while a scan
  // running on the follower (counts, listings, GetHealth, Check,
  // RecountTotalBytes) delays the catch-up until it ends: a scan reads one
  // state.
  virtual rocksdb::Status CatchUp() = 0;

  // True for a store opened with OpenReadOnly or OpenFollower. Any thread.
  virtual bool IsReadOnly() const = 0;

  // Makes every committed write durable by syncing the write-ahead log.
  // When the sync fails after a write of this handle failed with an
  // IOError (a full disk, for example), returns that first write error,
  // which names the cause, rather than RocksDB's "Writer has previous
  // error". Once a write has failed for lack of space, writes and syncs
  // keep failing until the store is reopened (after space is freed);
  // what was committed before stays readable.
  virtual rocksdb::Status Flush() = 0;

  // Compacts every column family, its last level included, so that the
  // space held by removed and overwritten records (Delete, Sweep, Prune,
  // EvictLRU, overwrites) returns to the file system; memtables are
  // written out first. Returns OK, InvalidArgument "db is closed", or
  // RocksDB's status when a compaction fails (what was compacted before
  // stays compacted). Cost: reads and rewrites every table file once, so
  // time and temporary disk space follow the store's live size; blocks the
  // caller until done. Other calls may run meanwhile.
  virtual rocksdb::Status Compact() = 0;

  // Fills *usage with the bytes the store takes on disk now: its live
  // table files, its write-ahead log files and every file of its
  // directory. Returns OK, InvalidArgument "db is closed" or "usage is
  // null", or the status of listing the log files. Files that vanish while
  // the directory is listed (RocksDB deletes obsolete files at any time)
  // are left out. Cost: a property read per family, a listing of the log
  // files and one of the directory; takes no lock.
  virtual rocksdb::Status GetDiskUsage(DiskUsage* usage) const = 0;

  // Maps `key` to an object holding `value`, sharing an existing object
  // with the same content hash and releasing the key's previous object.
  // Re-putting the same content under the same key writes nothing. The
  // whole change is one transaction, retried with jittered exponential
  // backoff on lock timeouts and conflicts, met at any step, up to
  // Options::max_retries attempts (then TimedOut "Put exceeded
  // max_retries"). Locks are taken in one order by every transaction
  // (src/store/refcount.h), so puts, deletes and maintenance touching
  // the same objects never wait for each other in a cycle. Returns IOError
  // when the content digest cannot be computed (nothing is written), and
  // Corruption "refcount underflow" when the key's previous object exists
  // but has lost its reference count. Cost: one SHA-256 over the value
  // (after normalization); two locked reads, of the key and of the
  // content-hash entry, and a third of the object's count when the content
  // is stored already; with a previous object, a locked read of its count
  // (and with enable_gc a plain read of its metadata and the lock of its
  // content-hash entry) besides; up to 13 staged writes and one write
  // batch.
  virtual rocksdb::Status Put(std::string_view key, std::string_view value) = 0;

  // Put, with what it does to the key's expiry (see PutOptions; Put
  // without them clears it). A re-put of the same content that changes
  // the expiry writes only the expiry. Returns what Put returns, or
  // InvalidArgument for options that set more than one field. Cost: Put's,
  // and, once any key of the store has an expiry (or with one to set), a
  // read of the key's expiry under its lock and up to three writes.
  virtual rocksdb::Status Put(std::string_view key, std::string_view value,
                              const PutOptions& options) = 0;

  // Puts every (key, value) of `items` in one transaction: all of them or,
  // on failure, none. Each item does what Put does, in order, and sees
  // what the items before it staged, so the batch ends as the same puts
  // made one after another would: a key given twice maps to its last
  // value, and equal contents share one object within the batch as they
  // do with the objects already stored. An empty batch returns OK without
  // a transaction. Errors and retries are Put's, for the whole batch: the
  // first failing item ends it, and a lock timeout or conflict retries
  // every item. The running total (GetTotalStoreBytes) counts the batch's
  // objects only once the batch commits.
  //
  // Reports as one put call: one "corvane.put.calls", latency, attempts
  // and outcome, one span "corvane.Put" with "batch_size" and the summed
  // "key_bytes" and "value_bytes"; the per-value metrics (value bytes,
  // hashing time, dedup hits and misses, no-op overwrites) once per item.
  // The span's dedup_hit, had_old and noop_overwrite are 1 when they held
  // for any item.
  //
  // A batch that would change nothing, every key mapping already to the
  // object its value's content names (a re-put of what is stored, on a
  // store without a time to live), takes no lock and writes nothing:
  // reads of its keys and content-hash entries from one snapshot find it
  // so, and the call reports what the transaction would (one attempt, a
  // dedup hit and a no-op overwrite per item).
  //
  // Cost: one SHA-256 per value; before any lock, unlocked reads of the
  // key and content-hash entry of each item in turn up to the first one
  // that changes something (two reads when the first item does); then,
  // under the keys' locks, a read of each key and of the metadata of the
  // object it maps to (to lock that content's entry with the others); then
  // Put's reads and writes for each item (a record read again, such as a
  // key, the content hash of the object it maps to, or a content-hash
  // entry or count that items share, comes from memory, and a shared count
  // is written once) and a single commit; the locks of every item are
  // held until that commit. A batch saves the begin and commit of each
  // put, but most of a put's cost is per item (its locked reads and the
  // memtable inserts of its records), and every read of a transaction
  // first looks among the records it staged: per item, a batch of tens to
  // hundreds costs a little less than a Put.
  // A batch locks all its keys, then the content-hash entries of all its
  // values and of the contents its keys held, each set in bytewise order,
  // before it stages any item, so batches that share keys or contents, in
  // whatever order their items come, do not wait for each other in a
  // cycle.
  virtual rocksdb::Status PutMany(
      const std::vector<std::pair<std::string_view, std::string_view>>&
          items) = 0;

  // PutMany, giving every key of the batch the expiry `options` ask for
  // (an expiry time computed once for the batch), as Put with options
  // does.
  virtual rocksdb::Status PutMany(
      const std::vector<std::pair<std::string_view, std::string_view>>& items,
      const PutOptions& options) = 0;

  // Sets when `key` expires: at `expires_at_us`, microseconds since the
  // Unix epoch on the store's wall clock (GetWallClockMicros), replacing
  // the expiry it had; its value is not rewritten. A time not after now
  // makes the key read as missing at once (Redis's EXPIRE with a time
  // already past). Returns NotFound for a missing key or one whose expiry
  // has passed (nothing changes); retried like Put (TimedOut "Expire
  // exceeded max_retries"). Cost: a locked read of the key and of its
  // expiry, up to three writes.
  virtual rocksdb::Status SetKeyExpiry(std::string_view key,
                                       uint64_t expires_at_us) = 0;

  // Removes the expiry of `key`, which then never expires (Redis's
  // PERSIST). *had_expiry (ignored when null) tells whether it had one.
  // Returns NotFound for a missing key or one whose expiry has passed.
  // Errors and cost as SetKeyExpiry.
  virtual rocksdb::Status ClearKeyExpiry(std::string_view key,
                                         bool* had_expiry) = 0;

  // Reads when `key` expires into *expires_at_us (microseconds since the
  // Unix epoch on the store's wall clock), or 0 when it never does; the
  // time left is that less GetWallClockMicros(). Returns NotFound for a
  // missing key or one whose expiry has passed, InvalidArgument
  // "expires_at_us is null". Reads the key and its expiry over one view,
  // without a lock: two point reads (one once no key of the store has an
  // expiry).
  virtual rocksdb::Status GetKeyExpiry(std::string_view key,
                                       uint64_t* expires_at_us) const = 0;

  // Removes the keys whose expiry has passed, each in a transaction of its
  // own that checks again under the key's lock that it is still expired,
  // releasing the key's object as Delete does (and removing it when that
  // was its last key, with enable_gc). *removed_count receives the number
  // of keys removed and *removed_keys (when not null) the keys, in the
  // order of their expiry. Returns OK; InvalidArgument "removed_count is
  // null"; otherwise the first hard error, the pass going on with the
  // other keys (a key whose lock is busy is skipped, for a later pass).
  // Cost: a scan of the expiry index up to now, which follows the expired
  // keys only, and Delete's work per key removed.
  virtual rocksdb::Status RemoveExpiredKeys(
      uint64_t* removed_count,
      std::vector<std::string>* removed_keys = nullptr) = 0;

  // Reads the value stored under `key` into *value_bytes_out. Returns
  // NotFound for a missing key or one whose expiry (PutOptions) has
  // passed, NotFound "Object expired" when the time to live has passed,
  // or NotFound when maintenance removed the key's object.
  // *value_bytes_out is defined only on OK. With
  // Options::track_access_time the read records the access at most once
  // per lru_update_interval_seconds. Reads take no lock and no snapshot.
  //
  // Cost: three point reads (the key's object id, the object's metadata
  // when a time to live or access tracking is on, the value), and, once
  // any key of the store has an expiry, a point read of the key's expiry
  // (which the bloom filters of its family answer from memory for most
  // keys without one); or, on a
  // store opened for writing with Options::read_cache_bytes, none for a
  // key whose id and object the read cache holds from an earlier Get: the
  // answer is the same (every write keeps the cache coherent), as are the
  // metrics and span (the lookup histograms then time the cache). A read
  // that misses copies a value that fits the cache into it while the cache
  // has room; once it is full, only when the key and object were looked up
  // more often lately than the entries the copy would evict. Any thread.
  virtual rocksdb::Status Get(std::string_view key,
                              std::string* value_bytes_out) const = 0;

  // Reads the values of `keys` as Get would, one by one: (*statuses)[i] is
  // Get's status for keys[i] (NotFound for a missing key, NotFound "Object
  // expired", ...) and (*values)[i] its value, defined only when that
  // status is OK and cleared otherwise. Both vectors are resized to the
  // number of keys; a key may appear more than once. Returns OK once the
  // keys are read, InvalidArgument "values is null" or "statuses is null"
  // without an output. Expiry and access tracking apply to each key as in
  // Get.
  //
  // Reports as one get call: one "corvane.get.calls", one
  // "corvane.get.user_lookup_us" and one "corvane.get.object_lookup_us"
  // (the batched reads), latency and the outcome of the call, and one span
  // "corvane.Get" with "batch_size" and the summed "key_bytes"; expiries,
  // value bytes and access-time updates once per key.
  //
  // Cost: one RocksDB MultiGet per family read (keys, metadata when a time
  // to live or access tracking is on, values) for the keys and objects the
  // read cache does not hold, rather than a point read per key and family;
  // the cache answers and is filled as by Get. Reads take no lock and no
  // snapshot.
  virtual rocksdb::Status GetMany(const std::vector<std::string_view>& keys,
                          std::vector<std::string>* values,
                          std::vector<rocksdb::Status>* statuses) const = 0;

  // Reads the 16-byte object id `key` maps to, with no check of the
  // object's time to live and no access tracking. InvalidArgument
  // "object_id_out is null" when object_id_out is null; NotFound for a
  // missing key or one whose expiry has passed, leaving *object_id_out
  // unchanged.
  virtual rocksdb::Status GetObjectId(std::string_view key,
                              std::string* object_id_out) const = 0;

  // Removes `key`, lowering its object's count and removing the object
  // when that was its last key (with enable_gc), and its expiry. NotFound
  // for a missing key, and for a key whose expiry has passed, which it
  // removes all the same; retried like Put (TimedOut "Delete exceeded
  // max_retries"). With enable_gc it also locks the object's content-hash
  // entry, ahead of its count, in case it removes the object.
  virtual rocksdb::Status Delete(std::string_view key) = 0;

  // Exact counts over one snapshot: every key but those whose expiry has
  // passed; every object with a non-zero reference count (Corruption
  // "refcount value is not uint64_le" on a malformed count). Linear in
  // the family's size (and, for keys, in the expired keys not yet
  // removed).
  virtual rocksdb::Status CountKeys(uint64_t* out_key_count) const = 0;
  virtual rocksdb::Status CountUniqueValues(
      uint64_t* out_unique_value_count) const = 0;

  // Constant-time estimates from RocksDB's statistics, which may lag
  // recent writes; the value estimate includes orphans. The key estimate
  // leaves out the keys whose expiry has passed (counted exactly, so it
  // costs a scan of the expired keys not yet removed; none once
  // RemoveExpiredKeys or Sweep removed them). NotSupported
  // "estimate-num-keys not available" when RocksDB has no estimate.
  virtual rocksdb::Status CountKeysApprox(uint64_t* out_key_count) const = 0;
  virtual rocksdb::Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const = 0;

  // RocksDB's estimate of the live bytes of values, metadata and keys.
  virtual rocksdb::Status GetTotalStoreBytesApprox(
      uint64_t* out_bytes) const = 0;

  // Replaces *out_keys with the keys that start with `prefix` (all keys
  // when empty), in ascending byte order, at most `limit` of them (0: no
  // limit), read over one snapshot; keys whose expiry has passed are left
  // out. Cost follows the keys returned and the expired keys not yet
  // removed. On an iterator error the keys gathered so far stay in
  // *out_keys.
  virtual rocksdb::Status ListKeys(std::vector<std::string>* out_keys,
                                   uint64_t limit,
                                   std::string_view prefix) const = 0;

  // Like ListKeys, but only keys that sort strictly after `start_after`
  // (all keys with the prefix when it is empty): the next page of a
  // listing that ended at `start_after`. InvalidArgument "out_keys is
  // null" without an output. Cost follows the keys returned, however many
  // keys sort before `start_after`.
  virtual rocksdb::Status ListKeysAfter(std::vector<std::string>* out_keys,
                                uint64_t limit, std::string_view prefix,
                                std::string_view start_after) const = 0;

  // Places in *cursor a cursor over the keys `options` selects (and their
  // values, with KeyCursorOptions::values), reading them in batches over
  // one snapshot taken now: see KeyCursor. Returns OK, or InvalidArgument
  // "db is closed" or "cursor is null". A range that holds no key (a start
  // not before its stop) gives a cursor that reads nothing.
  // Cost: a snapshot and an iterator; nothing is read before the first
  // Next. Close (and destruction) releases every cursor's snapshot and
  // iterator before closing the database, and must not overlap a call of a
  // cursor's Next. Any thread may make cursors; each cursor is used by one
  // thread at a time.
  virtual rocksdb::Status NewKeyCursor(
      const KeyCursorOptions& options,
      std::unique_ptr<KeyCursor>* cursor) const = 0;

  // The running total of value bytes of objects created through this
  // handle since it was opened, less those removed. It is 0 after every
  // open; RecountTotalBytes sets it from the stored objects. It follows
  // commits: a failed or retried put or delete leaves it as it was (a
  // put's new bytes go in just before its commit and come back out if the
  // commit fails; removed bytes go out once the removal has committed).
  virtual uint64_t GetTotalStoreBytes() const = 0;

  // Microseconds since the Unix epoch from Options::wall_clock, or from
  // the system clock when none is set.
  virtual uint64_t GetWallClockMicros() const = 0;

  // Removes the keys whose expiry has passed, as RemoveExpiredKeys does,
  // then orphaned objects (count 0, those the removed keys left included)
  // and, with a time to live, expired objects; no other key is removed.
  // Scans the counts over one snapshot, then removes each object in a
  // transaction of its own after checking again, under its locks, that it
  // still qualifies. An object that cannot be removed is skipped.
  // *deleted_count receives the number of objects removed (keys are not
  // counted).
  // Memory follows the objects removed, not the store's size.
  virtual rocksdb::Status Sweep(uint64_t* deleted_count) = 0;

  // Removes objects created more than max_age_seconds ago or not accessed
  // for more than max_idle_seconds (0 ignores a limit; both 0 does
  // nothing), whatever their reference count. Works like Sweep. A limit
  // too large to express in microseconds is no limit, and a stored time
  // later than now (a clock set back) counts as age 0, here, in Sweep's
  // time to live and in GetHealth.
  virtual rocksdb::Status Prune(uint64_t max_age_seconds,
                                uint64_t max_idle_seconds,
                                uint64_t* deleted_count) = 0;

  // Removes referenced objects least recently accessed first until the
  // running total (GetTotalStoreBytes) is at most target_bytes or the LRU
  // index ends. Orphans are never evicted. Cost follows the entries
  // visited. The running total is 0 after open: call RecountTotalBytes
  // first to evict objects stored before this open.
  virtual rocksdb::Status EvictLRU(uint64_t target_bytes,
                                   uint64_t* evicted_count) = 0;

  // Fills *stats over one snapshot: the HealthStats figures of the report
  // GetReport makes, which it also keeps as the last report when its walk
  // read every record. Returns OK, also when a read error ended the walk
  // early (the figures gathered before it are the result); InvalidArgument
  // "db is closed" or "stats is null". Cost and thread safety: GetReport's.
  virtual rocksdb::Status GetHealth(HealthStats* stats) const = 0;

  // Fills *report (see StoreReport) from one walk of the key, count and
  // metadata families over one snapshot, then the bytes on disk as
  // GetDiskUsage reads them and RocksDB's estimates, and keeps a copy as
  // the last report (GetLastReport). Returns OK; InvalidArgument "db is
  // closed" or "report is null"; or the read error that ended the walk or
  // the disk reads (*report is then left as it was, and so is the last
  // report). Cost: linear in the size of the store (about 1.5 million
  // objects a second on two cores), plus a listing of the directory: a
  // diagnostic, not for hot paths. Thread safety: takes no lock on the
  // data and blocks nobody; writes that commit meanwhile are not seen.
  virtual rocksdb::Status GetReport(StoreReport* report) const = 0;

  // Fills *report with the last report GetReport or GetHealth made through
  // this handle, with report_age_s set to the whole seconds since its walk
  // began. Returns OK; InvalidArgument "db is closed" or "report is null";
  // NotFound "no report yet" before the first. Cost: a copy under a mutex.
  virtual rocksdb::Status GetLastReport(StoreReport* report) const = 0;

  // Removes dangling keys: keys whose object is gone (Sweep, Prune and
  // EvictLRU remove objects and leave their keys, which Get then reports
  // as missing). Finds them over one snapshot, then removes each in a
  // small transaction of its own that locks the key and checks again that
  // it still names the same object and that the object is still gone, so
  // a key a put has reused meanwhile is kept, and a put that comes after
  // the removal stores its value as usual. *removed_count receives the
  // number of keys removed. Returns OK; InvalidArgument "db is closed" or
  // "removed_count is null"; otherwise the first hard error, the pass going
  // on with the other keys (a key whose lock is busy is skipped, for a
  // later pass). Cost: one walk of the keys with a MultiGet of counts and
  // metadata per 1,024 keys; memory follows the dangling keys found.
  virtual rocksdb::Status RemoveDanglingKeys(uint64_t* removed_count) = 0;

  // Walks the six families over one snapshot and fills *report with every
  // inconsistency found, by kind (see CheckReport): records missing from
  // an object, counts that differ from the keys mapping to the object,
  // index entries naming missing objects, LRU times that differ from the
  // metadata, malformed records, values whose length differs from their
  // size_bytes. What maintenance and expiry leave is not a fault: keys
  // whose object was removed are counted as dangling keys, and an expired
  // object whose content a newer object holds (or held, until it was
  // removed) as superseded. With `verify_content` every value is also
  // hashed again as Put hashes it, under this store's normalization mode
  // and limit, and compared with its recorded content hash: this finds
  // stored bytes that changed after they were written (open the store
  // with the options it was written with).
  // Repairs nothing. Returns OK with *report filled (see
  // report->consistent()); InvalidArgument "db is closed" or "report is
  // null"; or a read error, *report then holding what was found so far
  // (Corruption when what lies under the recovery record's name is not a
  // regular file, or is over 1 MiB: it is never read).
  // Cost: reads every record once (values included) plus a few point reads
  // per object, and one SHA-256 per value with verify_content; memory
  // grows with the number of objects (one small entry per object id),
  // never with the values' sizes. Thread safety: reads one snapshot and
  // takes no lock, so it blocks nobody; writes that commit meanwhile are
  // not seen.
  virtual rocksdb::Status Check(CheckReport* report,
                                bool verify_content = false) const = 0;

  // Sets the running total to the sum of size_bytes of the stored objects,
  // scanning the metadata over one snapshot, and returns it in
  // *total_bytes (InvalidArgument "total_bytes is null" without one). The
  // total is not persisted, so after a reopen it counts only objects
  // created since; this restores it so that EvictLRU and
  // GetTotalStoreBytes see the whole store. Cost: one scan of the metadata
  // family, linear in the number of objects; it takes no lock. Objects
  // created or removed by writes that commit during the scan may be left
  // out or still counted: call it when the store is quiet, for example
  // right after Open. On a read error the total is left unchanged.
  virtual rocksdb::Status RecountTotalBytes(uint64_t* total_bytes) = 0;

  // Reports block-cache hits and misses since the previous call, and the
  // bloom filter tickers, to the metrics sink. No-op without a sink.
  virtual void EmitCacheMetrics() = 0;

  // Fills *stats with the read cache's lookups since open and the bytes it
  // holds now (see ReadCacheStats; all 0 for a store without a read
  // cache). Returns OK, InvalidArgument "db is closed" or "stats is null".
  // Cost: takes each of the cache's 16 shard mutexes in turn, briefly.
  virtual rocksdb::Status GetReadCacheStats(ReadCacheStats* stats) const = 0;

  // Sets the metrics sink's read-cache gauges to GetReadCacheStats'
  // figures: "corvane.read_cache.hits", "corvane.read_cache.misses",
  // "corvane.read_cache.bytes_held" and "corvane.read_cache.capacity_bytes".
  // EmitCacheMetrics reports RocksDB's block cache, which a Get answered
  // by the read cache never reaches. No-op without a sink, or on a closed
  // store. Any thread may call it.
  virtual void EmitReadCacheMetrics() = 0;

  // Makes a backup of the store in the new directory `dir`: a store that
  // Open, OpenReadOnly and Check take as they take this one, holding every
  // write committed before the call began (and perhaps some committed
  // during it, whole transactions only). Writers, readers and maintenance
  // may keep running meanwhile. The backup is RocksDB's checkpoint of the
  // database (table files hard-linked into `dir` when it is on the same
  // file system, copied otherwise; the live write-ahead logs copied, not
  // flushed first) plus the files the store keeps beside RocksDB's: its
  // settings record, its recovery record, and a marker for each
  // large-value put in progress, which the backup's first writable open
  // ends as it would after a crash (until then Check takes the put's value
  // for one in progress). The lock file and the store's info LOG are not
  // copied. The backup is built in a hidden directory beside `dir` and
  // renamed to `dir` when complete and synced, so `dir` is either left
  // as it was or holds a whole backup; a failure removes what was built.
  // `dir`'s missing parents are created.
  //
  // Returns OK; InvalidArgument "db is closed", "store is open read-only"
  // (a reader cannot take a checkpoint: back up through the writer);
  // InvalidArgument naming `dir` when it is empty text or holds a NUL
  // byte, exists and is not a directory (a symbolic link included), is a
  // directory that is not empty, or is inside the store's directory;
  // IOError when a directory or file cannot
  // be made, linked, copied or synced (a full disk, no permission). The
  // store itself is unchanged whatever happens.
  //
  // Reports "corvane.backup.calls", "corvane.backup.latency_us" and
  // "corvane.backup.ok_total" or "corvane.backup.error_total", and a span
  // "corvane.Backup".
  //
  // Cost: a link (or a copy) per table file, a copy of the live
  // write-ahead logs (at most what the memtables hold), and a few small
  // files; across file systems, a copy of the whole store. No large-value
  // put starts or ends while the checkpoint is taken (they wait for it);
  // other calls do not wait. Any thread.
  virtual rocksdb::Status Backup(const std::string& dir) = 0;

 protected:
  Store() = default;
};

}  // namespace corvane

#endif  // CORVANE_STORE_H_
