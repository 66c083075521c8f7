// Copyright (c) corvane developers.
//
// PyStore: the native side of the Python class corvane.Store. It owns one
// corvane::Store, remembers the path it was opened with and whether it has
// been closed, and converts between Python objects and the store's byte
// strings.
//
// Every operation follows one shape: pybind11 converts the arguments (keys,
// prefixes and paths as Key, KeyPrefix and StorePath, byte_string.h; the
// fast forms of get, put and __contains__ pass a str's UTF-8 or a bytes
// key viewed in place, store_fast_calls.h); the closed-state guard
// raises ValueError "Store is closed"; whatever the method converts itself
// (the value of Put) is converted with the GIL held; then the GIL is
// released around the native call, and re-acquired before the status is
// translated (exceptions.h) and the result built. No Python object is
// touched while the GIL is released, except that Put and PutMany read the
// bytes of their values in place: they hold a reference to each value, and
// bytes and str do not change.
//
// Closing while other threads are inside operations: every native call runs
// under mutex_ held shared, and Close takes it exclusively, so Close waits
// for the calls already running and no call runs on a closed database. A
// call that passed the guard but reaches the mutex after Close raises
// ValueError "Store is closed" like one that came later. Lock order: the GIL
// is always released before mutex_ is waited for, and nothing waits for the
// GIL while holding mutex_, so the two cannot deadlock.

#ifndef CORVANE_PYTHON_PY_STORE_H_
#define CORVANE_PYTHON_PY_STORE_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "byte_string.h"
#include "corvane/key_cursor.h"
#include "corvane/options.h"
#include "corvane/store.h"
#include "metrics_recorder.h"
#include "span_recorder.h"
#include "rocksdb/status.h"

namespace corvane::python {

namespace py = pybind11;

// How a store is opened: Store::Open, Store::OpenReadOnly or
// Store::OpenFollower.
enum class OpenMode { kWrite, kReadOnly, kFollow };

class PyStore : public std::enable_shared_from_this<PyStore> {
  struct PrivateTag {};

 public:
  // Opens the store at `path` as `mode` says (Store::Open creates it, as
  // options allow). Raises ValueError for a path holding a NUL byte, before
  // anything is created; raises the mapped exception when the database
  // cannot be opened; no PyStore results then.
  static std::shared_ptr<PyStore> Open(const std::string& path,
                                       const Options& options, OpenMode mode);
  // As Open, and when asked, records the store's metrics (read by Metrics)
  // and spans (taken by TakeSpans) in memory from then on.
  static std::shared_ptr<PyStore> OpenObserved(const std::string& path,
                                               const Options& options,
                                               bool metrics, bool traces,
                                               OpenMode mode);

  explicit PyStore(PrivateTag) {}
  PyStore(const PyStore&) = delete;
  PyStore& operator=(const PyStore&) = delete;
  // Destroys the native store (closing its database if still open) with the
  // GIL held.
  ~PyStore();

  // Stores `value` (bytes, or str as UTF-8) under `key`. The value's bytes
  // are passed to the native store in place, not copied. With `ttl` (a
  // positive number of seconds) the key expires that long from now;
  // with None, its expiry is cleared. ValueError / TypeError for another
  // ttl, before anything is written. `keep_ttl` keeps the expiry the key
  // has (PutOptions::keep_ttl; ValueError with a ttl).
  void Put(std::string_view key, const py::handle& value,
           const py::object& ttl = py::none(), bool keep_ttl = false);
  // Stores every (key, value) pair of `items` (an iterable of pairs or a
  // mapping) in one transaction: all or nothing; `ttl` and `keep_ttl` as
  // Put's, for every key.
  void PutMany(const py::handle& items, const py::object& ttl,
               bool keep_ttl);
  // The expiry of a key (Store::SetKeyExpiry, ClearKeyExpiry,
  // GetKeyExpiry): NotFoundError for a missing or expired key. Expire
  // sets it `ttl` seconds from now (as Put's ttl); Persist removes it,
  // telling whether there was one; Ttl returns the seconds left as a
  // float, or None for a key that never expires.
  void Expire(const Key& key, const py::object& ttl);
  bool Persist(const Key& key);
  py::object Ttl(const Key& key);
  // Store::RemoveExpiredKeys: the keys removed, as bytes.
  py::list RemoveExpiredKeys();
  // The values of `keys` (an iterable of keys, but not one str, bytes or
  // bytearray: TypeError) in order, `default_value` itself for each missing
  // key; the GIL is released once for all of them.
  py::list GetMany(const py::handle& keys, const py::object& default_value,
                   bool decode);
  // The consistency report as a dict of counters, "consistent", "faults"
  // and "problems" (the first problems found, as text).
  py::dict Check(bool verify_content);
  // bytes, or str (strict UTF-8) when `decode`; NotFoundError for a missing
  // key.
  py::object Get(std::string_view key, bool decode);
  // As Get, but returns `default_value` itself for a missing key.
  py::object GetOr(std::string_view key, const py::object& default_value,
                   bool decode);
  void Delete(const Key& key);
  uint64_t CountKeys(bool approximate);
  uint64_t CountUniqueValues(bool approximate);
  // Keys as str (strict UTF-8) when `decode`, else as bytes.
  py::list ListKeys(uint64_t limit, const std::string& prefix, bool decode);
  uint64_t Sweep();
  uint64_t Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds);
  uint64_t EvictLRU(uint64_t target_bytes);
  py::dict GetHealth();
  // The figures of a new report (Store::GetReport) shown as space usage,
  // by their names in StoreReport's table.
  py::dict SpaceUsage();
  // The figures of a new report in any of `groups` (StoreReport::Group
  // bits), in the table's order.
  py::dict Report(unsigned groups);
  // Every figure of the store's last report, with its age; None before
  // the first.
  py::object LastReport();
  uint64_t RemoveDanglingKeys();
  void RecordDefaultTtl(uint64_t seconds);
  uint64_t RecountTotalBytes();
  // The running byte total, read with the GIL held (an atomic counter).
  uint64_t TotalBytes() const;
  // The path as given to Open: decoded as strict UTF-8 (UnicodeDecodeError
  // otherwise), or as bytes.
  py::str Path() const;
  py::bytes PathBytes() const;
  bool Closed() const { return closed_; }
  void Flush();
  void CatchUp();
  // True for a store opened read-only or as a follower; also after close.
  bool ReadOnly() const { return read_only_; }
  void Compact();
  // Store::Backup into `path`; raises its status.
  void Backup(const StorePath& path);
  py::dict DiskUsage();
  // What the store has recorded since it was opened (observations.h); also
  // after close. ValueError when it was opened without metrics / traces.
  py::dict Metrics() const;
  py::dict TakeSpans();
  // Sets the callable (None: none) that each store call asks, with the GIL
  // held, for the caller's current span: it returns None or
  // (trace_id_high, trace_id_low, span_id, trace_flags), recorded as the
  // parent of the call's spans (span_recorder.h). Only a store that
  // records spans calls it. An exception it raises is reported as
  // unraisable (sys.unraisablehook) and the call goes on without a parent.
  void SetSpanParentSource(py::object source);
  py::bytes GetObjectId(const Key& key);
  // Closes the native store; waits for operations running on other threads.
  // May be called any number of times. Never raises: when closing could not
  // make the writes durable (both the log sync and the memtable write
  // failed) it issues a RuntimeWarning. In a child made by fork() after the
  // open it only marks this store closed.
  void Close();
  // Close() that raises the store's error (IOError) when closing could not
  // make the writes durable; the store is closed all the same.
  void CloseChecked();
  // True exactly when a read of `key` succeeds; never raises for a failed
  // read.
  bool Contains(std::string_view key);
  // Raises ValueError "Store is closed" when closed, and
  // InvalidArgumentError "store was opened in another process; open it
  // again in this one" in a child made by fork() after the open.
  void CheckOpen() const;
  py::str Repr() const;

  // A new cursor for `options` (py_key_iterator.h). Raises like every call
  // (ValueError "Store is closed", the mapped status). Closing the store
  // detaches it (Store::NewKeyCursor), so it may outlive the store.
  std::unique_ptr<KeyCursor> OpenCursor(const KeyCursorOptions& options);
  // Releases the GIL, takes mutex_ shared (so that Close never overlaps
  // it) and runs fn(cursor); raises ValueError "Store is closed" (once the
  // GIL is back) when the store has closed. Returns fn's status.
  rocksdb::Status WithCursor(
      KeyCursor& cursor, const std::function<rocksdb::Status(KeyCursor&)>& fn);

 private:
  // Closes once; the status says whether the last writes were made durable.
  rocksdb::Status CloseNative();
  // Releases the GIL, takes mutex_ shared and runs fn(*store_) unless the
  // native store has been closed meanwhile, in which case it raises
  // ValueError "Store is closed" once the GIL is back. Returns fn's status.
  template <typename Fn>
  rocksdb::Status CallNative(Fn&& fn);
  // The caller's span, from the span parent source; unset without one.
  SpanParent CallerSpan();

  std::unique_ptr<Store> store_;
  std::string path_;
  // Null unless opened with metrics / traces; shared with the store's
  // options, whose sink and tracer they are.
  std::shared_ptr<MetricsRecorder> metrics_;
  std::shared_ptr<SpanRecorder> spans_;
  // SetSpanParentSource's callable, or None; used with the GIL held.
  py::object span_parent_source_ = py::none();
  // Read and written with the GIL held only.
  bool closed_ = true;
  bool read_only_ = false;
  // Held shared around every native call, exclusively by Close.
  mutable std::shared_mutex mutex_;
  // Whether Store::Close has run; guarded by mutex_.
  bool native_closed_ = false;
};

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_PY_STORE_H_
