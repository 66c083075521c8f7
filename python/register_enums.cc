// Copyright (c) corvane developers.
//
// DedupMode and NormalizationMode as pybind11 enum classes. They are not
// arithmetic and their members stay on their types (no export_values): a
// member equals only itself, never an integer, and members have no order.
// Members still convert to their integer value (int(), operator.index) and
// the types can be built from one (NormalizationMode(2)).

#include "corvane/normalization_mode.h"
#include "corvane/options.h"
#include "register.h"

namespace corvane::python {

void RegisterEnums(py::module_& m) {
  py::enum_<DedupMode>(m, "DedupMode", "Deduplication mode")
      .value("EXACT", DedupMode::EXACT, "SHA-256 content hash (default)")
      .value("SEMANTIC", DedupMode::SEMANTIC, "Embedding similarity");

  py::enum_<NormalizationMode>(m, "NormalizationMode",
                               "Text normalization for dedup")
      .value("NONE", NormalizationMode::NONE, "Exact byte match (default)")
      .value("WHITESPACE", NormalizationMode::WHITESPACE,
             "Collapse whitespace")
      .value("ASCII", NormalizationMode::ASCII,
             "Whitespace + ASCII case folding")
      .value("UNICODE", NormalizationMode::UNICODE,
             "Whitespace + Unicode normalization");
}

}  // namespace corvane::python
