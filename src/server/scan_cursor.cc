// Copyright (c) corvane developers.

#include "server/scan_cursor.h"

namespace corvane::server {

// Keeps a bounded table of scan positions: Save stores a key under a fresh random number, first
// evicting the oldest entries if room is short, and Find reads it back without using it up.
ScanCursors::ScanCursors() : random_(std::random_device{}()) {}

uint64_t ScanCursors::Save(std::string_view last_key) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = 0;
  while (id == 0 || keys_.count(id) != 0) id = random_();
  while (!order_.empty() && (order_.size() >= kMaxCursors ||
                             key_bytes_ + last_key.size() > kMaxKeyBytes)) {
    ForgetOldest();
  }
  keys_.emplace(id, std::string(last_key));
  order_.push_back(id);
  key_bytes_ += last_key.size();
  return id;
}

bool ScanCursors::Find(uint64_t id, std::string* last_key) const {
  last_key->clear();
  if (id == 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return false;
  *last_key = it->second;
  return true;
}

void ScanCursors::ForgetOldest() {
  // The lookup succeeds because order_ and keys_ hold the same ids. Save calls this with mu_ held
  // and order_ not empty.
  auto it = keys_.find(order_.front());
  key_bytes_ -= it->second.size();
  keys_.erase(it);
  order_.pop_front();
}

}  // namespace corvane::server
