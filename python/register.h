// Copyright (c) corvane developers.
//
// Registration of the classes, enums and exceptions of the extension module
// corvane._corvane. Each function attaches its part to the module; module.cc
// calls them in the order in which the attributes appear on the module.

#ifndef CORVANE_PYTHON_REGISTER_H_
#define CORVANE_PYTHON_REGISTER_H_

#include <pybind11/pybind11.h>

#include "corvane/normalization_mode.h"
#include "corvane/options.h"

namespace corvane::python {

namespace py = pybind11;

// CorvaneError and its six subclasses (register_exceptions.cc).
void RegisterExceptions(py::module_& m);

// DedupMode and NormalizationMode (register_enums.cc).
void RegisterEnums(py::module_& m);

// Raise ValueError ("7 is not a valid NormalizationMode") for a value that
// is none of the type's members (register_enums.cc).
void CheckEnumerator(DedupMode mode);
void CheckEnumerator(NormalizationMode mode);

// Options (register_options.cc).
void RegisterOptions(py::module_& m);

// HealthStats (register_health_stats.cc).
void RegisterHealthStats(py::module_& m);

// Store (register_store.cc). Needs Options registered first: the repr of
// a default Options appears in the signature of Store.open.
void RegisterStore(py::module_& m);

// Store.Iterator, and the methods of Store that make one: __iter__, keys,
// values, items (register_key_iterator.cc). Needs Store registered first.
void RegisterKeyIterator(py::module_& m);

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_REGISTER_H_
