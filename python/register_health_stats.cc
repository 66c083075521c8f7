// Copyright (c) corvane developers.
//
// HealthStats: the Python type of the native health record. It has no
// constructor and read-only properties, and no call returns one
// (Store.get_health returns the same figures as a dict): it is exported for
// code that names the type.

#include <cstdio>
#include <string>

#include "corvane/health_stats.h"
#include "register.h"

namespace corvane::python {

void RegisterHealthStats(py::module_& m) {
  py::class_<HealthStats>(m, "HealthStats", "Store health statistics")
      .def_readonly("total_keys", &HealthStats::total_keys,
                    "Total number of keys")
      .def_readonly("total_objects", &HealthStats::total_objects,
                    "Total number of unique objects")
      .def_readonly("total_bytes", &HealthStats::total_bytes,
                    "Total storage size in bytes")
      .def_readonly("expired_objects", &HealthStats::expired_objects,
                    "Number of expired objects")
      .def_readonly("orphaned_objects", &HealthStats::orphaned_objects,
                    "Number of orphaned objects (refcount=0)")
      .def_readonly("oldest_object_age_s", &HealthStats::oldest_object_age_s,
                    "Age of oldest object in seconds")
      .def_readonly("newest_access_age_s", &HealthStats::newest_access_age_s,
                    "Time since most recent access in seconds")
      .def_readonly("dedup_ratio", &HealthStats::dedup_ratio,
                    "Deduplication ratio (keys / objects)")
      .def("__repr__", [](const HealthStats& s) {
        // Wide enough for any finite double in fixed notation.
        char ratio[400];
        std::snprintf(ratio, sizeof(ratio), "%f", s.dedup_ratio);
        return "<corvane.HealthStats keys=" + std::to_string(s.total_keys) +
               " objects=" + std::to_string(s.total_objects) +
               " bytes=" + std::to_string(s.total_bytes) +
               " dedup_ratio=" + ratio + ">";
      });
}

}  // namespace corvane::python
