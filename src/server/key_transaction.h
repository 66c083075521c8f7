// Copyright (c) corvane developers.
//
// KeyTransaction: what the key commands of one request, or of one EXEC,
// read and write. Writes are staged in memory and read back by later
// reads of the transaction; Commit applies the staged puts with one
// Store::PutMany (all of them or none), then the staged deletes one by
// one. Reads of keys not written go to the store. The caller holds the KeyLocks of every key it reads or
// writes from its first read until Commit returns, so what it read is
// still what the store holds when its writes land.
//
// One thread uses a transaction at a time.

#ifndef CORVANE_SERVER_KEY_TRANSACTION_H_
#define CORVANE_SERVER_KEY_TRANSACTION_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store.h"
#include "rocksdb/status.h"

namespace corvane::server {

class KeyTransaction {
 public:
  explicit KeyTransaction(Store* store) : store_(store) {}

  // Reads `key`: OK with *value, NotFound when it is absent (missing,
  // removed or deleted by this transaction), or the store's failure.
  rocksdb::Status Get(std::string_view key, std::string* value) const;

  // Stage a write of `key`.
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);

  // Applies the staged puts in one store call, then the deletes (none
  // when nothing is staged). A failed put changes nothing; a delete that
  // fails leaves the puts and the deletes before it applied. Clears what
  // is staged either way.
  rocksdb::Status Commit();

 private:
  Store* const store_;
  // Key -> its staged value, or nullopt for a staged delete.
  std::map<std::string, std::optional<std::string>, std::less<>> staged_;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_KEY_TRANSACTION_H_
