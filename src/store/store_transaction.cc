// Copyright (c) corvane developers.

#include "store/store_transaction.h"

#include <cassert>
#include <functional>
#include <utility>

#include "store/context.h"
#include "store/lock_table.h"
#include "store/read_cache.h"

namespace corvane::internal {

namespace {

// The batch's bytes reserved up front: the records of a put of a small
// value fit, so its batch grows without copying itself.
constexpr size_t kReservedBatchBytes = 512;
// Staged writes reserved up front: those of a put that replaces a key's
// last reference to another object fit.
constexpr size_t kReservedWrites = 16;
// Up to this many staged writes, a lookup searches them from the newest;
// past it, through staged_by_hash_.
constexpr size_t kScanLimit = 16;

// Bytes of the varint32 WriteBatch writes before a value of `size` bytes.
size_t VarintLength(uint64_t size) {
  size_t length = 1;
  while (size >= 128) {
    size >>= 7;
    ++length;
  }
  return length;
}

size_t HashOf(uint32_t family_id, std::string_view key) {
  return std::hash<std::string_view>()(key) ^
         (static_cast<size_t>(family_id) * 0x9e3779b97f4a7c15ULL);
}

}  // namespace

StoreTransaction::StoreTransaction(const StoreContext& ctx,
                                   int64_t lock_timeout_ms)
    : db_(ctx.db),
      locks_(&ctx.locks),
      cache_(ctx.read_cache.get()),
      lock_timeout_ms_(lock_timeout_ms),
      batch_(kReservedBatchBytes) {
  write_options_.sync = ctx.options.sync_writes;
  staged_.reserve(kReservedWrites);
}

StoreTransaction::~StoreTransaction() { ReleaseLocks(); }

rocksdb::Status StoreTransaction::LockRecord(std::string lock_key) {
  bool taken = false;
  rocksdb::Status s = locks_->Lock(lock_key, this, lock_timeout_ms_, &taken);
  if (taken) held_.push_back(std::move(lock_key));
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
  std::string lock_key = LockTable::LockKey(cf->GetID(), key.ToStringView());
  if (!Remembers(cf)) {
    rocksdb::Status s = LockRecord(std::move(lock_key));
    if (!s.ok()) return s;
    return Read(cf, key, /*read_key=*/nullptr, /*locked=*/true, value);
  }
  // A record in read_ is locked already.
  if (read_.find(lock_key) == read_.end()) {
    rocksdb::Status s = LockRecord(lock_key);
    if (!s.ok()) return s;
  }
  return Read(cf, key, &lock_key, /*locked=*/true, value);
}

rocksdb::Status StoreTransaction::ReadLocked(rocksdb::ColumnFamilyHandle* cf,
                                             const rocksdb::Slice& key,
                                             rocksdb::PinnableSlice* value) {
  if (!Remembers(cf)) {
    return Read(cf, key, /*read_key=*/nullptr, /*locked=*/true, value);
  }
  const std::string read_key =
      LockTable::LockKey(cf->GetID(), key.ToStringView());
  return Read(cf, key, &read_key, /*locked=*/true, value);
}

rocksdb::Status StoreTransaction::Get(rocksdb::ColumnFamilyHandle* cf,
                                      const rocksdb::Slice& key,
                                      rocksdb::PinnableSlice* value) {
  if (indexed_writes_ == 0) {
    value->Reset();
    return db_->Get(rocksdb::ReadOptions(), cf, key, value);
  }
  if (!Remembers(cf)) {
    return Read(cf, key, /*read_key=*/nullptr, /*locked=*/false, value);
  }
  const std::string read_key =
      LockTable::LockKey(cf->GetID(), key.ToStringView());
  return Read(cf, key, &read_key, /*locked=*/false, value);
}

rocksdb::Status StoreTransaction::Read(rocksdb::ColumnFamilyHandle* cf,
                                       const rocksdb::Slice& key,
                                       const std::string* read_key,
                                       bool locked,
                                       rocksdb::PinnableSlice* value) {
  value->Reset();
  if (const StagedWrite* staged = FindStaged(cf->GetID(), key.ToStringView());
      staged != nullptr) {
    if (staged->deleted) return rocksdb::Status::NotFound();
    const std::string_view staged_value = ValueOf(*staged);
    value->PinSelf(rocksdb::Slice(staged_value.data(), staged_value.size()));
    return rocksdb::Status::OK();
  }
  if (read_key != nullptr) {
    auto it = read_.find(*read_key);
    if (it != read_.end()) {
      if (!it->second.has_value()) return rocksdb::Status::NotFound();
      value->PinSelf(*it->second);
      return rocksdb::Status::OK();
    }
  }
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), cf, key, value);
  if (read_key != nullptr && locked && s.ok()) {
    read_.emplace(*read_key, value->ToString());
  } else if (read_key != nullptr && locked && s.IsNotFound()) {
    read_.emplace(*read_key, std::nullopt);
  }
  return s;
}

std::string_view StoreTransaction::KeyOf(const StagedWrite& write) const {
  return std::string_view(batch_.Data().data() + write.key_offset,
                          write.key_size);
}

std::string_view StoreTransaction::ValueOf(const StagedWrite& write) const {
  return std::string_view(batch_.Data().data() + write.value_offset,
                          write.value_size);
}

const StoreTransaction::StagedWrite* StoreTransaction::FindStaged(
    uint32_t family_id, std::string_view key) {
  if (indexed_writes_ == 0) return nullptr;
  if (staged_.size() <= kScanLimit) {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
      if (it->indexed && it->family_id == family_id && KeyOf(*it) == key) {
        return &*it;
      }
    }
    return nullptr;
  }
  for (; hashed_ < staged_.size(); ++hashed_) {
    const StagedWrite& write = staged_[hashed_];
    if (write.indexed) {
      staged_by_hash_.emplace(HashOf(write.family_id, KeyOf(write)), hashed_);
    }
  }
  const StagedWrite* latest = nullptr;
  size_t latest_position = 0;
  auto [begin, end] = staged_by_hash_.equal_range(HashOf(family_id, key));
  for (auto it = begin; it != end; ++it) {
    const StagedWrite& write = staged_[it->second];
    if (write.family_id == family_id && KeyOf(write) == key &&
        (latest == nullptr || it->second > latest_position)) {
      latest = &write;
      latest_position = it->second;
    }
  }
  return latest;
}

void StoreTransaction::NoteWrite(uint32_t family_id, const rocksdb::Slice& key,
                                 const rocksdb::Slice* value, bool fresh) {
  // The batch's last record ends with the key, then (for a put) the
  // value's length and the value.
  const size_t end = batch_.GetDataSize();
  StagedWrite write{family_id, indexing_, value == nullptr, fresh, 0,
                    key.size(), end, 0};
  if (value != nullptr) {
    write.value_size = value->size();
    write.value_offset = end - value->size();
    write.key_offset =
        write.value_offset - VarintLength(value->size()) - key.size();
  } else {
    write.key_offset = end - key.size();
  }
  staged_.push_back(write);
  assert(KeyOf(staged_.back()) == key.ToStringView());
  if (indexing_) {
    ++indexed_writes_;
  } else if (!read_.empty()) {
    // What read_ remembers of the record is stale now, and this write is
    // not seen by the transaction's reads.
    read_.erase(LockTable::LockKey(family_id, key.ToStringView()));
  }
}

rocksdb::Status StoreTransaction::Put(rocksdb::ColumnFamilyHandle* cf,
                                      const rocksdb::Slice& key,
                                      const rocksdb::Slice& value) {
  rocksdb::Status s = batch_.Put(cf, key, value);
  if (s.ok()) NoteWrite(cf->GetID(), key, &value, /*fresh=*/false);
  return s;
}

rocksdb::Status StoreTransaction::PutNew(rocksdb::ColumnFamilyHandle* cf,
                                         const rocksdb::Slice& key,
                                         const rocksdb::Slice& value) {
  rocksdb::Status s = batch_.Put(cf, key, value);
  if (s.ok()) NoteWrite(cf->GetID(), key, &value, /*fresh=*/true);
  return s;
}

rocksdb::Status StoreTransaction::Delete(rocksdb::ColumnFamilyHandle* cf,
                                         const rocksdb::Slice& key) {
  rocksdb::Status s = batch_.Delete(cf, key);
  if (s.ok()) NoteWrite(cf->GetID(), key, /*value=*/nullptr, /*fresh=*/false);
  return s;
}

rocksdb::Status StoreTransaction::Commit() {
  // Every staged write of a family the read cache watches can leave one of
  // its entries stale, but for most records of new objects; once committed,
  // a write leaves what it put in the cache's slot for the record.
  auto for_each_watched = [&](auto note) {
    if (cache_ == nullptr) return;
    for (const StagedWrite& write : staged_) {
      if (cache_->Watches(write.family_id) &&
          (!write.fresh || cache_->WatchesNew(write.family_id))) {
        note(write);
      }
    }
  };
  rocksdb::Status s;
  for_each_watched([&](const StagedWrite& write) {
    cache_->StartWrite(write.family_id, KeyOf(write));
  });
  if (batch_.Count() > 0) s = db_->Write(write_options_, &batch_);
  for_each_watched([&](const StagedWrite& write) {
    cache_->FinishWrite(write.family_id, KeyOf(write),
                        s.ok() && !write.deleted
                            ? std::optional<std::string_view>(ValueOf(write))
                            : std::nullopt);
  });
  // A failed commit keeps its locks until the transaction is destroyed:
  // the retry loop holds them through its backoff, as after any failure.
  if (s.ok()) Rollback();
  return s;
}

void StoreTransaction::Rollback() {
  batch_.Clear();
  staged_.clear();
  indexed_writes_ = 0;
  staged_by_hash_.clear();
  hashed_ = 0;
  read_.clear();
  ReleaseLocks();
}

}  // namespace corvane::internal
