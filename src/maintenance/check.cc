// Copyright (c) corvane developers.
//
// Check: a read-only walk of the six families over one snapshot that
// reports, by kind, every way in which they disagree.
//
// The walk, in order:
//  1. the keys: how many keys map to each object id;
//  2. the LRU index: how many entries name each object id, and the time
//     of one of them;
//  3. the objects: the value, metadata and count families are all keyed by
//     object id, so one merged pass over the three visits each object once
//     with its three records side by side; point reads find its
//     content-hash entry (and, for an object with several LRU entries, the
//     one it should have);
//  4. the content-hash index: each entry must name an object that records
//     the same hash;
//  5. ids met in steps 1 and 2 that step 3 never visited name missing
//     objects: dangling keys (left by maintenance) and dangling LRU entries.
// A value record with no other record of its object, whose id a put of a
// large value in progress names (store/large_values.h), is that put's and
// no fault: the put commits the other records, or the next open removes it.
// Memory: one small entry per object id that a key or an LRU entry names;
// values are looked at one at a time, in place, as the pass reaches them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "format/records.h"
#include "rocksdb/db.h"
#include "store/messages.h"
#include "store/read_view.h"
#include "store/store_impl.h"
#include "store/wal_recovery.h"
#include "util/content_hash.h"
#include "util/hex.h"
#include "util/object_id.h"
#include "util/scan.h"
#include "util/sha256.h"

namespace corvane {

namespace {

// Keys may be long; their descriptions show at most this many bytes.
constexpr size_t kMaxHexBytes = 64;

std::string Hex(std::string_view bytes) {
  if (bytes.size() <= kMaxHexBytes) return internal::HexOf(bytes);
  return internal::HexOf(bytes.substr(0, kMaxHexBytes)) + "...";
}

// What the keys and the LRU index say about one object id.
struct IdRefs {
  uint64_t keys = 0;
  uint64_t lru_entries = 0;
  uint64_t lru_time = 0;  // the time of the first LRU entry seen
  bool visited = false;   // the object pass found a record of the id
};

class Checker {
 public:
  // Reads with `read_options` (a snapshot); an object past the time to
  // live at `now_us` may have lost its content-hash entry.
  // `pending` names the objects whose large value a put in progress has
  // ingested (store/large_values.h).
  Checker(const internal::StoreContext& ctx,
          const rocksdb::ReadOptions& read_options, uint64_t now_us,
          bool verify_content, const std::set<std::string>* pending,
          CheckReport* report)
      : db_(ctx.db),
        pending_(pending),
        cf_(ctx.families),
        options_(ctx.options),
        read_options_(read_options),
        now_us_(now_us),
        verify_content_(verify_content),
        report_(report) {}

  rocksdb::Status Run() {
    rocksdb::Status s = ScanKeys();
    if (s.ok()) s = ScanLru();
    if (s.ok()) s = ScanObjects();
    if (s.ok()) s = ScanContentHashIndex();
    if (s.ok()) ReportMissingObjects();
    return s;
  }

 private:
  void Fault(uint64_t* counter, uint64_t n, std::string text) {
    *counter += n;
    if (report_->problems.size() < CheckReport::kMaxProblems) {
      report_->problems.push_back(std::move(text));
    }
  }
  void Fault(uint64_t* counter, std::string text) {
    Fault(counter, 1, std::move(text));
  }
  // A fault of object `id`, described as "object <id in hex>: <what>".
  void ObjectFault(uint64_t* counter, uint64_t n, const std::string& id,
                   const std::string& what) {
    Fault(counter, n, "object " + Hex(id) + ": " + what);
  }
  void ObjectFault(uint64_t* counter, const std::string& id,
                   const std::string& what) {
    ObjectFault(counter, 1, id, what);
  }

  rocksdb::Iterator* NewIterator(rocksdb::ColumnFamilyHandle* cf) {
    return db_->NewIterator(read_options_, cf);
  }

  // Reads `key` of `cf` from the snapshot: OK with *found set, or the
  // read's error.
  rocksdb::Status Read(rocksdb::ColumnFamilyHandle* cf,
                       const rocksdb::Slice& key, rocksdb::PinnableSlice* value,
                       bool* found) {
    value->Reset();
    rocksdb::Status s = db_->Get(read_options_, cf, key, value);
    *found = s.ok();
    return s.IsNotFound() ? rocksdb::Status::OK() : s;
  }

  // Visits every record of `cf` from the snapshot, in key order, while
  // visit returns true; the scan's status (util/scan.h).
  template <typename Visit>
  rocksdb::Status Scan(rocksdb::ColumnFamilyHandle* cf, Visit&& visit) {
    return internal::ScanFamily(db_, read_options_, cf,
                                std::forward<Visit>(visit));
  }

  rocksdb::Status ScanKeys() {
    return Scan(cf_.user_kv, [&](const rocksdb::Iterator& it) {
      ++report_->keys;
      const std::string_view id = it.value().ToStringView();
      if (id.size() != internal::kObjectIdBytes) {
        Fault(&report_->malformed_keys,
              "key " + Hex(it.key().ToStringView()) + " holds " +
                  std::to_string(id.size()) + " bytes, not an object id");
        return true;
      }
      ++refs_[std::string(id)].keys;
      return true;
    });
  }

  rocksdb::Status ScanLru() {
    return Scan(cf_.lru_index, [&](const rocksdb::Iterator& it) {
      ++report_->lru_entries;
      const std::string_view key = it.key().ToStringView();
      uint64_t time_us = 0;
      std::string_view id;
      if (!internal::DecodeLRUKey(key, &time_us, &id) ||
          id.size() != internal::kObjectIdBytes) {
        Fault(&report_->malformed_lru_entries,
              "LRU key " + Hex(key) + " is " + std::to_string(key.size()) +
                  " bytes, not " + std::to_string(internal::kLRUKeyBytes));
        return true;
      }
      IdRefs& refs = refs_[std::string(id)];
      if (refs.lru_entries++ == 0) refs.lru_time = time_us;
      return true;
    });
  }

  // The merged pass over the three families keyed by object id.
  rocksdb::Status ScanObjects() {
    std::unique_ptr<rocksdb::Iterator> values(
        NewIterator(cf_.object_store));
    std::unique_ptr<rocksdb::Iterator> metas(
        NewIterator(cf_.object_meta));
    std::unique_ptr<rocksdb::Iterator> counts(
        NewIterator(cf_.refcount));
    rocksdb::Iterator* const all[] = {values.get(), metas.get(), counts.get()};
    for (rocksdb::Iterator* it : all) it->SeekToFirst();
    std::string id;
    while (true) {
      // The next id is the smallest current key (bytewise, the families'
      // order); each family that holds it contributes its record.
      const rocksdb::Iterator* first = nullptr;
      for (const rocksdb::Iterator* it : all) {
        if (it->Valid() &&
            (first == nullptr || it->key().compare(first->key()) < 0)) {
          first = it;
        }
      }
      if (first == nullptr) break;
      id.assign(first->key().data(), first->key().size());
      auto at_id = [&id](const rocksdb::Iterator* it) {
        return it->Valid() && it->key() == rocksdb::Slice(id);
      };
      rocksdb::Slice value, meta, count;
      const bool has_value = at_id(values.get());
      const bool has_meta = at_id(metas.get());
      const bool has_count = at_id(counts.get());
      if (has_value) value = values->value();
      if (has_meta) meta = metas->value();
      if (has_count) count = counts->value();
      rocksdb::Status s =
          CheckObject(id, has_value ? &value : nullptr,
                      has_meta ? &meta : nullptr, has_count ? &count : nullptr);
      if (!s.ok()) return s;
      if (has_value) values->Next();
      if (has_meta) metas->Next();
      if (has_count) counts->Next();
    }
    for (rocksdb::Iterator* it : all) {
      if (!it->status().ok()) return it->status();
    }
    return rocksdb::Status::OK();
  }

  rocksdb::Status CheckObject(const std::string& id,
                              const rocksdb::Slice* value,
                              const rocksdb::Slice* stored_meta,
                              const rocksdb::Slice* stored_count) {
    IdRefs* refs = nullptr;
    if (auto found = refs_.find(id); found != refs_.end()) {
      refs = &found->second;
      refs->visited = true;
    }
    // A put in progress (or cut by a crash, until the next open ends it)
    // has ingested its value and committed nothing else yet.
    if (value != nullptr && stored_meta == nullptr && stored_count == nullptr &&
        refs == nullptr && pending_->count(id) != 0) {
      return rocksdb::Status::OK();
    }
    ++report_->objects;
    const uint64_t keys = refs != nullptr ? refs->keys : 0;

    if (value == nullptr) ObjectFault(&report_->missing_values, id, "no value");
    if (stored_count == nullptr) {
      ObjectFault(&report_->missing_counts, id, "no count record");
    } else {
      uint64_t count = 0;
      if (!internal::DecodeRefcount(stored_count->ToStringView(), &count)) {
        ObjectFault(&report_->malformed_counts, id,
                    "count record of " +
                        std::to_string(stored_count->size()) + " bytes");
      } else if (count != keys) {
        ObjectFault(&report_->count_mismatches, id,
                    "count " + std::to_string(count) + " but " +
                        std::to_string(keys) + " keys map to it");
      }
    }
    if (stored_meta == nullptr) {
      // Without metadata neither the hash nor the LRU time is known.
      ObjectFault(&report_->missing_metadata, id, "no metadata");
      return rocksdb::Status::OK();
    }

    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(stored_meta->ToStringView(), &meta);
    report_->total_bytes = meta.size_bytes > UINT64_MAX - report_->total_bytes
                               ? UINT64_MAX
                               : report_->total_bytes + meta.size_bytes;
    // Legacy metadata records no size.
    if (value != nullptr && meta.HasTimestamps() &&
        value->size() != meta.size_bytes) {
      ObjectFault(&report_->size_mismatches, id,
                  "value of " + std::to_string(value->size()) +
                      " bytes but size_bytes " +
                      std::to_string(meta.size_bytes));
    }
    rocksdb::Status s = CheckLru(id, meta, refs);
    if (!s.ok()) return s;
    if (meta.content_hash.size() != internal::kSha256Bytes) {
      ObjectFault(&report_->malformed_metadata, id,
                  "metadata of " + std::to_string(stored_meta->size()) +
                      " bytes holds a content hash of " +
                      std::to_string(meta.content_hash.size()) + " bytes");
      return rocksdb::Status::OK();
    }
    s = CheckContentHashEntry(id, meta);
    if (!s.ok()) return s;
    if (verify_content_ && value != nullptr) {
      unsigned char digest[internal::kSha256Bytes];
      if (!internal::ContentHash(value->ToStringView(), options_, &scratch_,
                                 digest)) {
        return internal::DigestFailed();
      }
      ++report_->values_verified;
      const std::string_view computed(reinterpret_cast<const char*>(digest),
                                      sizeof(digest));
      if (computed != meta.content_hash) {
        ObjectFault(&report_->content_mismatches, id,
                    "value hashes to " + Hex(computed) +
                        ", metadata records " + Hex(meta.content_hash));
      }
    }
    return rocksdb::Status::OK();
  }

  // The object's content hash must lead back to it, or to a newer object
  // with the same content that Put stored after this one expired. When
  // that newer object has been removed in its turn, its removal took the
  // entry with it: an expired object may then have no entry at all.
  rocksdb::Status CheckContentHashEntry(const std::string& id,
                                        const internal::ObjectMeta& meta) {
    bool found = false;
    rocksdb::Status s = Read(cf_.content_hash_index, meta.content_hash,
                             &indexed_, &found);
    if (!s.ok()) return s;
    if (!found &&
        internal::Expired(meta, options_.default_ttl_seconds, now_us_)) {
      ++report_->superseded_objects;
      return rocksdb::Status::OK();
    }
    if (!found) {
      ObjectFault(&report_->missing_content_hash_entries, id,
                  "no content-hash entry for " + Hex(meta.content_hash));
      return rocksdb::Status::OK();
    }
    if (indexed_ == rocksdb::Slice(id)) return rocksdb::Status::OK();
    const std::string other_id = indexed_.ToString();
    s = Read(cf_.object_meta, other_id, &other_meta_, &found);
    if (!s.ok()) return s;
    if (found) {
      internal::ObjectMeta other;
      internal::ObjectMeta::Deserialize(other_meta_.ToStringView(), &other);
      if (other.content_hash == meta.content_hash &&
          other.created_at_us >= meta.created_at_us) {
        ++report_->superseded_objects;
        return rocksdb::Status::OK();
      }
    }
    ObjectFault(&report_->missing_content_hash_entries, id,
                "its content-hash entry names object " + Hex(other_id) +
                    ", which is not a newer object with the same content");
    return rocksdb::Status::OK();
  }

  // An object with timestamps has exactly one LRU entry, at its
  // last_access_us; one without (legacy metadata) has none.
  rocksdb::Status CheckLru(const std::string& id,
                           const internal::ObjectMeta& meta,
                           const IdRefs* refs) {
    const uint64_t entries = refs != nullptr ? refs->lru_entries : 0;
    if (!meta.HasTimestamps()) {
      if (entries != 0) {
        ObjectFault(&report_->extra_lru_entries, entries, id,
                    std::to_string(entries) +
                        " LRU entries but metadata without timestamps");
      }
      return rocksdb::Status::OK();
    }
    if (entries == 0) {
      ObjectFault(&report_->missing_lru_entries, id, "no LRU entry");
      return rocksdb::Status::OK();
    }
    bool at_access_time = refs->lru_time == meta.last_access_us;
    if (entries > 1) {
      ObjectFault(&report_->extra_lru_entries, entries - 1, id,
                  std::to_string(entries) + " LRU entries");
      // The one it should have may be any of them.
      rocksdb::Status s =
          Read(cf_.lru_index,
               internal::MakeLRUKey(meta.last_access_us, id), &other_meta_,
               &at_access_time);
      if (!s.ok()) return s;
    }
    if (!at_access_time) {
      ObjectFault(&report_->lru_time_mismatches, id,
                  "no LRU entry at last_access_us " +
                      std::to_string(meta.last_access_us));
    }
    return rocksdb::Status::OK();
  }

  rocksdb::Status ScanContentHashIndex() {
    rocksdb::Status read;
    rocksdb::Status scanned =
        Scan(cf_.content_hash_index, [&](const rocksdb::Iterator& it) {
          read = CheckContentHashIndexEntry(it.key(), it.value());
          return read.ok();
        });
    return read.ok() ? scanned : read;
  }

  // An entry of the content-hash index must name an object whose metadata
  // records the same hash.
  rocksdb::Status CheckContentHashIndexEntry(const rocksdb::Slice& hash,
                                             const rocksdb::Slice& id) {
    ++report_->content_hash_entries;
    bool found = false;
    rocksdb::Status s = Read(cf_.object_meta, id, &other_meta_, &found);
    if (!s.ok()) return s;
    if (found) {
      internal::ObjectMeta meta;
      internal::ObjectMeta::Deserialize(other_meta_.ToStringView(), &meta);
      if (meta.content_hash != hash.ToStringView()) {
        Fault(&report_->mismatched_content_hash_entries,
              "content-hash entry " + Hex(hash.ToStringView()) +
                  " names object " + Hex(id.ToStringView()) +
                  ", whose metadata records " + Hex(meta.content_hash));
      }
      return rocksdb::Status::OK();
    }
    // An object without metadata is reported by the object pass; only an
    // id with no record at all is missing.
    for (rocksdb::ColumnFamilyHandle* cf : {cf_.refcount, cf_.object_store}) {
      s = Read(cf, id, &indexed_, &found);
      if (!s.ok()) return s;
      if (found) break;
    }
    if (!found) {
      Fault(&report_->dangling_content_hash_entries,
            "content-hash entry " + Hex(hash.ToStringView()) +
                " names missing object " + Hex(id.ToStringView()));
    }
    return rocksdb::Status::OK();
  }

  void ReportMissingObjects() {
    for (const auto& [id, refs] : refs_) {
      if (refs.visited) continue;
      report_->dangling_keys += refs.keys;
      if (refs.lru_entries != 0) {
        Fault(&report_->dangling_lru_entries, refs.lru_entries,
              std::to_string(refs.lru_entries) +
                  " LRU entries name missing object " + Hex(id));
      }
    }
  }

  rocksdb::DB* const db_;
  const std::set<std::string>* const pending_;
  const internal::Families cf_;
  const Options& options_;
  const rocksdb::ReadOptions& read_options_;
  const uint64_t now_us_;
  const bool verify_content_;
  CheckReport* const report_;
  std::unordered_map<std::string, IdRefs> refs_;
  // Buffers of the point reads, reused.
  rocksdb::PinnableSlice indexed_;
  rocksdb::PinnableSlice other_meta_;
  std::string scratch_;
};

}  // namespace

rocksdb::Status StoreImpl::Check(CheckReport* report,
                                 bool verify_content) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (report == nullptr) return internal::NullArgument("report is null");
  *report = CheckReport();

  // The puts of large values running when the snapshot is taken, and
  // those that markers name.
  std::unique_lock<std::mutex> frozen = ctx_.large_values.Freeze();
  internal::ReadView snapshot(ctx_);
  std::set<std::string> pending = ctx_.large_values.RunningIds();
  frozen.unlock();
  ctx_.large_values.AddMarkedIds(&pending);
  // A walk over everything would push the working set out of the cache.
  rocksdb::ReadOptions read_options = snapshot.read_options();
  read_options.fill_cache = false;
  Checker checker(ctx_, read_options, ctx_.NowMicros(), verify_content,
                  &pending, report);
  rocksdb::Status s = checker.Run();
  if (s.ok()) s = internal::ReadRecoveryDrops(path_, &report->recovery_drops);
  return s;
}

}  // namespace corvane
