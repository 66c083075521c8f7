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
// whose exec step runs the body below once per interpreter. The docstrings
// are loaded first, from the package's table (docs.h).

#include <Python.h>

#include "docs.h"
#include "register.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION < 11 || PY_MINOR_VERSION > 13
#error "corvane._corvane is built for CPython 3.11, 3.12 or 3.13"
#endif

PYBIND11_MODULE(_corvane, m) {
  namespace cp = corvane::python;
  cp::LoadDocs();
  m.doc() = cp::Doc("module");
  cp::RegisterExceptions(m);
  cp::RegisterEnums(m);
  cp::RegisterOptions(m);
  cp::RegisterHealthStats(m);
  cp::RegisterStore(m);
  cp::RegisterKeyIterator(m);
  m.attr("__version__") = "0.2.0";
  // Always false: no build offers semantic deduplication.
  m.attr("SEMANTIC_AVAILABLE") = false;
  // Always false: the module holds no server (corvane serve runs
  // corvane-server, a separate executable).
  m.attr("SERVER_AVAILABLE") = false;
}
