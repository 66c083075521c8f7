// Copyright (c) corvane developers.

#include "support/store_test_access.h"

#include <map>
#include <memory>
#include <set>

#include "internal/coding.h"
#include "internal/object_meta.h"
#include "observability/names.h"
#include "observability/operation.h"

namespace corvane {

rocksdb::ColumnFamilyHandle* StoreTestAccess::Handle(Store& store,
                                                     Family family) {
  switch (family) {
    case Family::kUserKv: return store.user_kv_cf_;
    case Family::kObjectStore: return store.object_store_cf_;
    case Family::kDedupIndex: return store.dedup_index_cf_;
    case Family::kRefcount: return store.refcount_cf_;
    case Family::kObjectMeta: return store.object_meta_cf_;
    case Family::kLruIndex: return store.lru_index_cf_;
  }
  return nullptr;
}

rocksdb::Status StoreTestAccess::Put(Store& store, Family family,
                                     std::string_view key,
                                     std::string_view value) {
  return store.db_->Put(rocksdb::WriteOptions(), Handle(store, family), key,
                        value);
}

rocksdb::Status StoreTestAccess::Delete(Store& store, Family family,
                                        std::string_view key) {
  return store.db_->Delete(rocksdb::WriteOptions(), Handle(store, family),
                           key);
}

rocksdb::Status StoreTestAccess::Get(Store& store, Family family,
                                     std::string_view key,
                                     std::string* value) {
  return store.db_->Get(rocksdb::ReadOptions(), Handle(store, family), key,
                        value);
}

void StoreTestAccess::RecordAccess(Store& store, std::string_view id) {
  internal::Operation op(internal::kGetNames, store.options_);
  op.Start(0);
  store.RecordAccess(&op, id);
}

std::vector<std::pair<std::string, std::string>> StoreTestAccess::Scan(
    Store& store, Family family) {
  std::vector<std::pair<std::string, std::string>> records;
  std::unique_ptr<rocksdb::Iterator> it(
      store.db_->NewIterator(rocksdb::ReadOptions(), Handle(store, family)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    records.emplace_back(it->key().ToString(), it->value().ToString());
  }
  return records;
}

namespace test {

namespace {
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
}  // namespace

std::vector<std::string> FindInconsistencies(
    Store& store, const ConsistencyOptions& options) {
  using Access = StoreTestAccess;
  std::vector<std::string> problems;
  std::map<std::string, std::string> values, metas, counts, dedup;
  for (auto& [k, v] : Access::Scan(store, Family::kObjectStore)) values[k] = v;
  for (auto& [k, v] : Access::Scan(store, Family::kObjectMeta)) metas[k] = v;
  for (auto& [k, v] : Access::Scan(store, Family::kRefcount)) counts[k] = v;
  for (auto& [k, v] : Access::Scan(store, Family::kDedupIndex)) dedup[k] = v;
  std::map<std::string, std::vector<uint64_t>> lru_times;
  for (auto& [k, v] : Access::Scan(store, Family::kLruIndex)) {
    if (k.size() != internal::kLRUTimeBytes + 16) {
      problems.push_back("malformed LRU key " + Hex(k));
      continue;
    }
    uint64_t time = 0;
    for (size_t i = 0; i < 8; ++i) time = (time << 8) | static_cast<uint8_t>(k[i]);
    lru_times[k.substr(8)].push_back(time);
  }
  std::map<std::string, uint64_t> keys_per_object;
  for (auto& [key, id] : Access::Scan(store, Family::kUserKv)) {
    if (counts.count(id) == 0 && metas.count(id) == 0 && values.count(id) == 0) {
      if (!options.allow_dangling_keys) {
        problems.push_back("key " + Hex(key) + " maps to missing object " + Hex(id));
      }
      continue;
    }
    ++keys_per_object[id];
  }

  uint64_t total = 0;
  std::set<std::string> objects;
  for (auto& m : {&values, &metas, &counts}) {
    for (auto& [id, unused] : *m) objects.insert(id);
  }
  for (const std::string& id : objects) {
    const std::string tag = "object " + Hex(id) + ": ";
    if (values.count(id) == 0) problems.push_back(tag + "no value");
    if (counts.count(id) == 0) {
      problems.push_back(tag + "no count");
    } else {
      uint64_t count = 0;
      if (!internal::DecodeRefcount(counts[id], &count)) {
        problems.push_back(tag + "malformed count");
      } else if (count != keys_per_object[id]) {
        problems.push_back(tag + "count " + std::to_string(count) + " but " +
                           std::to_string(keys_per_object[id]) + " keys");
      }
    }
    if (metas.count(id) == 0) {
      problems.push_back(tag + "no metadata");
      continue;
    }
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(metas[id], &meta);
    total += meta.size_bytes;
    if (values.count(id) != 0 && values[id].size() != meta.size_bytes) {
      problems.push_back(tag + "size_bytes differs from the value's length");
    }
    auto entry = dedup.find(meta.content_hash);
    if (entry == dedup.end()) {
      problems.push_back(tag + "no content-hash entry");
    } else if (entry->second != id) {
      // A newer object may have taken over the content hash (after this
      // one expired); that one must exist and carry the same hash.
      internal::ObjectMeta other;
      if (metas.count(entry->second) == 0 ||
          !internal::ObjectMeta::Deserialize(metas[entry->second], &other) ||
          other.content_hash != meta.content_hash) {
        problems.push_back(tag + "content-hash entry names another object");
      }
    }
    const std::vector<uint64_t>& times = lru_times[id];
    if (meta.HasTimestamps()) {
      if (times.size() != 1) {
        problems.push_back(tag + std::to_string(times.size()) + " LRU entries");
      } else if (times[0] != meta.last_access_us) {
        problems.push_back(tag + "LRU time differs from last_access_us");
      }
    }
  }
  for (auto& [hash, id] : dedup) {
    if (objects.count(id) == 0) {
      problems.push_back("content-hash entry names missing object " + Hex(id));
    }
  }
  for (auto& [id, times] : lru_times) {
    if (objects.count(id) == 0) {
      problems.push_back("LRU entry names missing object " + Hex(id));
    }
  }
  if (options.check_total_bytes && store.GetTotalStoreBytes() != total) {
    problems.push_back("running total " + std::to_string(store.GetTotalStoreBytes()) +
                       " but objects hold " + std::to_string(total));
  }
  return problems;
}

}  // namespace test
}  // namespace corvane
