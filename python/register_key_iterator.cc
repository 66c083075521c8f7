// Copyright (c) corvane developers.
//
// The Python class Store.Iterator, held by std::shared_ptr<PyKeyIterator>,
// and the methods of Store that make one: __iter__, keys, values, items.
// The class belongs to Store, not to the module, whose attributes are
// fixed.
// No constructor is bound. Docstrings come from the package's table
// (docs.h).

#include <memory>
#include <string>

#include "byte_string.h"
#include "docs.h"
#include "py_key_iterator.h"
#include "py_store.h"
#include "register.h"

namespace corvane::python {
namespace {


// Binds iteration over a store's keys to Python. Each binding on Store gathers its Python
// arguments and fixes the flags it does not offer, then goes through one shared builder, which
// turns the bounds and flags into cursor options and hands them to a new iterator together with
// the store's shared pointer. What the iterator yields is chosen by an enumerator, so one Python
// class serves keys, values and items. Store must already be registered on the module when this
// registration runs.
KeyCursorOptions CursorOptions(const py::object& prefix,
                               const py::object& start, const py::object& stop,
                               bool reverse, bool live) {
  KeyCursorOptions options;
  // None leaves the field at its KeyCursorOptions default. For example, keys(prefix="a",
  // reverse=True) sets prefix from KeyBytes("a"), leaves start and stop untouched and sets
  // reverse.
  if (!prefix.is_none()) options.prefix = KeyBytes(prefix);
  if (!start.is_none()) options.start = KeyBytes(start);
  if (!stop.is_none()) options.stop = KeyBytes(stop);
  options.reverse = reverse;
  options.live_only = live;
  return options;
}

// reverse, raw, decode and live are adjacent bools, so the compiler accepts two of them swapped:
// keep every call in this order.
std::shared_ptr<PyKeyIterator> MakeIterator(
    const std::shared_ptr<PyStore>& store, const py::object& prefix,
    const py::object& start, const py::object& stop, bool reverse, bool raw,
    bool decode, bool live, size_t batch_size, PyKeyIterator::Yield yield) {
  return std::make_shared<PyKeyIterator>(
      store, CursorOptions(prefix, start, stop, reverse, live), yield, raw,
      decode, batch_size);
}

}  // namespace

void RegisterKeyIterator(py::module_& m) {
  // The lookup raises AttributeError if Store is not there yet. reinterpret_borrow checks nothing,
  // so the template arguments must match those Store was registered with.
  auto store =
      py::reinterpret_borrow<py::class_<PyStore, std::shared_ptr<PyStore>>>(
          m.attr("Store"));
  // Passing store as the scope is what makes the class an attribute of Store.
  py::class_<PyKeyIterator, std::shared_ptr<PyKeyIterator>>(
      store, "Iterator", Doc("Store.Iterator"))
      .def("__iter__", [](const py::object& self) { return self; })
      .def("__next__", &PyKeyIterator::Next);

  using Yield = PyKeyIterator::Yield;
  store
      .def("__iter__",
           [](const std::shared_ptr<PyStore>& self) {
             // The same arguments as keys() called with none, so both loops give the same result.
             return MakeIterator(self, py::none(), py::none(), py::none(),
                                 false, false, false, false, 0, Yield::kKeys);
           })
      .def(
          "keys",
          [](const std::shared_ptr<PyStore>& self, const py::object& prefix,
             const py::object& start, const py::object& stop, bool reverse,
             bool raw, bool live, size_t batch_size) {
            // The fixed false is decode, which keys does not offer.
            return MakeIterator(self, prefix, start, stop, reverse, raw,
                                false, live, batch_size, Yield::kKeys);
          },
          py::kw_only(), py::arg("prefix") = py::none(),
          py::arg("start") = py::none(), py::arg("stop") = py::none(),
          py::arg("reverse") = false, py::arg("raw") = false,
          py::arg("live") = false, py::arg("batch_size") = 0, Doc("Store.keys"))
      .def(
          "values",
          [](const std::shared_ptr<PyStore>& self, const py::object& prefix,
             const py::object& start, const py::object& stop, bool reverse,
             bool decode, size_t batch_size) {
            // The first fixed false is raw, the second live.
            return MakeIterator(self, prefix, start, stop, reverse, false,
                                decode, false, batch_size, Yield::kValues);
          },
          py::kw_only(), py::arg("prefix") = py::none(),
          py::arg("start") = py::none(), py::arg("stop") = py::none(),
          py::arg("reverse") = false, py::arg("decode") = false,
          py::arg("batch_size") = 0, Doc("Store.values"))
      .def(
          "items",
          [](const std::shared_ptr<PyStore>& self, const py::object& prefix,
             const py::object& start, const py::object& stop, bool reverse,
             bool raw, bool decode, size_t batch_size) {
            // Here raw and decode both come from the caller, and only live is fixed at false.
            return MakeIterator(self, prefix, start, stop, reverse, raw,
                                decode, false, batch_size, Yield::kItems);
          },
          py::kw_only(), py::arg("prefix") = py::none(),
          py::arg("start") = py::none(), py::arg("stop") = py::none(),
          py::arg("reverse") = false, py::arg("raw") = false,
          py::arg("decode") = false, py::arg("batch_size") = 0, Doc("Store.items"));
}

}  // namespace corvane::python
