// Copyright (c) corvane developers.
//
// ReadView: the one consistent view that a scan (counts, listings,
// health, Check, the recount) reads through.

#ifndef CORVANE_STORE_READ_VIEW_H_
#define CORVANE_STORE_READ_VIEW_H_

#include <optional>
#include <shared_mutex>

#include "rocksdb/options.h"
#include "store/context.h"
#include "util/scan.h"

namespace corvane::internal {

// A database snapshot held for the life of the view. A follower's database
// has no snapshots, but its state changes only when it catches up: its
// view holds StoreContext::follower_view shared instead, so that no
// catch-up runs until the view goes, and reads with plain options.
class ReadView {
 public:
  explicit ReadView(const StoreContext& ctx) {
    if (ctx.follower) {
      follower_lock_ = std::shared_lock<std::shared_mutex>(ctx.follower_view);
    } else {
      snapshot_.emplace(ctx.db);
    }
  }
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  const rocksdb::ReadOptions& read_options() const {
    return snapshot_ ? snapshot_->read_options() : plain_;
  }

 private:
  std::shared_lock<std::shared_mutex> follower_lock_;
  std::optional<ScopedSnapshot> snapshot_;
  const rocksdb::ReadOptions plain_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_READ_VIEW_H_
