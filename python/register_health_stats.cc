// Copyright (c) corvane developers.
//
// HealthStats: the Python type of the native health record. It has no
// constructor and read-only properties, and no call returns one
// (Store.get_health returns the same figures as a dict): it is exported for
// code that names the type.

#include <cstdio>
#include <string>

#include "corvane/health_stats.h"
#include "docs.h"
#include "register.h"

namespace corvane::python {

void RegisterHealthStats(py::module_& m) {
  py::class_<HealthStats>(m, "HealthStats", Doc("HealthStats"))
      .def_readonly("total_keys", &HealthStats::total_keys,
                    Doc("HealthStats.total_keys"))
      .def_readonly("total_objects", &HealthStats::total_objects,
                    Doc("HealthStats.total_objects"))
      .def_readonly("total_bytes", &HealthStats::total_bytes,
                    Doc("HealthStats.total_bytes"))
      .def_readonly("expired_objects", &HealthStats::expired_objects,
                    Doc("HealthStats.expired_objects"))
      .def_readonly("orphaned_objects", &HealthStats::orphaned_objects,
                    Doc("HealthStats.orphaned_objects"))
      .def_readonly("oldest_object_age_s", &HealthStats::oldest_object_age_s,
                    Doc("HealthStats.oldest_object_age_s"))
      .def_readonly("newest_access_age_s", &HealthStats::newest_access_age_s,
                    Doc("HealthStats.newest_access_age_s"))
      .def_readonly("dedup_ratio", &HealthStats::dedup_ratio,
                    Doc("HealthStats.dedup_ratio"))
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
