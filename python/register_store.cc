// Copyright (c) corvane developers.
//
// The Python class Store, held by std::shared_ptr<PyStore>. Instances come
// only from Store.open, open_read_only and open_follower: no constructor is
// bound.
//
// get has two forms, tried in this order. pybind11 first tries every
// overload without implicit conversions, so get(key), get(key, True/False)
// and get(key, decode=...) take the first form, while a call naming
// `default`, with three positional arguments, or with any other second
// positional argument (None, 0, b"", ...) takes the second.
//
// Docstrings come from the package's table (docs.h). get, put and
// __contains__ are then replaced by their fast forms (store_fast_calls.h),
// which keep these registrations for every call they do not take.

#include <string>
#include <utility>

#include "corvane/options.h"
#include "corvane/store_report.h"
#include "corvane/stored_settings.h"
#include "docs.h"
#include "exceptions.h"
#include "py_store.h"
#include "register.h"
#include "store_fast_calls.h"

namespace corvane::python {
namespace {

py::list FigureTable() {
  constexpr std::pair<StoreReport::Group, const char*> kGroups[] = {
      {StoreReport::kHealth, "health"},
      {StoreReport::kSpace, "space"},
      {StoreReport::kEstimate, "estimate"},
      {StoreReport::kGauge, "gauge"}};
  py::list table;
  for (const StoreReport::Figure& f : StoreReport().Figures()) {
    py::list groups;
    for (const auto& [bit, name] : kGroups) {
      if ((f.groups & bit) != 0) groups.append(name);
    }
    table.append(py::make_tuple(f.name, py::tuple(groups), f.is_ratio,
                                f.meaning));
  }
  return table;
}

// Store.put and Store.__setitem__.
void Put(PyStore& self, const Key& key, const py::handle& value,
         const py::object& ttl, bool keep_ttl) {
  self.Put(key, value, ttl, keep_ttl);
}

}  // namespace

void RegisterStore(py::module_& m) {
  py::class_<PyStore, std::shared_ptr<PyStore>> store(m, "Store", Doc("Store"));
  store
      .def_static(
          "open",
          [](const StorePath& path, const Options& options) {
            return PyStore::Open(path, options, OpenMode::kWrite);
          },
          py::arg("path"), py::arg("options") = Options(), Doc("Store.open"))
      .def_static(
          "open_read_only",
          [](const StorePath& path, const Options& options) {
            return PyStore::Open(path, options, OpenMode::kReadOnly);
          },
          py::arg("path"), py::arg("options") = Options(),
          Doc("Store.open_read_only"))
      .def_static(
          "open_follower",
          [](const StorePath& path, const Options& options) {
            return PyStore::Open(path, options, OpenMode::kFollow);
          },
          py::arg("path"), py::arg("options") = Options(),
          Doc("Store.open_follower"))
      .def("catch_up", &PyStore::CatchUp, Doc("Store.catch_up"))
      .def_property_readonly("read_only", &PyStore::ReadOnly,
                             Doc("Store.read_only"))
      .def("put", &Put, py::arg("key"), py::arg("value"), py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("keep_ttl") = false,
           Doc("Store.put"))
      .def(
          "get",
          [](PyStore& self, const Key& key, bool decode) {
            return self.Get(key, decode);
          },
          py::arg("key"), py::arg("decode") = false, Doc("Store.get"))
      .def(
          "get",
          [](PyStore& self, const Key& key, const py::object& default_value,
             bool decode) { return self.GetOr(key, default_value, decode); },
          py::arg("key"), py::arg("default") = py::none(),
          py::arg("decode") = false, Doc("Store.get#default"))
      .def("delete", &PyStore::Delete, py::arg("key"), Doc("Store.delete"))
      .def("count_keys", &PyStore::CountKeys, py::arg("approximate") = false,
           Doc("Store.count_keys"))
      .def("count_unique_values", &PyStore::CountUniqueValues,
           py::arg("approximate") = false, Doc("Store.count_unique_values"))
      .def(
          "list_keys",
          [](PyStore& self, uint64_t limit, const KeyPrefix& prefix) {
            return self.ListKeys(limit, prefix, /*decode=*/true);
          },
          py::arg("limit") = 0, py::arg("prefix") = "", Doc("Store.list_keys"))
      .def("sweep", &PyStore::Sweep, Doc("Store.sweep"))
      .def("prune", &PyStore::Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, Doc("Store.prune"))
      .def("evict_lru", &PyStore::EvictLRU, py::arg("target_bytes"),
           Doc("Store.evict_lru"))
      .def("get_health", &PyStore::GetHealth, Doc("Store.get_health"))
      .def("space_usage", &PyStore::SpaceUsage, Doc("Store.space_usage"))
      .def(
          "report", [](PyStore& self) { return self.Report(~0u); },
          Doc("Store.report"))
      .def("last_report", &PyStore::LastReport, Doc("Store.last_report"))
      .def("remove_dangling_keys", &PyStore::RemoveDanglingKeys,
           Doc("Store.remove_dangling_keys"))
      .def_property_readonly("total_bytes", &PyStore::TotalBytes,
                             Doc("Store.total_bytes"))
      .def_property_readonly("path", &PyStore::Path, Doc("Store.path"))
      .def_property_readonly("path_bytes", &PyStore::PathBytes,
                             Doc("Store.path_bytes"))
      .def_property_readonly("closed", &PyStore::Closed, Doc("Store.closed"))
      .def("flush", &PyStore::Flush, Doc("Store.flush"))
      .def("get_object_id", &PyStore::GetObjectId, py::arg("key"),
           Doc("Store.get_object_id"))
      .def("close", &PyStore::Close, Doc("Store.close"))
      .def("close_checked", &PyStore::CloseChecked,
           Doc("Store.close_checked"))
      .def("__enter__",
           [](const py::object& self) {
             self.cast<PyStore&>().CheckOpen();
             return self;
           })
      .def("__exit__",
           [](PyStore& self, const py::object&, const py::object&,
              const py::object&) { self.Close(); })
      .def("__contains__",
           [](PyStore& self, const Key& key) { return self.Contains(key); })
      .def("__setitem__",
           [](PyStore& self, const Key& key, const py::handle& value) {
             self.Put(key, value);
           })
      .def("__getitem__",
           [](PyStore& self, const Key& key) {
             return self.Get(key, /*decode=*/false);
           })
      .def("__delitem__", &PyStore::Delete)
      .def("__len__",
           [](PyStore& self) { return self.CountKeys(/*approximate=*/true); })
      .def("__repr__", &PyStore::Repr)
      .def("recount_total_bytes", &PyStore::RecountTotalBytes,
           Doc("Store.recount_total_bytes"))
      .def(
          "list_keys_raw",
          [](PyStore& self, uint64_t limit, const KeyPrefix& prefix) {
            return self.ListKeys(limit, prefix, /*decode=*/false);
          },
          py::arg("limit") = 0, py::arg("prefix") = "",
          Doc("Store.list_keys_raw"))
      .def("put_many", &PyStore::PutMany, py::arg("items"), py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("keep_ttl") = false,
           Doc("Store.put_many"))
      .def("get_many", &PyStore::GetMany, py::arg("keys"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           Doc("Store.get_many"))
      .def("check", &PyStore::Check, py::arg("verify_content") = false,
           Doc("Store.check"))
      .def("compact", &PyStore::Compact, Doc("Store.compact"))
      .def("backup", &PyStore::Backup, py::arg("path"), Doc("Store.backup"))
      .def("disk_usage", &PyStore::DiskUsage, Doc("Store.disk_usage"))
      .def("metrics", &PyStore::Metrics, Doc("Store.metrics"))
      .def("take_spans", &PyStore::TakeSpans, Doc("Store.take_spans"))
      .def("expire", &PyStore::Expire, py::arg("key"), py::arg("ttl"),
           Doc("Store.expire"))
      .def("persist", &PyStore::Persist, py::arg("key"), Doc("Store.persist"))
      .def("ttl", &PyStore::Ttl, py::arg("key"), Doc("Store.ttl"))
      .def("remove_expired_keys", &PyStore::RemoveExpiredKeys,
           Doc("Store.remove_expired_keys"))
      // The table of the store's figures (StoreReport::Figures), for the
      // package's corvane._figures: (name, groups, is_ratio, meaning)
      // tuples, groups a tuple of "health", "space", "estimate", "gauge".
      .def_static("_figure_table", &FigureTable)
      // corvane.open(path, metrics=..., traces=...) opens through this;
      // the package's function is the documented way. A static method
      // rather than a module function: the module's own names are fixed.
      // `mode` is "write", "read" or "follow", as corvane.open takes it.
      .def_static(
          "_open_observed",
          [](const StorePath& path, const Options& options, bool metrics,
             bool traces, const std::string& mode) {
            OpenMode open_mode = OpenMode::kWrite;
            if (mode == "read") {
              open_mode = OpenMode::kReadOnly;
            } else if (mode == "follow") {
              open_mode = OpenMode::kFollow;
            } else if (mode != "write") {
              throw py::value_error("mode must be 'write', 'read' or 'follow'");
            }
            return PyStore::OpenObserved(path, options, metrics, traces,
                                         open_mode);
          },
          py::arg("path"), py::arg("options"), py::arg("metrics"),
          py::arg("traces"), py::arg("mode") = "write")
      // corvane.open(path), the command line and their tests read a store's
      // recorded settings through this: a dict of them, None when `path`
      // holds no record.
      .def_static(
          "_stored_settings",
          [](const StorePath& path) -> py::object {
            StoredSettings stored;
            rocksdb::Status s;
            {
              py::gil_scoped_release release;
              s = ReadStoredSettings(path, &stored);
            }
            if (s.IsNotFound()) return py::none();
            ThrowIfError(s);
            py::dict settings;
            settings["normalization_mode"] = stored.normalization_mode;
            settings["normalization_max_bytes"] = stored.normalization_max_bytes;
            settings["default_ttl_seconds"] = stored.default_ttl_seconds;
            return std::move(settings);
          },
          py::arg("path"))
      // The OpenTelemetry bridge (corvane.otel) reads the caller's span.
      .def("_set_span_parent_source", &PyStore::SetSpanParentSource,
           py::arg("source"))
      // `corvane set-ttl` and --change-ttl record a new time to live.
      .def("_record_default_ttl", &PyStore::RecordDefaultTtl,
           py::arg("seconds"));
  InstallFastCalls(store);
}

}  // namespace corvane::python
