// Copyright (c) corvane developers.

#include "store/store_transaction.h"

#include <utility>

#include "store/context.h"
#include "store/lock_table.h"
#include "store/read_cache.h"

namespace corvane::internal {

StoreTransaction::StoreTransaction(const StoreContext& ctx,
                                   int64_t lock_timeout_ms)
    : db_(ctx.db),
      locks_(&ctx.locks),
      cache_(ctx.read_cache.get()),
      lock_timeout_ms_(lock_timeout_ms) {}

StoreTransaction::~StoreTransaction() { ReleaseLocks(); }

rocksdb::Status StoreTransaction::LockRecord(const std::string& lock_key) {
  bool taken = false;
  rocksdb::Status s = locks_->Lock(lock_key, this, lock_timeout_ms_, &taken);
  if (taken) held_.push_back(lock_key);
  return s;
}

void StoreTransaction::ReleaseLocks() {
  for (const std::string& lock_key : held_) locks_->Unlock(lock_key);
  held_.clear();
}

rocksdb::Status StoreTransaction::Lock(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice& key) {
  return LockRecord(LockTable::LockKey(cf->GetID(), key.ToStringView()));
}

rocksdb::Status StoreTransaction::GetForUpdate(rocksdb::ColumnFamilyHandle* cf,
                                               const rocksdb::Slice& key,
                                               rocksdb::PinnableSlice* value) {
  const std::string lock_key =
      LockTable::LockKey(cf->GetID(), key.ToStringView());
  // A record in read_ is locked already.
  if (read_.find(lock_key) == read_.end()) {
    rocksdb::Status s = LockRecord(lock_key);
    if (!s.ok()) return s;
  }
  return Read(cf, key, lock_key, /*locked=*/true, value);
}

rocksdb::Status StoreTransaction::Get(rocksdb::ColumnFamilyHandle* cf,
                                      const rocksdb::Slice& key,
                                      rocksdb::PinnableSlice* value) {
  if (staged_.empty()) {
    value->Reset();
    return db_->Get(rocksdb::ReadOptions(), cf, key, value);
  }
  return Read(cf, key, LockTable::LockKey(cf->GetID(), key.ToStringView()),
              /*locked=*/false, value);
}

rocksdb::Status StoreTransaction::Read(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice& key,
                                       const std::string& lock_key,
                                       bool locked,
                                       rocksdb::PinnableSlice* value) {
  value->Reset();
  for (const auto* known : {&staged_, &read_}) {
    auto it = known->find(lock_key);
    if (it == known->end()) continue;
    if (!it->second.has_value()) return rocksdb::Status::NotFound();
    value->PinSelf(*it->second);
    return rocksdb::Status::OK();
  }
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), cf, key, value);
  if (locked && s.ok()) {
    read_.emplace(lock_key, value->ToString());
  } else if (locked && s.IsNotFound()) {
    read_.emplace(lock_key, std::nullopt);
  }
  return s;
}

void StoreTransaction::Remember(uint32_t family_id, const rocksdb::Slice& key,
                                std::optional<std::string> value) {
  staged_[LockTable::LockKey(family_id, key.ToStringView())] =
      std::move(value);
}

void StoreTransaction::Forget(uint32_t family_id, const rocksdb::Slice& key) {
  if (!read_.empty()) {
    read_.erase(LockTable::LockKey(family_id, key.ToStringView()));
  }
}

void StoreTransaction::Touch(rocksdb::ColumnFamilyHandle* cf,
                             const rocksdb::Slice& key) {
  if (cache_ == nullptr || !cache_->Watches(cf->GetID())) return;
  touched_.emplace_back(cf->GetID(), key.ToString());
}

rocksdb::Status StoreTransaction::Put(rocksdb::ColumnFamilyHandle* cf,
                                      const rocksdb::Slice& key,
                                      const rocksdb::Slice& value) {
  rocksdb::Status s = batch_.Put(cf, key, value);
  if (s.ok()) Touch(cf, key);
  if (s.ok() && indexing_) {
    Remember(cf->GetID(), key, value.ToString());
  } else if (s.ok()) {
    Forget(cf->GetID(), key);
  }
  return s;
}

rocksdb::Status StoreTransaction::Delete(rocksdb::ColumnFamilyHandle* cf,
                                         const rocksdb::Slice& key) {
  rocksdb::Status s = batch_.Delete(cf, key);
  if (s.ok()) Touch(cf, key);
  if (s.ok() && indexing_) {
    Remember(cf->GetID(), key, std::nullopt);
  } else if (s.ok()) {
    Forget(cf->GetID(), key);
  }
  return s;
}

rocksdb::Status StoreTransaction::Commit() {
  rocksdb::Status s;
  for (const auto& [family_id, key] : touched_) {
    cache_->StartWrite(family_id, key);
  }
  if (batch_.Count() > 0) s = db_->Write(rocksdb::WriteOptions(), &batch_);
  for (const auto& [family_id, key] : touched_) {
    cache_->FinishWrite(family_id, key);
  }
  touched_.clear();
  // A failed commit keeps its locks until the transaction is destroyed:
  // the retry loop holds them through its backoff, as after any failure.
  if (s.ok()) Rollback();
  return s;
}

void StoreTransaction::Rollback() {
  batch_.Clear();
  staged_.clear();
  read_.clear();
  touched_.clear();
  ReleaseLocks();
}

}  // namespace corvane::internal
