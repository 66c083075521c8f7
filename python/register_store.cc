// Copyright (c) corvane developers.
//
// The Python class Store, held by std::shared_ptr<PyStore>. Instances come
// only from Store.open: no constructor is bound.
//
// get has two forms, tried in this order. pybind11 first tries every
// overload without implicit conversions, so get(key), get(key, True/False)
// and get(key, decode=...) take the first form, while a call naming
// `default`, with three positional arguments, or with any other second
// positional argument (None, 0, b"", ...) takes the second.

#include <string>

#include "corvane/options.h"
#include "corvane/stored_settings.h"
#include "exceptions.h"
#include "py_store.h"
#include "register.h"

namespace corvane::python {
namespace {

// clang-format off
constexpr const char* kStoreDoc =
    "Content-deduplicated key-value store.\n\n    Can be used as a context manager or with explicit open/close.\n\n    Example (context manager):\n        with corvane.Store.open(\"/path/to/db\") as store:\n            store.put(\"key\", \"value\")\n            value = store.get(\"key\")\n\n    Example (explicit):\n        store = corvane.Store.open(\"/path/to/db\")\n        try:\n            store.put(\"key\", \"value\")\n        finally:\n            store.close()\n    ";
constexpr const char* kOpenDoc =
    "Open or create a store at the given path.\n\n        Args:\n            path: Path to the database directory\n            options: Store configuration options\n\n        Returns:\n            Store instance\n\n        Raises:\n            IOError: If the database cannot be opened\n        ";
constexpr const char* kPutDoc =
    "Store a key-value pair.\n\n        The value is automatically deduplicated by content hash.\n\n        Args:\n            key: Key string\n            value: Value as bytes or str\n        ";
constexpr const char* kGetDoc =
    "Get value for key.\n\n        Args:\n            key: Key string\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True)\n\n        Raises:\n            NotFoundError: If key doesn't exist\n        ";
constexpr const char* kGetOrDoc =
    "Get value for key, or return default if not found.\n\n        Args:\n            key: Key string\n            default: Value to return if key not found\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True), or default\n        ";
constexpr const char* kDeleteDoc =
    "Delete a key from the store.";
constexpr const char* kCountKeysDoc =
    "Count total keys in the store.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of keys\n        ";
constexpr const char* kCountUniqueValuesDoc =
    "Count unique deduplicated values.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of unique values\n        ";
constexpr const char* kListKeysDoc =
    "List keys with optional limit and prefix filter.\n\n        Args:\n            limit: Maximum number of keys (0 = unlimited)\n            prefix: Only return keys starting with this prefix\n\n        Returns:\n            List of key strings\n        ";
constexpr const char* kSweepDoc =
    "Delete expired and orphaned objects.\n\n        Returns:\n            Number of objects deleted\n        ";
constexpr const char* kPruneDoc =
    "Delete objects by age or idle time.\n\n        Args:\n            max_age_seconds: Delete objects older than this (0 = ignore)\n            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)\n\n        Returns:\n            Number of objects deleted\n        ";
constexpr const char* kEvictLruDoc =
    "Evict LRU objects until target size is reached.\n\n        Args:\n            target_bytes: Target store size in bytes\n\n        Returns:\n            Number of objects evicted\n        ";
constexpr const char* kGetHealthDoc =
    "Get store health statistics.\n\n        Returns:\n            Dict with keys: total_keys, total_objects, total_bytes,\n            expired_objects, orphaned_objects, oldest_object_age_s,\n            newest_access_age_s, dedup_ratio\n        ";
constexpr const char* kTotalBytesDoc =
    "Total store size in bytes.";
constexpr const char* kPathDoc =
    "Database path.";
constexpr const char* kPathBytesDoc =
    "Database path as bytes, exactly as given to open.\n\n        Unlike path, it answers for a path that is not valid UTF-8;\n        os.fsdecode(store.path_bytes) gives the str that os functions and\n        corvane.open take for it.\n        ";
constexpr const char* kClosedDoc =
    "True if store is closed.";
constexpr const char* kFlushDoc =
    "Flush pending writes to disk.";
constexpr const char* kGetObjectIdDoc =
    "Get internal object ID for a key (returns bytes).\n\n           Used for benchmarking to check if two keys deduplicated to the same object.\n           Returns bytes to avoid UTF-8 decoding errors on binary hash values.\n\n           Args:\n               key: Key string\n\n           Returns:\n               Object ID as bytes\n\n           Raises:\n               NotFoundError: If key doesn't exist\n           ";
constexpr const char* kCloseDoc =
    "Close the store.";
constexpr const char* kRecountTotalBytesDoc =
    "Recount the store's total size from its stored objects.\n\n        The running total behind total_bytes and evict_lru starts at 0\n        whenever a store is opened; this sets it from every stored object.\n        Run it while no other thread writes to the store.\n\n        Returns:\n            Total store size in bytes\n        ";
constexpr const char* kListKeysRawDoc =
    "List keys as bytes, with optional limit and prefix filter.\n\n        Like list_keys, but returns every key as stored, so keys that are\n        not valid UTF-8 can be listed too.\n\n        Args:\n            limit: Maximum number of keys (0 = unlimited)\n            prefix: Only return keys starting with this prefix\n\n        Returns:\n            List of keys as bytes\n        ";
constexpr const char* kPutManyDoc =
    "Store many key-value pairs in one transaction.\n\n        All pairs are stored or none is. Values are deduplicated against\n        the store and against each other; a key given twice keeps its last\n        value. Much faster than one put per pair for small values.\n\n        Args:\n            items: Iterable of (key, value) pairs, or a mapping\n        ";
constexpr const char* kGetManyDoc =
    "Get the values of many keys at once.\n\n        Args:\n            keys: Iterable of key strings\n            default: Value to return for each key not found\n            decode: If True, return str instead of bytes\n\n        Returns:\n            List of values (bytes, or str if decode=True), default for\n            missing keys, in the order of keys\n        ";
constexpr const char* kCompactDoc =
    "Compact every part of the store so that the space of removed and\n"
    "overwritten records returns to the file system.\n\n"
    "Reads and rewrites every table file once: time and temporary disk\n"
    "space follow the store's live size. Other threads may keep using the\n"
    "store meanwhile.\n";
constexpr const char* kDiskUsageDoc =
    "Bytes the store takes on disk now.\n\n"
    "Returns:\n"
    "    Dict with \"table_bytes\" (live table files), \"wal_bytes\"\n"
    "    (write-ahead log files) and \"total_bytes\" (their sum)\n";
constexpr const char* kCheckDoc =
    "Check that the store's records agree with each other.\n\n        Reads every record over one snapshot; with verify_content, also\n        re-reads and re-hashes every value to find changed bytes.\n\n        Args:\n            verify_content: If True, verify every value's content hash\n\n        Returns:\n            Dict with \"consistent\" (bool), \"faults\" (int), one count per\n            kind of record or fault, \"problems\": the first faults\n            found, as text, and \"recovery_drops\": what an earlier\n            open's log recovery dropped (a torn end of the log)\n        ";
constexpr const char* kMetricsDoc =
    "What the store has recorded since it was opened with metrics=True.\n"
    "\n"
    "Returns:\n"
    "    Dict with \"counters\" (name: sum), \"gauges\" (name: last value)\n"
    "    and \"histograms\" (name: dict with \"count\", \"sum\", \"min\",\n"
    "    \"max\" and \"buckets\", a list of (upper bound, values in the\n"
    "    bucket) for every bucket: bounds 1, 2, 5, 10, ... 5e12, then None\n"
    "    for the unbounded last one).\n"
    "    Also answers after close.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the store was opened without metrics=True\n";
constexpr const char* kTakeSpansDoc =
    "Take the spans the store finished since the last call.\n"
    "\n"
    "Only for a store opened with traces=True. The store keeps at most\n"
    "65,536 finished spans; beyond that it drops the oldest and counts them.\n"
    "\n"
    "Returns:\n"
    "    Dict with \"spans\" (oldest first; each a dict with \"name\",\n"
    "    \"start_ns\" and \"end_ns\" since the Unix epoch, \"attributes\",\n"
    "    \"events\" as (name, time_ns) pairs, \"ok\", \"code\" and\n"
    "    \"status\": the final status's code (as RocksDB numbers them, 1 for\n"
    "    not found) and text) and \"dropped\" (spans lost since the last\n"
    "    call).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the store was opened without traces=True\n";
// clang-format on

}  // namespace

void RegisterStore(py::module_& m) {
  py::class_<PyStore, std::shared_ptr<PyStore>>(m, "Store", kStoreDoc)
      .def_static("open", &PyStore::Open, py::arg("path"),
                  py::arg("options") = Options(), kOpenDoc)
      .def("put", &PyStore::Put, py::arg("key"), py::arg("value"), kPutDoc)
      .def("get", &PyStore::Get, py::arg("key"), py::arg("decode") = false,
           kGetDoc)
      .def("get", &PyStore::GetOr, py::arg("key"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           kGetOrDoc)
      .def("delete", &PyStore::Delete, py::arg("key"), kDeleteDoc)
      .def("count_keys", &PyStore::CountKeys, py::arg("approximate") = false,
           kCountKeysDoc)
      .def("count_unique_values", &PyStore::CountUniqueValues,
           py::arg("approximate") = false, kCountUniqueValuesDoc)
      .def(
          "list_keys",
          [](PyStore& self, uint64_t limit, const ByteString& prefix) {
            return self.ListKeys(limit, prefix, /*decode=*/true);
          },
          py::arg("limit") = 0, py::arg("prefix") = "", kListKeysDoc)
      .def("sweep", &PyStore::Sweep, kSweepDoc)
      .def("prune", &PyStore::Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, kPruneDoc)
      .def("evict_lru", &PyStore::EvictLRU, py::arg("target_bytes"),
           kEvictLruDoc)
      .def("get_health", &PyStore::GetHealth, kGetHealthDoc)
      .def_property_readonly("total_bytes", &PyStore::TotalBytes,
                             kTotalBytesDoc)
      .def_property_readonly("path", &PyStore::Path, kPathDoc)
      .def_property_readonly("path_bytes", &PyStore::PathBytes,
                             kPathBytesDoc)
      .def_property_readonly("closed", &PyStore::Closed, kClosedDoc)
      .def("flush", &PyStore::Flush, kFlushDoc)
      .def("get_object_id", &PyStore::GetObjectId, py::arg("key"),
           kGetObjectIdDoc)
      .def("close", &PyStore::Close, kCloseDoc)
      .def("__enter__",
           [](const py::object& self) {
             self.cast<PyStore&>().CheckOpen();
             return self;
           })
      .def("__exit__",
           [](PyStore& self, const py::object&, const py::object&,
              const py::object&) { self.Close(); })
      .def("__contains__", &PyStore::Contains)
      .def("__setitem__", &PyStore::Put)
      .def("__getitem__",
           [](PyStore& self, const ByteString& key) {
             return self.Get(key, /*decode=*/false);
           })
      .def("__delitem__", &PyStore::Delete)
      .def("__len__",
           [](PyStore& self) { return self.CountKeys(/*approximate=*/true); })
      .def("__repr__", &PyStore::Repr)
      .def("recount_total_bytes", &PyStore::RecountTotalBytes,
           kRecountTotalBytesDoc)
      .def(
          "list_keys_raw",
          [](PyStore& self, uint64_t limit, const ByteString& prefix) {
            return self.ListKeys(limit, prefix, /*decode=*/false);
          },
          py::arg("limit") = 0, py::arg("prefix") = "", kListKeysRawDoc)
      .def("put_many", &PyStore::PutMany, py::arg("items"), kPutManyDoc)
      .def("get_many", &PyStore::GetMany, py::arg("keys"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           kGetManyDoc)
      .def("check", &PyStore::Check, py::arg("verify_content") = false,
           kCheckDoc)
      .def("compact", &PyStore::Compact, kCompactDoc)
      .def("disk_usage", &PyStore::DiskUsage, kDiskUsageDoc)
      .def("metrics", &PyStore::Metrics, kMetricsDoc)
      .def("take_spans", &PyStore::TakeSpans, kTakeSpansDoc)
      // corvane.open(path, metrics=..., traces=...) opens through this;
      // the package's function is the documented way. A static method
      // rather than a module function: the module's own names are fixed.
      .def_static("_open_observed", &PyStore::OpenObserved, py::arg("path"),
                  py::arg("options"), py::arg("metrics"), py::arg("traces"))
      // corvane.open(path) takes a store's recorded settings through this
      // when its caller gives none: True when `options` got them, False
      // when `path` holds no record.
      .def_static(
          "_load_stored_settings",
          [](const ByteString& path, Options& options) {
            rocksdb::Status s;
            {
              py::gil_scoped_release release;
              s = LoadStoredSettings(path, &options);
            }
            if (s.IsNotFound()) return false;
            ThrowIfError(s);
            return true;
          },
          py::arg("path"), py::arg("options"));
}

}  // namespace corvane::python
