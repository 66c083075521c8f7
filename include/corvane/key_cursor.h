// Copyright (c) corvane developers.
//
// KeyCursor: reads the store's keys, and optionally their values, in
// batches over one snapshot, from Store::NewKeyCursor. Keys whose expiry
// (PutOptions) had passed when the cursor was made are never read; the
// cursor holds them in memory (a scan of the expired keys not yet
// removed), and the first Next returns the error of reading them.

#ifndef CORVANE_KEY_CURSOR_H_
#define CORVANE_KEY_CURSOR_H_

#include <cstddef>
#include <string>
#include <vector>

#include "rocksdb/status.h"

namespace corvane {

// Which keys a cursor reads, and how.
struct KeyCursorOptions {
  // Only keys that start with `prefix` (every key when empty).
  std::string prefix;
  // Only keys that sort at or after `start` and strictly before `stop`,
  // in byte order; an empty bound is no bound. Combined with `prefix`, a
  // key must meet all three. A range whose start is not before its stop
  // holds no key.
  std::string start;
  std::string stop;
  // Descending byte order instead of ascending.
  bool reverse = false;
  // Also read each key's value, as Get would find it at the snapshot.
  // Keys whose value cannot be read are skipped: a key whose object is gone
  // (a dangling key, left by Sweep, Prune or EvictLRU) and, with a time to
  // live, a key whose object has expired. Values are read without
  // recording an access.
  bool values = false;
  // Skip dangling keys (keys whose object is gone: it has no reference
  // count record), also without values.
  bool live_only = false;
  // With `values`, a call of Next returns once the values it has appended
  // reach this many bytes, so that a batch of large values stays bounded
  // (it still returns at least one key when the range holds one).
  size_t batch_value_bytes = 4 << 20;
};

// A cursor belongs to one thread at a time. It holds a snapshot taken when
// it was made (on a follower, the state of its last catch-up, which later
// catch-ups leave to it; should the writer meanwhile delete table files it
// still reads, Next returns that read error): writes that commit later are
// not seen, and the snapshot
// keeps the records it covers on disk until the cursor is destroyed (keep
// cursors short-lived on a store that is written heavily). Closing or
// destroying the store releases the cursor's snapshot and iterator first:
// the cursor may outlive its store (its Next then returns InvalidArgument
// "db is closed"), but Close must not overlap a call of its Next. Any
// thread may destroy a cursor, also while the store closes.
class KeyCursor {
 public:
  KeyCursor() = default;
  KeyCursor(const KeyCursor&) = delete;
  KeyCursor& operator=(const KeyCursor&) = delete;
  virtual ~KeyCursor() = default;

  // Appends to *keys the next keys of the range, at most max_keys of them,
  // and, for a cursor made with `values`, the value of each to *values at
  // the same positions (values may be null otherwise). It appends max_keys
  // keys unless the range ends first or, with values, the batch reaches
  // batch_value_bytes; Done() tells whether the range has ended (a call
  // that appends nothing has always reached the end). Returns OK;
  // InvalidArgument "keys is null" or "values is null"; or a read error,
  // after which the cursor is done (what was appended before the error
  // stays); after the store has closed, InvalidArgument "db is closed"; in a
  // child made by fork(), the store's "store was opened in another process;
  // open it again in this one". Cost: one step of a RocksDB iterator per key, plus, per group
  // of keys read together, one MultiGet of their values (groups of up to
  // 256 keys, sized from the values seen so far so that a group holds
  // about batch_value_bytes) and, with a time to live, of their metadata; for `live_only` without values, one MultiGet of
  // their reference counts per batch.
  virtual rocksdb::Status Next(size_t max_keys, std::vector<std::string>* keys,
                               std::vector<std::string>* values) = 0;

  // True once Next has reached the end of the range or met an error.
  virtual bool Done() const = 0;
};

}  // namespace corvane

#endif  // CORVANE_KEY_CURSOR_H_
