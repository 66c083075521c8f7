// Copyright (c) corvane developers.

#include "py_store.h"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/check_report.h"
#include "corvane/health_stats.h"
#include "corvane/stored_settings.h"
#include "exceptions.h"
#include "observations.h"

namespace corvane::python {
namespace {

// The figures of `report` in any of `groups`, by their table names.
py::dict FiguresDict(const StoreReport& report, unsigned groups) {
  py::dict result;
  for (const StoreReport::Figure& f : report.Figures()) {
    if ((f.groups & groups) == 0) continue;
    if (f.is_ratio) {
      result[f.name] = f.ratio;
    } else {
      result[f.name] = f.count;
    }
  }
  return result;
}


constexpr const char* kClosedMessage = "Store is closed";

// Decodes `bytes` as strict UTF-8; invalid input raises UnicodeDecodeError.
py::str DecodeUtf8(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object ValueObject(const std::string& value, bool decode) {
  if (decode) return DecodeUtf8(value);
  return py::bytes(value);
}

// Options.max_store_bytes is carried and shown but read by no store
// operation, so a store opened with one would grow past it unnoticed: say
// so, once per open. corvane.Cache enforces its own size_limit.
void WarnOfUnenforcedLimit(const Options& options) {
  if (options.max_store_bytes == 0) return;
  const std::string message =
      "Options.max_store_bytes=" + std::to_string(options.max_store_bytes) +
      " is not enforced: no store operation reads it or "
      "eviction_target_ratio; call Store.evict_lru(target_bytes) to shrink "
      "the store, or use corvane.Cache(path, size_limit=...), which "
      "enforces its own limit";
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace

template <typename Fn>
rocksdb::Status PyStore::CallNative(Fn&& fn) {
  bool ran = false;
  rocksdb::Status status;
  const SpanParent parent = CallerSpan();
  {
    // Declared before the lock, so the lock is let go before the GIL is
    // taken back, on every path.
    py::gil_scoped_release release;
    SpanRecorder::ParentScope scope(parent);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!native_closed_) {
      status = std::forward<Fn>(fn)(*store_);
      ran = true;
    }
  }
  if (!ran) throw py::value_error(kClosedMessage);
  return status;
}

std::shared_ptr<PyStore> PyStore::Open(const std::string& path,
                                       const Options& options, OpenMode mode) {
  // RocksDB would take the path up to the NUL and create that directory.
  if (path.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte in path");
  }
  auto self = std::make_shared<PyStore>(PrivateTag{});
  // Copied while the GIL is held: the Options object belongs to Python and
  // another thread could assign to it once the GIL is released.
  const Options copy = options;
  rocksdb::Status status;
  {
    py::gil_scoped_release release;
    switch (mode) {
      case OpenMode::kWrite:
        status = Store::Open(path, &self->store_, copy);
        break;
      case OpenMode::kReadOnly:
        status = Store::OpenReadOnly(path, &self->store_, copy);
        break;
      case OpenMode::kFollow:
        status = Store::OpenFollower(path, &self->store_, copy);
        break;
    }
  }
  ThrowIfError(status);
  // On a refusal (a filter that makes the warning an error) `self` goes,
  // closing the store it opened.
  WarnOfUnenforcedLimit(copy);
  self->path_ = path;
  self->closed_ = false;
  self->read_only_ = mode != OpenMode::kWrite;
  return self;
}

std::shared_ptr<PyStore> PyStore::OpenObserved(const std::string& path,
                                               const Options& options,
                                               bool metrics, bool traces,
                                               OpenMode mode) {
  Options observed = options;
  auto metrics_recorder =
      metrics ? std::make_shared<MetricsRecorder>() : nullptr;
  auto span_recorder = traces ? std::make_shared<SpanRecorder>() : nullptr;
  if (metrics) observed.metrics_sink = metrics_recorder;
  if (traces) observed.tracer = span_recorder;
  std::shared_ptr<PyStore> self = Open(path, observed, mode);
  self->metrics_ = std::move(metrics_recorder);
  self->spans_ = std::move(span_recorder);
  return self;
}

PyStore::~PyStore() = default;

py::dict PyStore::Metrics() const {
  if (metrics_ == nullptr) {
    throw py::value_error(
        "the store records no metrics: open it with "
        "corvane.open(path, metrics=True)");
  }
  MetricsRecorder::Snapshot snapshot;
  {
    py::gil_scoped_release release;
    {
      // The read cache's gauges as they are now; a closed store's stay as
      // they were at its last report.
      std::shared_lock<std::shared_mutex> lock(mutex_);
      if (!native_closed_ && store_->CheckProcess().ok()) {
        store_->EmitReadCacheMetrics();
      }
    }
    snapshot = metrics_->Read();
  }
  return MetricsDict(snapshot);
}

py::dict PyStore::TakeSpans() {
  if (spans_ == nullptr) {
    throw py::value_error(
        "the store records no spans: open it with "
        "corvane.open(path, traces=True)");
  }
  uint64_t dropped = 0;
  std::vector<RecordedSpan> spans;
  {
    py::gil_scoped_release release;
    spans = spans_->Take(&dropped);
  }
  return SpansDict(spans, dropped);
}

void PyStore::SetSpanParentSource(py::object source) {
  span_parent_source_ = std::move(source);
}

SpanParent PyStore::CallerSpan() {
  SpanParent parent;
  if (spans_ == nullptr || span_parent_source_.is_none()) return parent;
  try {
    py::object found = span_parent_source_();
    if (found.is_none()) return parent;
    auto [high, low, span, flags] =
        found.cast<std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>>();
    parent = {true, high, low, span, flags};
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("corvane: the span parent source");
  } catch (const py::cast_error&) {
    PyErr_SetString(PyExc_TypeError,
                    "the span parent source must return None or four ints");
    py::error_already_set e;
    e.discard_as_unraisable("corvane: the span parent source");
  }
  return parent;
}

void PyStore::CheckOpen() const {
  if (closed_ || store_ == nullptr) throw py::value_error(kClosedMessage);
  // Before mutex_, which a thread of the parent may have held at the fork.
  ThrowIfError(store_->CheckProcess());
}

namespace {

// Microseconds of a time to live given in seconds (int or float):
// ValueError unless it is a positive finite number, TypeError for a bool
// or a non-number. A fraction of a microsecond counts as one; a time too
// long for 64 bits is the longest.
uint64_t TtlMicros(const py::handle& ttl) {
  if (py::isinstance<py::bool_>(ttl) ||
      !(py::isinstance<py::int_>(ttl) || py::isinstance<py::float_>(ttl))) {
    throw py::type_error("ttl must be a number of seconds");
  }
  const double seconds = ttl.cast<double>();
  if (!(seconds > 0) || std::isinf(seconds)) {
    throw py::value_error("ttl must be a positive number of seconds");
  }
  const double micros = std::ceil(seconds * 1e6);
  if (micros >= 18446744073709551615.0) return UINT64_MAX;
  return std::max<uint64_t>(static_cast<uint64_t>(micros), 1);
}

// The options of a put given `ttl` (None: the key's expiry is cleared,
// unless `keep_ttl`). ValueError for both.
PutOptions TtlOptions(const py::object& ttl, bool keep_ttl) {
  PutOptions options;
  if (!ttl.is_none()) {
    if (keep_ttl) throw py::value_error("pass ttl or keep_ttl, not both");
    options.ttl_us = TtlMicros(ttl);
  }
  options.keep_ttl = keep_ttl;
  return options;
}

}  // namespace

void PyStore::Put(std::string_view key, const py::handle& value,
                  const py::object& ttl, bool keep_ttl) {
  CheckOpen();
  const PutOptions options = TtlOptions(ttl, keep_ttl);
  const ValueView view = ViewValue(value);
  ThrowIfError(
      CallNative([&](Store& s) { return s.Put(key, view.bytes, options); }));
}

void PyStore::Expire(const Key& key, const py::object& ttl) {
  CheckOpen();
  const uint64_t ttl_us = TtlMicros(ttl);
  ThrowIfKeyError(CallNative([&](Store& s) {
                    const uint64_t now = s.GetWallClockMicros();
                    return s.SetKeyExpiry(key, ttl_us > UINT64_MAX - now
                                                   ? UINT64_MAX
                                                   : now + ttl_us);
                  }),
                  key);
}

bool PyStore::Persist(const Key& key) {
  CheckOpen();
  bool had_expiry = false;
  ThrowIfKeyError(
      CallNative([&](Store& s) { return s.ClearKeyExpiry(key, &had_expiry); }),
      key);
  return had_expiry;
}

py::object PyStore::Ttl(const Key& key) {
  CheckOpen();
  uint64_t expires_at_us = 0;
  uint64_t now_us = 0;
  ThrowIfKeyError(CallNative([&](Store& s) {
                    now_us = s.GetWallClockMicros();
                    return s.GetKeyExpiry(key, &expires_at_us);
                  }),
                  key);
  if (expires_at_us == 0) return py::none();
  const uint64_t left = expires_at_us > now_us ? expires_at_us - now_us : 0;
  return py::float_(static_cast<double>(left) / 1e6);
}

py::list PyStore::RemoveExpiredKeys() {
  CheckOpen();
  uint64_t removed = 0;
  std::vector<std::string> keys;
  ThrowIfError(CallNative(
      [&](Store& s) { return s.RemoveExpiredKeys(&removed, &keys); }));
  py::list out;
  for (const std::string& key : keys) out.append(py::bytes(key));
  return out;
}

void PyStore::PutMany(const py::handle& items, const py::object& ttl,
                      bool keep_ttl) {
  CheckOpen();
  const PutOptions options = TtlOptions(ttl, keep_ttl);
  // Everything is converted with the GIL held; the native call then sees
  // only byte strings.
  // A mapping (a dict, or any collections.abc.Mapping such as a
  // mappingproxy) gives its items; iterating it would give its keys alone.
  const bool mapping =
      py::isinstance<py::dict>(items) ||
      py::isinstance(items,
                     py::module_::import("collections.abc").attr("Mapping"));
  py::iterable pairs = mapping
                           ? py::iterable(items.attr("items")())
                           : py::reinterpret_borrow<py::iterable>(items);
  // Keys are copied (they are short); values are viewed in place, each
  // ValueView holding its value alive.
  std::vector<std::string> keys;
  std::vector<ValueView> values;
  for (py::handle pair : pairs) {
    py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
    if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) ||
        py::isinstance<py::bytes>(pair) || kv.size() != 2) {
      throw py::type_error("items must be (key, value) pairs");
    }
    keys.push_back(KeyBytes(kv[0]));
    values.push_back(ViewValue(kv[1]));
  }
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    views.emplace_back(keys[i], values[i].bytes);
  }
  ThrowIfError(
      CallNative([&](Store& s) { return s.PutMany(views, options); }));
}

py::list PyStore::GetMany(const py::handle& keys,
                          const py::object& default_value, bool decode) {
  CheckOpen();
  // Iterating one key would look up each of its characters or bytes.
  if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()) ||
      PyByteArray_Check(keys.ptr())) {
    throw py::type_error(
        "keys must be an iterable of keys, not a single str, bytes or "
        "bytearray");
  }
  std::vector<std::string> owned;
  for (py::handle key : py::reinterpret_borrow<py::iterable>(keys)) {
    owned.push_back(KeyBytes(key));
  }
  std::vector<std::string_view> views(owned.begin(), owned.end());
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  ThrowIfError(CallNative(
      [&](Store& s) { return s.GetMany(views, &values, &statuses); }));
  py::list result(owned.size());
  for (size_t i = 0; i < owned.size(); ++i) {
    if (statuses[i].IsNotFound()) {
      result[i] = default_value;
      continue;
    }
    ThrowIfError(statuses[i]);
    result[i] = ValueObject(values[i], decode);
  }
  return result;
}

py::dict PyStore::Check(bool verify_content) {
  CheckOpen();
  CheckReport report;
  ThrowIfError(
      CallNative([&](Store& s) { return s.Check(&report, verify_content); }));
  py::dict result;
  result["consistent"] = report.consistent();
  result["faults"] = report.faults();
  for (const CheckReport::Counter& counter : report.Counters()) {
    result[counter.name] = counter.value;
  }
  py::list problems;
  for (const std::string& line : report.problems) problems.append(line);
  result["problems"] = problems;
  py::list recovery_drops;
  for (const std::string& line : report.recovery_drops) {
    recovery_drops.append(line);
  }
  result["recovery_drops"] = recovery_drops;
  return result;
}

py::object PyStore::Get(std::string_view key, bool decode) {
  CheckOpen();
  std::string value;
  const rocksdb::Status status =
      CallNative([&](Store& s) { return s.Get(key, &value); });
  if (!status.ok()) ThrowIfKeyError(status, std::string(key));
  return ValueObject(value, decode);
}

py::object PyStore::GetOr(std::string_view key,
                          const py::object& default_value, bool decode) {
  CheckOpen();
  std::string value;
  const rocksdb::Status status =
      CallNative([&](Store& s) { return s.Get(key, &value); });
  if (status.IsNotFound()) return default_value;
  ThrowIfError(status);
  return ValueObject(value, decode);
}

void PyStore::Delete(const Key& key) {
  CheckOpen();
  ThrowIfDeleteError(CallNative([&](Store& s) { return s.Delete(key); }),
                     key);
}

uint64_t PyStore::CountKeys(bool approximate) {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(CallNative([&](Store& s) {
    return approximate ? s.CountKeysApprox(&count) : s.CountKeys(&count);
  }));
  return count;
}

uint64_t PyStore::CountUniqueValues(bool approximate) {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(CallNative([&](Store& s) {
    return approximate ? s.CountUniqueValuesApprox(&count)
                       : s.CountUniqueValues(&count);
  }));
  return count;
}

py::list PyStore::ListKeys(uint64_t limit, const std::string& prefix,
                           bool decode) {
  CheckOpen();
  std::vector<std::string> keys;
  ThrowIfError(
      CallNative([&](Store& s) { return s.ListKeys(&keys, limit, prefix); }));
  py::list result(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    result[i] = ValueObject(keys[i], decode);
  }
  return result;
}

uint64_t PyStore::Sweep() {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(CallNative([&](Store& s) { return s.Sweep(&count); }));
  return count;
}

uint64_t PyStore::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds) {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(CallNative([&](Store& s) {
    return s.Prune(max_age_seconds, max_idle_seconds, &count);
  }));
  return count;
}

uint64_t PyStore::EvictLRU(uint64_t target_bytes) {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(
      CallNative([&](Store& s) { return s.EvictLRU(target_bytes, &count); }));
  return count;
}

py::dict PyStore::GetHealth() {
  CheckOpen();
  HealthStats stats{};
  ThrowIfError(CallNative([&](Store& s) { return s.GetHealth(&stats); }));
  py::dict result;
  result["total_keys"] = stats.total_keys;
  result["total_objects"] = stats.total_objects;
  result["total_bytes"] = stats.total_bytes;
  result["expired_objects"] = stats.expired_objects;
  result["orphaned_objects"] = stats.orphaned_objects;
  result["oldest_object_age_s"] = stats.oldest_object_age_s;
  result["newest_access_age_s"] = stats.newest_access_age_s;
  result["dedup_ratio"] = stats.dedup_ratio;
  return result;
}

py::dict PyStore::SpaceUsage() {
  return Report(StoreReport::kSpace);
}

py::dict PyStore::Report(unsigned groups) {
  CheckOpen();
  StoreReport report;
  ThrowIfError(CallNative([&](Store& s) { return s.GetReport(&report); }));
  return FiguresDict(report, groups);
}

py::object PyStore::LastReport() {
  CheckOpen();
  StoreReport report;
  rocksdb::Status status =
      CallNative([&](Store& s) { return s.GetLastReport(&report); });
  if (status.IsNotFound()) return py::none();
  ThrowIfError(status);
  return FiguresDict(report, ~0u);
}

uint64_t PyStore::RemoveDanglingKeys() {
  CheckOpen();
  uint64_t count = 0;
  ThrowIfError(
      CallNative([&](Store& s) { return s.RemoveDanglingKeys(&count); }));
  return count;
}

void PyStore::RecordDefaultTtl(uint64_t seconds) {
  CheckOpen();
  ThrowIfError(CallNative(
      [&](Store& s) { return corvane::RecordDefaultTtl(&s, seconds); }));
}

uint64_t PyStore::RecountTotalBytes() {
  CheckOpen();
  uint64_t total = 0;
  ThrowIfError(
      CallNative([&](Store& s) { return s.RecountTotalBytes(&total); }));
  return total;
}

uint64_t PyStore::TotalBytes() const {
  CheckOpen();
  // No mutex: the counter is an atomic of the native object, which lives
  // until this wrapper is destroyed, closed or not.
  return store_->GetTotalStoreBytes();
}

py::str PyStore::Path() const { return DecodeUtf8(path_); }

py::bytes PyStore::PathBytes() const { return py::bytes(path_); }

void PyStore::Flush() {
  CheckOpen();
  ThrowIfError(CallNative([&](Store& s) { return s.Flush(); }));
}

void PyStore::CatchUp() {
  CheckOpen();
  ThrowIfError(CallNative([&](Store& s) { return s.CatchUp(); }));
}

void PyStore::Compact() {
  CheckOpen();
  ThrowIfError(CallNative([&](Store& s) { return s.Compact(); }));
}

void PyStore::Backup(const StorePath& path) {
  CheckOpen();
  ThrowIfError(CallNative([&](Store& s) { return s.Backup(path); }));
}

py::dict PyStore::DiskUsage() {
  CheckOpen();
  corvane::DiskUsage usage;
  ThrowIfError(CallNative([&](Store& s) { return s.GetDiskUsage(&usage); }));
  py::dict result;
  result["table_bytes"] = usage.table_bytes;
  result["wal_bytes"] = usage.wal_bytes;
  result["disk_bytes"] = usage.disk_bytes;
  return result;
}

py::bytes PyStore::GetObjectId(const Key& key) {
  CheckOpen();
  std::string id;
  ThrowIfKeyError(CallNative([&](Store& s) { return s.GetObjectId(key, &id); }),
                  key);
  return py::bytes(id);
}

rocksdb::Status PyStore::CloseNative() {
  // Set first: from here on every new call fails the guard.
  closed_ = true;
  if (store_ == nullptr) return rocksdb::Status::OK();
  // In a child made by fork() the native store belongs to the parent: it
  // is left alone (its destructor leaks it), and mutex_, which a thread of
  // the parent may have held at the fork, is not waited for.
  if (!store_->CheckProcess().ok()) return rocksdb::Status::OK();
  rocksdb::Status status;
  {
    // Taken even when already closed, so that a second close waits for a
    // first one still running on another thread.
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (!native_closed_) {
      status = store_->CloseWithStatus();
      native_closed_ = true;
    }
  }
  return status;
}

void PyStore::Close() {
  const rocksdb::Status status = CloseNative();
  if (status.ok()) return;
  // close() never raises: a failure to make the last writes durable is a
  // warning here, and an error from close_checked().
  const std::string message =
      "closing the store could not make its last writes durable: " +
      status.ToString() + " (close_checked() raises this as corvane.IOError)";
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

void PyStore::CloseChecked() { ThrowIfError(CloseNative()); }

std::unique_ptr<KeyCursor> PyStore::OpenCursor(
    const KeyCursorOptions& options) {
  CheckOpen();
  std::unique_ptr<KeyCursor> cursor;
  ThrowIfError(
      CallNative([&](Store& s) { return s.NewKeyCursor(options, &cursor); }));
  return cursor;
}

rocksdb::Status PyStore::WithCursor(
    KeyCursor& cursor, const std::function<rocksdb::Status(KeyCursor&)>& fn) {
  CheckOpen();
  return CallNative([&](Store&) { return fn(cursor); });
}

bool PyStore::Contains(std::string_view key) {
  CheckOpen();
  std::string value;
  return CallNative([&](Store& s) { return s.Get(key, &value); }).ok();
}

py::str PyStore::Repr() const {
  return DecodeUtf8("<corvane.Store path='" + path_ +
                    "' closed=" + (closed_ ? "True" : "False") + ">");
}

}  // namespace corvane::python
