// Copyright (c) corvane developers.
//
// The exception hierarchy of corvane._corvane and the status translation.
// The hierarchy is flat: CorvaneError derives from Exception and the six
// others derive directly from CorvaneError. None of them is a KeyError or an
// OSError; the module's IOError shadows the built-in name only as an
// attribute of the module.
//
// Beside them, corvane.EncodingError (defined by the package, in
// corvane/_errors.py, so that the module's own attributes stay as they are)
// is raised for a str argument that has no UTF-8 encoding (a lone
// surrogate), whether a key, a path or a value.

#include <Python.h>

#include <cstring>
#include <string>

#include "exceptions.h"
#include "register.h"

namespace corvane::python {
namespace {

// Process-wide handles to the class objects, filled by the module's exec
// step. Each keeps its reference for the life of the process.
PyObject* corvane_error = nullptr;
PyObject* not_found_error = nullptr;
PyObject* invalid_argument_error = nullptr;
PyObject* io_error = nullptr;
PyObject* corruption_error = nullptr;
PyObject* busy_error = nullptr;
PyObject* timed_out_error = nullptr;

constexpr const char* kEncodingErrorMessage =
    "str has no UTF-8 encoding (it holds a lone surrogate); pass bytes, or "
    "text that can be encoded";

// Creates the class `qualified_name` (for example "corvane.NotFoundError")
// deriving from `base`, stores it in *handle and sets it as the module
// attribute named after the part following the dot.
void AddException(py::module_& m, const char* qualified_name, PyObject* base,
                  PyObject** handle) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  *handle = cls;  // owned by the handle from here on
  const char* dot = std::strrchr(qualified_name, '.');
  m.attr(dot + 1) = py::handle(cls);
}

PyObject* ClassForCode(rocksdb::Status::Code code) {
  switch (code) {
    case rocksdb::Status::kNotFound:
      return not_found_error;
    case rocksdb::Status::kCorruption:
      return corruption_error;
    case rocksdb::Status::kInvalidArgument:
      return invalid_argument_error;
    case rocksdb::Status::kIOError:
      return io_error;
    case rocksdb::Status::kTimedOut:
      return timed_out_error;
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return busy_error;
    default:
      return corvane_error;
  }
}

// Sets the error indicator to an instance of `cls` whose one argument is
// `message` and throws. Messages may carry key or path bytes that are not
// valid UTF-8; those bytes appear as backslash escapes rather than losing
// the exception.
[[noreturn]] void Raise(PyObject* cls, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()),
      "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  throw py::error_already_set();
}

}  // namespace

void ThrowIfError(const rocksdb::Status& status) {
  if (status.ok()) return;
  const std::string message = status.ToString();
  Raise(ClassForCode(status.code()), message);
}

void RaiseEncodingError() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    throw py::error_already_set();
  }
  // Looked up when needed: the class belongs to the package around this
  // module. Without the package (the module loaded on its own) the error
  // is a plain TypeError, still raised from the UnicodeEncodeError.
  py::error_already_set cause;  // takes the pending error
  PyObject* cls = PyExc_TypeError;
  py::object package_class;
  try {
    package_class = py::module_::import("corvane._errors").attr("EncodingError");
    cls = package_class.ptr();
  } catch (py::error_already_set&) {
  }
  cause.restore();
  py::raise_from(cls, kEncodingErrorMessage);
  throw py::error_already_set();
}

void ThrowIfKeyError(const rocksdb::Status& status, const std::string& key) {
  if (status.ok()) return;
  if (status.IsNotFound()) Raise(not_found_error, "Key not found: " + key);
  ThrowIfError(status);
}

void ThrowIfDeleteError(const rocksdb::Status& status, const std::string& key) {
  // RocksDB's NotFound for a missing key carries no text of its own.
  if (!status.IsNotFound() || status.getState() != nullptr) {
    ThrowIfError(status);
    return;
  }
  try {
    ThrowIfError(status);
  } catch (py::error_already_set& e) {
    PyObject* text = PyUnicode_DecodeUTF8(
        key.data(), static_cast<Py_ssize_t>(key.size()), "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    const py::str name = py::repr(py::reinterpret_steal<py::object>(text));
    e.value().attr("add_note")("no key " + std::string(name) +
                               " in the store");
    throw;
  }
}

void RegisterExceptions(py::module_& m) {
  AddException(m, "corvane.CorvaneError", PyExc_Exception, &corvane_error);
  AddException(m, "corvane.NotFoundError", corvane_error, &not_found_error);
  AddException(m, "corvane.InvalidArgumentError", corvane_error,
               &invalid_argument_error);
  AddException(m, "corvane.IOError", corvane_error, &io_error);
  AddException(m, "corvane.CorruptionError", corvane_error,
               &corruption_error);
  AddException(m, "corvane.BusyError", corvane_error, &busy_error);
  AddException(m, "corvane.TimedOutError", corvane_error, &timed_out_error);
}

}  // namespace corvane::python
