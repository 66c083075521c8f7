// Copyright (c) corvane developers.
//
// ByteString: a key, prefix or path argument as the native byte string the
// store takes, and the pybind11 conversion that makes one. A Python str is
// encoded as UTF-8; bytes and bytearray are taken byte for byte; any other
// object does not convert (pybind11 then raises its TypeError for
// incompatible arguments). A str that has no UTF-8 encoding (a lone
// surrogate) raises corvane.EncodingError, the class put raises for such a
// value too.
//
// ValueView: the bytes of a value as put takes it, viewed in place in the
// Python object rather than copied.
//
// Both conversions run with the GIL held.

#ifndef CORVANE_PYTHON_BYTE_STRING_H_
#define CORVANE_PYTHON_BYTE_STRING_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace corvane::python {

namespace py = pybind11;

// A std::string in every use; its own type only to select the conversion
// below for the arguments that take one.
struct ByteString : std::string {};

// The UTF-8 encoding of `text`, viewed in the str object itself (CPython
// keeps it there; for ASCII text it is the text's own storage), valid while
// `text` lives. Raises EncodingError when `text` has no UTF-8 encoding.
std::string_view Utf8View(const py::handle& text);

// Converts a key inside a collection as a key argument is converted;
// anything but str, bytes and bytearray raises TypeError "keys must be str,
// bytes or bytearray".
std::string KeyBytes(const py::handle& key);

// A value as put takes it: bytes (subclasses included) as they are, str as
// UTF-8 (EncodingError when it has none); anything else raises TypeError
// "value must be bytes or str". `bytes` views the memory of `owner`, which
// holds a reference: bytes and str are immutable, so the view stays valid
// and unchanged, also with the GIL released, while the ValueView lives.
struct ValueView {
  py::object owner;
  std::string_view bytes;
};
ValueView ViewValue(const py::handle& value);

}  // namespace corvane::python

namespace pybind11::detail {

template <>
struct type_caster<corvane::python::ByteString> {
  PYBIND11_TYPE_CASTER(corvane::python::ByteString, const_name("str"));

  bool load(handle src, bool /*convert*/);
  static handle cast(const corvane::python::ByteString& src,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return bytes(src).release();
  }
};

}  // namespace pybind11::detail

#endif  // CORVANE_PYTHON_BYTE_STRING_H_
