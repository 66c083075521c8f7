// Copyright (c) corvane developers.

#include "py_key_iterator.h"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "exceptions.h"

namespace corvane::python {
namespace {

// `bytes` as str when it is UTF-8, else as bytes.
py::object TextOrBytes(const std::string& bytes) {
  // The null error mode means strict decoding: one invalid sequence makes the whole result null
  // instead of being replaced.
  PyObject* text = PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (text != nullptr) return py::reinterpret_steal<py::object>(text);
  // The failed decode left a Python error pending; it must be cleared before an object is returned
  // as a success.
  PyErr_Clear();
  return py::bytes(bytes);
}

}  // namespace

PyKeyIterator::PyKeyIterator(std::shared_ptr<PyStore> store,
                             KeyCursorOptions options, Yield yield, bool raw,
                             bool decode, size_t batch_keys)
    : store_(std::move(store)),
      yield_(yield),
      raw_(raw),
      decode_(decode),
      batch_keys_(batch_keys == 0 ? kDefaultBatchKeys : batch_keys) {
  // Derived from yield, whatever the caller set, so that the cursor reads values exactly when Fill
  // asks for them.
  options.values = yield != Yield::kKeys;
  cursor_ = store_->OpenCursor(options);
}

py::object PyKeyIterator::KeyObject(const std::string& key) const {
  if (raw_) return py::bytes(key);
  return TextOrBytes(key);
}

py::object PyKeyIterator::ValueObject(const std::string& value) const {
  if (decode_) return TextOrBytes(value);
  return py::bytes(value);
}

void PyKeyIterator::Fill() {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  bool finished = false;
  // Set while the GIL is still held. WithCursor releases it for the read, and another thread
  // entering Next then finds the flag.
  busy_ = true;
  rocksdb::Status status;
  try {
    status = store_->WithCursor(*cursor_, [&](KeyCursor& cursor) {
      rocksdb::Status s = cursor.Next(
          batch_keys_, &keys, yield_ == Yield::kKeys ? nullptr : &values);
      finished = cursor.Done();
      return s;
    });
  } catch (...) {
    // WithCursor throws if the store was closed meanwhile; a flag left set would make every later
    // Next report a running read.
    busy_ = false;
    throw;
  }
  busy_ = false;
  // The last read may bring entries and the end together: these are still converted below and
  // handed out before Next stops. After a failed read ThrowIfError leaves here, and with done_ set
  // a further Next ends the iteration.
  if (!status.ok() || finished) {
    // The snapshot goes as soon as the range is read, not when the
    // iterator is collected.
    done_ = true;
    cursor_.reset();
    ThrowIfError(status);
  }
  py::list batch(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    switch (yield_) {
      case Yield::kKeys:
        batch[i] = KeyObject(keys[i]);
        break;
      case Yield::kValues:
        batch[i] = ValueObject(values[i]);
        break;
      case Yield::kItems:
        batch[i] = py::make_tuple(KeyObject(keys[i]), ValueObject(values[i]));
        break;
    }
  }
  batch_ = std::move(batch);
  next_ = 0;
}

py::object PyKeyIterator::Next() {
  if (busy_) throw py::value_error("iterator already executing");
  // Also when entries read before the close are still buffered: a closed
  // store yields nothing more.
  if (store_->Closed()) throw py::value_error("Store is closed");
  // A loop, since a read may leave the batch empty: the size is tested again, and then done_
  // decides between stopping and reading on.
  while (next_ >= static_cast<size_t>(PyList_GET_SIZE(batch_.ptr()))) {
    if (done_) throw py::stop_iteration();
    Fill();
  }
  PyObject* item = PyList_GET_ITEM(batch_.ptr(), next_);
  ++next_;
  // PyList_GET_ITEM gives a borrowed reference; the caller needs one of its own, because the next
  // Fill replaces batch_.
  return py::reinterpret_borrow<py::object>(item);
}

}  // namespace corvane::python
