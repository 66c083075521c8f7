// Copyright (c) corvane developers.

#include "byte_string.h"

#include <Python.h>

#include "exceptions.h"

namespace corvane::python {

std::string_view Utf8View(const py::handle& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) RaiseEncodingError();
  return {data, static_cast<size_t>(size)};
}

std::string KeyBytes(const py::handle& key) {
  py::detail::make_caster<ByteString> caster;
  if (!caster.load(key, /*convert=*/false)) {
    throw py::type_error("keys must be str, bytes or bytearray");
  }
  return py::detail::cast_op<ByteString&&>(std::move(caster));
}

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

namespace pybind11::detail {

bool type_caster<corvane::python::ByteString>::load(handle src, bool) {
  PyObject* object = src.ptr();
  if (PyUnicode_Check(object)) {
    value.assign(corvane::python::Utf8View(src));
    return true;
  }
  if (PyBytes_Check(object)) {
    value.assign(PyBytes_AS_STRING(object),
                 static_cast<size_t>(PyBytes_GET_SIZE(object)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    value.assign(PyByteArray_AS_STRING(object),
                 static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    return true;
  }
  return false;
}

}  // namespace pybind11::detail
