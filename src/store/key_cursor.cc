// Copyright (c) corvane developers.
//
// NewKeyCursor: batched reads of keys (and values) over one snapshot, with
// the key range expressed as the iterator's own bounds so that RocksDB
// stops at them without reading past.

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane/key_cursor.h"
#include "format/records.h"
#include "rocksdb/db.h"
#include "store/cursor_registry.h"
#include "store/key_expiry.h"
#include "store/messages.h"
#include "store/store_impl.h"
#include "util/fork_watch.h"
#include "util/scan.h"

namespace corvane {

namespace {

// The smallest string greater than every string that starts with `prefix`:
// the prefix with its last byte below 0xff raised by one and what follows
// it dropped. Empty (no bound) for a prefix of 0xff bytes only.
std::string PrefixSuccessor(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(bound.back());
    if (last != 0xff) {
      ++last;
      return bound;
    }
    bound.pop_back();
  }
  return bound;
}

class KeyCursorImpl final : public KeyCursor,
                            public internal::CursorRegistry::Member {
 public:
  KeyCursorImpl(const internal::StoreContext& ctx,
                std::shared_ptr<internal::CursorRegistry> registry,
                const KeyCursorOptions& options)
      : ctx_(ctx),
        registry_(std::move(registry)),
        fork_generation_(internal::ForkGeneration()),
        options_(options),
        // A follower's database has no snapshots (see Next).
        snapshot_(ctx.follower
                      ? nullptr
                      : std::make_unique<internal::ScopedSnapshot>(ctx.db)),
        read_options_(snapshot_ != nullptr ? snapshot_->read_options()
                                           : rocksdb::ReadOptions()),
        typical_value_bytes_(options.batch_value_bytes / 16) {
    registry_->Add(this);
    // Lower bound: the later of the prefix and start. Upper bound: the
    // earlier of the prefix's successor and stop (empty: none).
    lower_ = options.start.compare(options.prefix) > 0 ? options.start
                                                       : options.prefix;
    upper_ = PrefixSuccessor(options.prefix);
    if (!options.stop.empty() &&
        (upper_.empty() || options.stop.compare(upper_) < 0)) {
      upper_ = options.stop;
    }
    if (!upper_.empty() && lower_.compare(upper_) >= 0) {
      done_ = true;
      return;
    }
    lower_slice_ = rocksdb::Slice(lower_);
    upper_slice_ = rocksdb::Slice(upper_);
    read_options_.iterate_lower_bound = lower_.empty() ? nullptr : &lower_slice_;
    read_options_.iterate_upper_bound = upper_.empty() ? nullptr : &upper_slice_;
    std::shared_lock<std::shared_mutex> view = LockFollowerView();
    // Keys whose expiry has passed by now are left out; the first Next
    // reports a failed read of them.
    expired_status_ = internal::CollectExpiredKeys(
        ctx, snapshot_ != nullptr ? snapshot_->read_options()
                                  : rocksdb::ReadOptions(),
        ctx.NowMicros(), &expired_);
    it_.reset(ctx.db->NewIterator(read_options_, ctx.families.user_kv));
    if (options.reverse) {
      it_->SeekToLast();
    } else {
      it_->SeekToFirst();
    }
  }

  ~KeyCursorImpl() override {
    registry_->Remove(this, [&] {
      Detach(/*leak=*/fork_generation_ != internal::ForkGeneration());
    });
  }

  void Detach(bool leak) override {
    if (leak) {
      (void)it_.release();
      (void)snapshot_.release();
    }
    it_.reset();
    snapshot_.reset();
    detached_ = true;
    done_ = true;
  }

  rocksdb::Status Next(size_t max_keys, std::vector<std::string>* keys,
                       std::vector<std::string>* values) override {
    if (detached_) return internal::DbIsClosed();
    if (fork_generation_ != internal::ForkGeneration()) {
      return internal::OpenedInAnotherProcess();
    }
    if (keys == nullptr) return internal::NullArgument("keys is null");
    if (!expired_status_.ok()) {
      done_ = true;
      return expired_status_;
    }
    // On a follower the iterator keeps the state of the cursor's making
    // (RocksDB pins it); a batch holds catch-ups off only while it reads,
    // so that a catch-up on the cursor's own thread between batches never
    // waits for the cursor. A catch-up may meanwhile let the writer's
    // compactions delete table files the iterator still needs: the batch
    // then ends with that read error.
    std::shared_lock<std::shared_mutex> view = LockFollowerView();
    if (options_.values && values == nullptr) {
      return internal::NullArgument("values is null");
    }
    size_t filled = 0;
    size_t value_bytes = 0;
    while (filled < max_keys && !done_ &&
           (!options_.values || value_bytes < options_.batch_value_bytes)) {
      size_t want = max_keys - filled;
      if (options_.values) {
        // As many values as the rest of the budget holds at the size seen
        // so far (16 at first), within [1, kMaxValueRound].
        const size_t left = options_.batch_value_bytes - value_bytes;
        const size_t typical = std::max<size_t>(typical_value_bytes_, 1);
        want = std::min({want, kMaxValueRound,
                         std::max<size_t>(left / typical, 1)});
      }
      rocksdb::Status s = ReadRound(want, keys, values, &filled, &value_bytes);
      if (!s.ok()) {
        done_ = true;
        return s;
      }
    }
    return rocksdb::Status::OK();
  }

  bool Done() const override { return done_; }

 private:
  // Holds a follower's view shared (StoreContext::follower_view), so that
  // no catch-up runs meanwhile; holds nothing for a writer or a reader.
  std::shared_lock<std::shared_mutex> LockFollowerView() const {
    if (!ctx_.follower) return std::shared_lock<std::shared_mutex>();
    return std::shared_lock<std::shared_mutex>(ctx_.follower_view);
  }

  // The most keys whose values one round reads together.
  static constexpr size_t kMaxValueRound = 256;

  // Steps over up to `want` keys, then appends those that pass the
  // cursor's filters (and their values); adds the number of keys appended
  // to *filled and the bytes of their values to *value_bytes.
  rocksdb::Status ReadRound(size_t want, std::vector<std::string>* keys,
                            std::vector<std::string>* values, size_t* filled,
                            size_t* value_bytes) {
    round_keys_.clear();
    round_ids_.clear();
    const bool filtered = options_.values || options_.live_only;
    while (round_keys_.size() < want && it_->Valid()) {
      if (expired_.empty() || expired_.count(it_->key().ToString()) == 0) {
        round_keys_.emplace_back(it_->key().data(), it_->key().size());
        if (filtered) {
          round_ids_.emplace_back(it_->value().data(), it_->value().size());
        }
      }
      if (options_.reverse) {
        it_->Prev();
      } else {
        it_->Next();
      }
    }
    if (!it_->Valid()) {
      done_ = true;
      if (!it_->status().ok()) return it_->status();
    }
    if (!filtered) {
      for (std::string& key : round_keys_) keys->push_back(std::move(key));
      *filled += round_keys_.size();
      return rocksdb::Status::OK();
    }
    return AppendReadable(keys, values, filled, value_bytes);
  }

  // The filtered form of a round: keys whose object exists (and, when
  // values are read, has not expired) with their values.
  rocksdb::Status AppendReadable(std::vector<std::string>* keys,
                                 std::vector<std::string>* values,
                                 size_t* filled, size_t* value_bytes) {
    const size_t n = round_keys_.size();
    if (n == 0) return rocksdb::Status::OK();
    std::vector<rocksdb::Slice> ids(round_ids_.begin(), round_ids_.end());
    const uint64_t ttl = ctx_.options.default_ttl_seconds;
    // Without values, an object exists when its count record does (the
    // record Sweep, Prune and EvictLRU remove with the rest of it). With
    // values, the value record itself tells, and the metadata whether the
    // object has expired (with a time to live).
    const bool read_meta = options_.values && ttl != 0;
    rocksdb::ColumnFamilyHandle* const filter_family =
        read_meta ? ctx_.families.object_meta : ctx_.families.refcount;
    const bool read_filter = read_meta || !options_.values;
    std::vector<rocksdb::PinnableSlice> metas(read_filter ? n : 0);
    std::vector<rocksdb::Status> meta_statuses(read_filter ? n : 0);
    if (read_filter) {
      ctx_.db->MultiGet(read_options_, filter_family, n, ids.data(),
                        metas.data(), meta_statuses.data());
    }
    std::vector<rocksdb::PinnableSlice> stored(options_.values ? n : 0);
    std::vector<rocksdb::Status> value_statuses(options_.values ? n : 0);
    if (options_.values) {
      ctx_.db->MultiGet(read_options_, ctx_.families.object_store, n,
                        ids.data(), stored.data(), value_statuses.data());
    }
    const uint64_t now = read_meta ? ctx_.NowMicros() : 0;
    for (size_t i = 0; i < n; ++i) {
      if (read_filter) {
        const rocksdb::Status& s = meta_statuses[i];
        if (s.IsNotFound()) continue;
        if (!s.ok()) return s;
        if (read_meta) {
          internal::ObjectMeta meta;
          internal::ObjectMeta::Deserialize(metas[i].ToStringView(), &meta);
          if (meta.HasTimestamps() && internal::Expired(meta, ttl, now)) {
            continue;
          }
        }
      }
      if (options_.values) {
        const rocksdb::Status& s = value_statuses[i];
        if (s.IsNotFound()) continue;
        if (!s.ok()) return s;
        values->emplace_back(stored[i].data(), stored[i].size());
        *value_bytes += stored[i].size();
        typical_value_bytes_ =
            std::max(stored[i].size(), typical_value_bytes_ / 2);
      }
      keys->push_back(std::move(round_keys_[i]));
      ++*filled;
    }
    return rocksdb::Status::OK();
  }

  const internal::StoreContext& ctx_;
  const std::shared_ptr<internal::CursorRegistry> registry_;
  // internal::ForkGeneration() when the cursor was made.
  const uint64_t fork_generation_;
  const KeyCursorOptions options_;
  // Declared in this order so that the iterator goes before the bounds it
  // points at and before the snapshot is released. Both null once
  // detached.
  std::unique_ptr<internal::ScopedSnapshot> snapshot_;
  rocksdb::ReadOptions read_options_;
  std::string lower_;
  std::string upper_;
  rocksdb::Slice lower_slice_;
  rocksdb::Slice upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
  // The keys whose expiry had passed when the cursor was made, and the
  // status of reading them.
  std::unordered_set<std::string> expired_;
  rocksdb::Status expired_status_;
  bool done_ = false;
  // Set when the store closed (CursorRegistry::DetachAll).
  bool detached_ = false;
  // A running estimate of the values' size, which sets how many values a
  // round reads (the largest value seen, halved at each smaller one).
  size_t typical_value_bytes_;
  // The keys (and object ids) of the current round, kept to reuse their
  // capacity.
  std::vector<std::string> round_keys_;
  std::vector<std::string> round_ids_;
};

}  // namespace

rocksdb::Status StoreImpl::NewKeyCursor(
    const KeyCursorOptions& options,
    std::unique_ptr<KeyCursor>* cursor) const {
  if (rocksdb::Status s = CheckUsable(); !s.ok()) return s;
  if (cursor == nullptr) return internal::NullArgument("cursor is null");
  *cursor = std::make_unique<KeyCursorImpl>(ctx_, cursors_, options);
  return rocksdb::Status::OK();
}

}  // namespace corvane
