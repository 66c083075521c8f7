// Copyright (c) corvane developers.

#include "store_fast_calls.h"

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvane::python {
namespace {

// One fast form: its method definition, and the registered function that
// takes every call the form does not. Made once per import and never
// freed: the function objects made from `def` point into it.
struct FastCall {
  PyMethodDef def{};
  std::string doc;
  PyObject* registered = nullptr;  // a strong reference
};

// A METH_FASTCALL | METH_KEYWORDS function (CPython names the type only
// from 3.13 on).
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t,
                                   PyObject*);

FastCall* fast_get = nullptr;
FastCall* fast_put = nullptr;
FastCall* fast_contains = nullptr;
const py::detail::type_info* store_type = nullptr;

// Hands the call to the registered function as it came.
PyObject* Registered(const FastCall& call, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(call.registered, args,
                             static_cast<size_t>(nargs), kwnames);
}

// The PyStore of `self` when it is a corvane.Store made by one of its
// opens (not an instance of a subclass, not one made by __new__ alone);
// else null.
PyStore* StoreOf(PyObject* self) {
  if (Py_TYPE(self) != store_type->type) return nullptr;
  py::detail::value_and_holder held =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(
          store_type, /*throw_if_missing=*/false);
  if (!held || !held.holder_constructed()) return nullptr;
  return held.value_ptr<PyStore>();
}

// Views `key` in place when it is a str (its UTF-8, which CPython keeps in
// the object) or bytes: both stay unchanged while the caller holds them,
// also with the GIL released. False for any other key, and for a str
// without a UTF-8 encoding (whose error the registered form raises).
bool ViewKey(PyObject* key, std::string_view* view) {
  if (PyBytes_Check(key)) {
    *view = {PyBytes_AS_STRING(key),
             static_cast<size_t>(PyBytes_GET_SIZE(key))};
    return true;
  }
  if (!PyUnicode_Check(key)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  *view = {data, static_cast<size_t>(size)};
  return true;
}

// Runs `body` and returns what it returns, or null with the Python error
// pybind11's dispatcher would set for what it threw.
template <typename Body>
PyObject* Translated(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// The arguments of a get the fast form takes: get(key), get(key, flag),
// get(key, None), with decode=flag and (when no second positional
// argument) default=anything by keyword; flag is True or False itself.
struct GetArguments {
  PyObject* key = nullptr;
  bool decode = false;
  PyObject* default_value = nullptr;  // null: the form without a default
};

// Sets *decode from `flag` when it is True or False itself.
bool Flag(PyObject* flag, bool* decode) {
  if (flag != Py_True && flag != Py_False) return false;
  *decode = flag == Py_True;
  return true;
}

bool ParseGet(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              GetArguments* parsed) {
  if (nargs < 2 || nargs > 3) return false;
  parsed->key = args[1];
  bool decode_given = nargs == 3;
  if (nargs == 3 && !Flag(args[2], &parsed->decode)) {
    if (args[2] != Py_None) return false;
    decode_given = false;
    parsed->default_value = Py_None;
  }
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + i];
    if (PyUnicode_CompareWithASCIIString(name, "decode") == 0) {
      if (decode_given || !Flag(value, &parsed->decode)) return false;
      decode_given = true;
    } else if (PyUnicode_CompareWithASCIIString(name, "default") == 0) {
      if (nargs == 3) return false;
      parsed->default_value = value;
    } else {
      return false;
    }
  }
  return true;
}

PyObject* FastGet(PyObject* /*unused*/, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  GetArguments parsed;
  std::string_view key;
  PyStore* store = nargs > 0 ? StoreOf(args[0]) : nullptr;
  if (store == nullptr || !ParseGet(args, nargs, kwnames, &parsed) ||
      !ViewKey(parsed.key, &key)) {
    return Registered(*fast_get, args, nargs, kwnames);
  }
  return Translated([&] {
    py::object value =
        parsed.default_value == nullptr
            ? store->Get(key, parsed.decode)
            : store->GetOr(key,
                           py::reinterpret_borrow<py::object>(
                               parsed.default_value),
                           parsed.decode);
    return value.release().ptr();
  });
}

PyObject* FastPut(PyObject* /*unused*/, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view key;
  PyStore* store = nargs == 3 && kwnames == nullptr ? StoreOf(args[0]) : nullptr;
  if (store == nullptr || !ViewKey(args[1], &key) ||
      !(PyBytes_Check(args[2]) || PyUnicode_Check(args[2]))) {
    return Registered(*fast_put, args, nargs, kwnames);
  }
  return Translated([&] {
    store->Put(key, args[2]);
    return Py_NewRef(Py_None);
  });
}

PyObject* FastContains(PyObject* /*unused*/, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view key;
  PyStore* store = nargs == 2 && kwnames == nullptr ? StoreOf(args[0]) : nullptr;
  if (store == nullptr || !ViewKey(args[1], &key)) {
    return Registered(*fast_contains, args, nargs, kwnames);
  }
  return Translated([&] { return PyBool_FromLong(store->Contains(key)); });
}

// Replaces method `name` of `cls` by a function calling `fast`, with the
// registered function's docstring and module, wrapped as pybind11 wraps
// its methods (an instancemethod, so the attribute's type is unchanged).
FastCall* Install(const py::handle& cls, const char* name,
                  FastFunction fast) {
  py::object registered =
      py::reinterpret_borrow<py::object>(cls.attr("__dict__")[name])
          .attr("__func__");
  auto* call = new FastCall;
  call->doc = py::str(registered.attr("__doc__"));
  call->def = {name, reinterpret_cast<PyCFunction>(fast),
               METH_FASTCALL | METH_KEYWORDS, call->doc.c_str()};
  py::object module = registered.attr("__module__");
  call->registered = registered.release().ptr();
  auto function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&call->def, nullptr, module.ptr()));
  if (!function) throw py::error_already_set();
  auto method = py::reinterpret_steal<py::object>(
      PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  cls.attr(name) = method;
  return call;
}

}  // namespace

void InstallFastCalls(py::class_<PyStore, std::shared_ptr<PyStore>>& store) {
  store_type = py::detail::get_type_info(typeid(PyStore));
  fast_get = Install(store, "get", &FastGet);
  fast_put = Install(store, "put", &FastPut);
  fast_contains = Install(store, "__contains__", &FastContains);
}

}  // namespace corvane::python
