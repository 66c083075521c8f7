// Copyright (c) corvane developers.
//
// Store.get, Store.put and Store.__contains__ called through CPython's
// vectorcall protocol (METH_FASTCALL) rather than pybind11's dispatcher,
// which builds an argument tuple and dict, copies the key and tries each
// overload in turn: a cached get of a 1 KiB value spent about a third of
// its time there.
//
// Each fast form takes the calls that make up nearly every use: a key of
// str or bytes (viewed in place, not copied) and, for get, `decode` as
// True or False and `default` as any object, positionally or by keyword as
// the registered forms take them. Every other call (a bytearray or an
// object of another type as key, `decode` of another type, keywords for
// the key or value, a subclass of Store, too many arguments) goes to the
// registered pybind11 function unchanged, so signatures, docstrings,
// defaults, conversions and every error stay those of the registration.
// A fast form then calls the same PyStore method the registration calls.

#ifndef CORVANE_PYTHON_STORE_FAST_CALLS_H_
#define CORVANE_PYTHON_STORE_FAST_CALLS_H_

#include <pybind11/pybind11.h>

#include <memory>

#include "py_store.h"

namespace corvane::python {

// Replaces the registered get, put and __contains__ of `store` (done
// registering) by their fast forms, each keeping its registered function,
// name, module and docstring. Call once, while the module is imported.
void InstallFastCalls(py::class_<PyStore, std::shared_ptr<PyStore>>& store);

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_STORE_FAST_CALLS_H_
