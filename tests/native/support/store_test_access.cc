// Copyright (c) corvane developers.

#include "support/store_test_access.h"

#include <memory>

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

std::vector<std::string> FindInconsistencies(
    Store& store, const ConsistencyOptions& options) {
  CheckReport report;
  rocksdb::Status s = store.Check(&report);
  if (!s.ok()) return {"Check failed: " + s.ToString()};
  std::vector<std::string> problems = report.problems;
  if (report.faults() > problems.size()) {
    problems.push_back(std::to_string(report.faults() - problems.size()) +
                       " more faults");
  }
  if (!options.allow_dangling_keys && report.dangling_keys != 0) {
    problems.push_back(std::to_string(report.dangling_keys) +
                       " keys map to missing objects");
  }
  if (options.check_total_bytes &&
      store.GetTotalStoreBytes() != report.total_bytes) {
    problems.push_back("running total " +
                       std::to_string(store.GetTotalStoreBytes()) +
                       " but objects hold " +
                       std::to_string(report.total_bytes));
  }
  return problems;
}

}  // namespace test
}  // namespace corvane
