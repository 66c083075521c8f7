// Copyright (c) corvane developers.
//
// Key, KeyPrefix and StorePath: a key, prefix or path argument as the native
// byte string the store takes, and the pybind11 conversion that makes one. A
// Python str is encoded as UTF-8; bytes and bytearray are taken byte for
// byte; a path may also be any os.PathLike object (pathlib.Path), taken as
// what its __fspath__ returns. Any other object raises TypeError naming the
// argument and the types it takes ("key must be str, bytes or bytearray,
// not int"), rather than pybind11's list of every overload. A str that has
// no UTF-8 encoding (a lone surrogate) raises corvane.EncodingError, the
// class put raises for such a value too.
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

// What an argument is, for the message that refuses it.
enum class ArgumentKind { kKey, kPrefix, kPath };

// A std::string in every use; its own type only to select the conversion
// below for the arguments that take one.
template <ArgumentKind kind>
struct BytesArgument : std::string {};

using Key = BytesArgument<ArgumentKind::kKey>;
using KeyPrefix = BytesArgument<ArgumentKind::kPrefix>;
using StorePath = BytesArgument<ArgumentKind::kPath>;

// The UTF-8 encoding of `text`, viewed in the str object itself (CPython
// keeps it there; for ASCII text it is the text's own storage), valid while
// `text` lives. Raises EncodingError when `text` has no UTF-8 encoding.
std::string_view Utf8View(const py::handle& text);

// Sets *out to the bytes of a str (UTF-8), bytes or bytearray and returns
// true; returns false for any other object.
bool LoadBytes(const py::handle& src, std::string* out);

// Converts `src` as an argument of `kind` is converted, raising TypeError
// "<argument> must be <types>, not <type of src>" when it does not convert.
std::string ArgumentBytes(const py::handle& src, ArgumentKind kind);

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

// The types shown in signatures (and so in help() and the API reference).
template <corvane::python::ArgumentKind kind>
struct BytesArgumentName {
  static constexpr auto name = const_name("str | bytes | bytearray");
};
template <>
struct BytesArgumentName<corvane::python::ArgumentKind::kPath> {
  static constexpr auto name =
      const_name("str | os.PathLike | bytes | bytearray");
};

template <corvane::python::ArgumentKind kind>
struct type_caster<corvane::python::BytesArgument<kind>> {
  PYBIND11_TYPE_CASTER(corvane::python::BytesArgument<kind>,
                       BytesArgumentName<kind>::name);

  // Never returns false: an argument of another type is refused here with
  // a message of its own. Every overload of the store's methods takes a key
  // or path in the same place, so no other overload could take it.
  bool load(handle src, bool /*convert*/) {
    static_cast<std::string&>(value) =
        corvane::python::ArgumentBytes(src, kind);
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // CORVANE_PYTHON_BYTE_STRING_H_
