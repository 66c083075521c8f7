// Copyright (c) corvane developers.
//
// The module's exception classes and the translation of a failed
// rocksdb::Status into one of them.
//
// Status code                  Python class
// kNotFound                    NotFoundError
// kCorruption                  CorruptionError
// kInvalidArgument             InvalidArgumentError
// kIOError                     IOError (the module's own, not OSError)
// kTimedOut                    TimedOutError
// kBusy, kTryAgain             BusyError
// every other code             CorvaneError
//
// corvane.EncodingError (a TypeError and a RuntimeError, defined by the
// package) is raised for a str with no UTF-8 encoding; see
// RaiseEncodingError.
//
// Both routines touch Python objects: call them with the GIL held, and only
// after the module has been imported (the class handles are filled by its
// exec step).

#ifndef CORVANE_PYTHON_EXCEPTIONS_H_
#define CORVANE_PYTHON_EXCEPTIONS_H_

#include <string>

#include "rocksdb/status.h"

namespace corvane::python {

// Returns for an OK status. Otherwise sets the Python error to the mapped
// class with the status's ToString() text and throws
// pybind11::error_already_set.
void ThrowIfError(const rocksdb::Status& status);

// As ThrowIfError, except that NotFound raises NotFoundError with
// "Key not found: " followed by `key`.
void ThrowIfKeyError(const rocksdb::Status& status, const std::string& key);

// As ThrowIfError. A NotFoundError for a missing key (a NotFound status
// without text of its own, as delete returns it) keeps the status's text
// ("NotFound: ") as its message and carries a note naming the key
// (BaseException.add_note), which a traceback shows below it.
void ThrowIfDeleteError(const rocksdb::Status& status, const std::string& key);

// Called when a str failed to encode as UTF-8: replaces the pending
// UnicodeEncodeError with corvane.EncodingError raised from it (TypeError
// when the package cannot be imported), and throws
// pybind11::error_already_set. Any other pending error is thrown as it is.
[[noreturn]] void RaiseEncodingError();

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_EXCEPTIONS_H_
