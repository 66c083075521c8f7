// Copyright (c) corvane developers.
//
// The extension module corvane._corvane.
//
// PYBIND11_MODULE defines PyInit__corvane, the module's only exported
// symbol. It first checks the running interpreter: its version string must
// begin with the version this module was compiled for (for example "3.11")
// and not go on with a further digit; otherwise the import fails with ImportError
// "Python version mismatch: ...". It then returns a multi-phase module
// definition (a create and an exec slot, no functions, no per-module state)
// whose exec step runs the body below once per interpreter.

#include <Python.h>

#include "register.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION < 11 || PY_MINOR_VERSION > 13
#error "corvane._corvane is built for CPython 3.11, 3.12 or 3.13"
#endif

namespace {

// clang-format off
constexpr const char* kModuleDoc =
    "\nCorvane: Content-deduplicated key-value store.\n\nCorvane is a high-performance key-value store with automatic content\ndeduplication. Identical values are stored only once, reducing storage\nrequirements for data with redundancy.\n\nBasic usage:\n    import corvane\n\n    # Context manager (recommended)\n    with corvane.open(\"/path/to/db\") as store:\n        store.put(\"key\", \"value\")\n        value = store.get(\"key\", decode=True)\n\n    # Or explicit open/close\n    store = corvane.Store.open(\"/path/to/db\")\n    store.put(\"key\", \"value\")\n    store.close()\n";
// clang-format on

}  // namespace

PYBIND11_MODULE(_corvane, m) {
  namespace cp = corvane::python;
  m.doc() = kModuleDoc;
  cp::RegisterExceptions(m);
  cp::RegisterEnums(m);
  cp::RegisterOptions(m);
  cp::RegisterHealthStats(m);
  cp::RegisterStore(m);
  m.attr("__version__") = "0.2.0";
  // Always false: no build offers semantic deduplication.
  m.attr("SEMANTIC_AVAILABLE") = false;
  // Always false: the module holds no server (corvane serve runs
  // corvane-server, a separate executable).
  m.attr("SERVER_AVAILABLE") = false;
}
