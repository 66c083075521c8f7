// Copyright (c) corvane developers.

#include "byte_string.h"

#include <Python.h>

#include "exceptions.h"

namespace corvane::python {

namespace {

// "None" for None, else the name of the object's type: what a refusal
// message says the caller gave.
std::string TypeName(const py::handle& src) {
  if (src.is_none()) return "None";
  return py::str(src.get_type().attr("__name__"));
}

}  // namespace

// The view points into the UTF-8 buffer that the str object caches, so it is valid only while that
// object lives. The length is passed explicitly, so "a\0b" keeps all three bytes.
std::string_view Utf8View(const py::handle& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) RaiseEncodingError();
  return {data, static_cast<size_t>(size)};
}

// Copies, so *out outlives src and later changes to a bytearray don't reach it. False means an
// unsupported type and leaves *out untouched; a str that cannot be encoded raises instead.
bool LoadBytes(const py::handle& src, std::string* out) {
  PyObject* object = src.ptr();
  if (PyUnicode_Check(object)) {
    out->assign(Utf8View(src));
    return true;
  }
  if (PyBytes_Check(object)) {
    out->assign(PyBytes_AS_STRING(object),
                static_cast<size_t>(PyBytes_GET_SIZE(object)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    out->assign(PyByteArray_AS_STRING(object),
                static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    return true;
  }
  return false;
}

std::string ArgumentBytes(const py::handle& src, ArgumentKind kind) {
  std::string bytes;
  if (LoadBytes(src, &bytes)) return bytes;
  if (kind == ArgumentKind::kPath) {
    // os.fspath: a str or bytes from an os.PathLike object, TypeError
    // (replaced below) from anything else.
    PyObject* path = PyOS_FSPath(src.ptr());
    if (path != nullptr) {
      // PyOS_FSPath returns a new reference; stealing it releases it on every way out, after
      // LoadBytes has copied the bytes.
      const auto owned = py::reinterpret_steal<py::object>(path);
      if (LoadBytes(owned, &bytes)) return bytes;
    } else if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      // An error other than TypeError raised by the object's own __fspath__ reaches the caller
      // unchanged.
      throw py::error_already_set();
    }
    // The pending TypeError must go before another exception is thrown in its place.
    PyErr_Clear();
    throw py::type_error("path must be str, bytes, bytearray or os.PathLike, "
                         "not " + TypeName(src));
  }
  const char* what = kind == ArgumentKind::kKey ? "key" : "prefix";
  throw py::type_error(std::string(what) +
                       " must be str, bytes or bytearray, not " +
                       TypeName(src));
}

std::string KeyBytes(const py::handle& key) {
  std::string bytes;
  if (!LoadBytes(key, &bytes)) {
    throw py::type_error("keys must be str, bytes or bytearray");
  }
  return bytes;
}

// Copies nothing: the borrowed reference adds a count that keeps the buffer alive as long as the
// result. A bytearray, which LoadBytes takes, is refused here; its buffer can change or move under
// a view.
ValueView ViewValue(const py::handle& value) {
  PyObject* object = value.ptr();
  if (PyBytes_Check(object)) {
    return {py::reinterpret_borrow<py::object>(value),
            {PyBytes_AS_STRING(object),
             static_cast<size_t>(PyBytes_GET_SIZE(object))}};
  }
  if (PyUnicode_Check(object)) {
    return {py::reinterpret_borrow<py::object>(value), Utf8View(value)};
  }
  throw py::type_error("value must be bytes or str");
}

}  // namespace corvane::python
