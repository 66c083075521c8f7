// Copyright (c) corvane developers.
//
// The docstrings of the module's classes, methods, properties and enum
// members. Their texts live in one table in the package, DOCS in
// corvane/_docs.py, keyed by qualified name ("Store.put",
// "Options.max_retries", "DedupMode.EXACT"); the test suite checks the same
// table against the type stubs.
//
// LoadDocs imports the table; module.cc calls it first, before any class is
// registered. Doc(name) returns the text for `name`, valid until the
// process ends. A name missing from the table (or a table that cannot be
// imported) throws, which fails the module's import with ImportError naming
// it: a docstring is never silently empty. Both run under the interpreter
// lock, during the module's initialization.

#ifndef CORVANE_PYTHON_DOCS_H_
#define CORVANE_PYTHON_DOCS_H_

#include <string>

namespace corvane::python {

void LoadDocs();

const char* Doc(const std::string& name);

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_DOCS_H_
