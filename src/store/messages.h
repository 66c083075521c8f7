// Copyright (c) corvane developers.
//
// Every status the store produces itself, with its fixed message. Keep
// them here so that no message is spelled twice.

#ifndef CORVANE_STORE_MESSAGES_H_
#define CORVANE_STORE_MESSAGES_H_

#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace corvane::internal {

inline rocksdb::Status DbIsClosed() {
  return rocksdb::Status::InvalidArgument("db is closed");
}
// `what` names the missing output parameter, e.g. "out_key_count is null".
inline rocksdb::Status NullArgument(const char* what) {
  return rocksdb::Status::InvalidArgument(what);
}
inline rocksdb::Status SemanticDedupUnavailable() {
  return rocksdb::Status::InvalidArgument(
      "Semantic dedup not enabled. Rebuild with CORVANE_ENABLE_SEMANTIC=ON");
}
inline rocksdb::Status OpenedInAnotherProcess() {
  return rocksdb::Status::InvalidArgument(
      "store was opened in another process; open it again in this one");
}
// `what` describes the refused option value, e.g. "retry_jitter_factor is
// not a finite number".
inline rocksdb::Status InvalidOption(const std::string& what) {
  return rocksdb::Status::InvalidArgument(what);
}
inline rocksdb::Status StoreIsReadOnly() {
  return rocksdb::Status::InvalidArgument("store is open read-only");
}
inline rocksdb::Status NotAFollower() {
  return rocksdb::Status::InvalidArgument(
      "store is open read-only, not as a follower: it sees the store as of "
      "its open");
}
// `lock_file` is the path of the store's lock file. IOError, the code
// RocksDB itself gives a database whose lock is held, so that callers
// that catch an open failing on the lock keep catching it.
inline rocksdb::Status StoreInUse(const std::string& lock_file) {
  return rocksdb::Status::IOError("store is in use by another process",
                                  lock_file);
}
inline rocksdb::Status StoreOpenInThisProcess(const std::string& lock_file) {
  return rocksdb::Status::IOError(
      "store is in use by another store of this process", lock_file);
}
// `rocksdb_state` is what RocksDB reported when opening the database's
// CURRENT file failed at open (see CurrentFileUnopened in store.cc).
inline rocksdb::Status CurrentFileNotOpened(const std::string& path,
                                            std::string_view rocksdb_state) {
  return rocksdb::Status::IOError(
      path + "/CURRENT",
      "could not be opened while opening the store (RocksDB: " +
          std::string(rocksdb_state) + "); open again");
}
inline rocksdb::Status NoReportYet() {
  return rocksdb::Status::NotFound("no report yet");
}
inline rocksdb::Status TxnIsNull() {
  return rocksdb::Status::InvalidArgument("txn is null");
}
inline rocksdb::Status RefcountUnderflow() {
  return rocksdb::Status::Corruption("refcount underflow");
}
inline rocksdb::Status RefcountMalformed() {
  return rocksdb::Status::Corruption("refcount value is not uint64_le");
}
inline rocksdb::Status ObjectMetaMissing() {
  return rocksdb::Status::Corruption(
      "object_meta missing; best-effort cleanup done");
}
inline rocksdb::Status PutRetriesExhausted() {
  return rocksdb::Status::TimedOut("Put exceeded max_retries");
}
inline rocksdb::Status DeleteRetriesExhausted() {
  return rocksdb::Status::TimedOut("Delete exceeded max_retries");
}
inline rocksdb::Status ExpireRetriesExhausted() {
  return rocksdb::Status::TimedOut("Expire exceeded max_retries");
}
inline rocksdb::Status ObjectExpired() {
  return rocksdb::Status::NotFound("Object expired");
}
inline rocksdb::Status EstimateUnavailable() {
  return rocksdb::Status::NotSupported("estimate-num-keys not available");
}
inline rocksdb::Status DigestFailed() {
  return rocksdb::Status::IOError("SHA-256 digest computation failed");
}

}  // namespace corvane::internal

#endif  // CORVANE_STORE_MESSAGES_H_
