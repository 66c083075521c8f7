// Copyright (c) corvane developers.

#include "server/key_transaction.h"

#include <utility>
#include <vector>

namespace corvane::server {

// Put and Delete only change staged_, where the last write of a key wins. Get looks there first,
// so a staged delete hides a stored value, and falls back to the store. Commit splits the map into
// puts and deletes.
rocksdb::Status KeyTransaction::Get(std::string_view key,
                                    std::string* value) const {
  auto it = staged_.find(key);
  if (it == staged_.end()) return store_->Get(key, value);
  if (!it->second.has_value()) return rocksdb::Status::NotFound();
  *value = *it->second;
  return rocksdb::Status::OK();
}

void KeyTransaction::Put(std::string_view key, std::string_view value) {
  staged_.insert_or_assign(std::string(key), std::string(value));
}

void KeyTransaction::Delete(std::string_view key) {
  staged_.insert_or_assign(std::string(key), std::nullopt);
}

rocksdb::Status KeyTransaction::Commit() {
  if (staged_.empty()) return rocksdb::Status::OK();
  std::vector<std::pair<std::string_view, std::string_view>> puts;
  std::vector<std::string_view> deletes;
  // The views collected here point into staged_, so it is cleared only after the store calls.
  for (const auto& [key, value] : staged_) {
    if (value.has_value()) {
      puts.emplace_back(key, *value);
    } else {
      deletes.push_back(key);
    }
  }
  rocksdb::Status s =
      puts.empty() ? rocksdb::Status::OK() : store_->PutMany(puts);
  for (size_t i = 0; i < deletes.size() && s.ok(); ++i) {
    s = store_->Delete(deletes[i]);
    // An absent key is already deleted, so NotFound must not stop the loop or fail the commit.
    if (s.IsNotFound()) s = rocksdb::Status::OK();
  }
  staged_.clear();
  return s;
}

}  // namespace corvane::server
