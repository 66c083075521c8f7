// Copyright (c) corvane developers.
//
// DedupMode and NormalizationMode as pybind11 enum classes. They are not
// arithmetic and their members stay on their types (no export_values): a
// member equals only itself, never an integer, and members have no order.
// Members still convert to their integer value (int(), operator.index) and
// the types can be built from the value of a member (NormalizationMode(2));
// any other integer raises ValueError ("7 is not a valid
// NormalizationMode"), as for Python's own enum types.

#include <string>

#include "corvane/normalization_mode.h"
#include "corvane/options.h"
#include "docs.h"
#include "register.h"

namespace corvane::python {

namespace {

// Placed before pybind11's own constructor from an integer, which takes
// any value: an integer that names no member raises ValueError.
template <typename Enum>
void RefuseNonMembers(py::enum_<Enum>& type) {
  type.def(py::init([](int value) {
             const Enum member = static_cast<Enum>(value);
             CheckEnumerator(member);
             return member;
           }),
           py::arg("value"), py::prepend());
}

}  // namespace

void RegisterEnums(py::module_& m) {
  py::enum_<DedupMode> dedup_mode(m, "DedupMode", Doc("DedupMode"));
  dedup_mode
      .value("EXACT", DedupMode::EXACT, Doc("DedupMode.EXACT"))
      // Reserved: Store.open refuses it (see SEMANTIC_AVAILABLE).
      .value("SEMANTIC", DedupMode::SEMANTIC, Doc("DedupMode.SEMANTIC"));
  RefuseNonMembers(dedup_mode);

  py::enum_<NormalizationMode> normalization_mode(
      m, "NormalizationMode", Doc("NormalizationMode"));
  normalization_mode
      .value("NONE", NormalizationMode::NONE,
             Doc("NormalizationMode.NONE"))
      .value("WHITESPACE", NormalizationMode::WHITESPACE,
             Doc("NormalizationMode.WHITESPACE"))
      .value("ASCII", NormalizationMode::ASCII,
             Doc("NormalizationMode.ASCII"))
      .value("UNICODE", NormalizationMode::UNICODE,
             Doc("NormalizationMode.UNICODE"));
  RefuseNonMembers(normalization_mode);
}

void CheckEnumerator(DedupMode mode) {
  switch (mode) {
    case DedupMode::EXACT:
    case DedupMode::SEMANTIC:
      return;
  }
  throw py::value_error(std::to_string(static_cast<int>(mode)) +
                        " is not a valid DedupMode");
}

void CheckEnumerator(NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
    case NormalizationMode::WHITESPACE:
    case NormalizationMode::ASCII:
    case NormalizationMode::UNICODE:
      return;
  }
  throw py::value_error(std::to_string(static_cast<int>(mode)) +
                        " is not a valid NormalizationMode");
}

}  // namespace corvane::python
