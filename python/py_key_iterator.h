// Copyright (c) corvane developers.
//
// PyKeyIterator: the native side of the Python class corvane.Store.Iterator,
// which Store.keys(), values(), items() and iter(store) return. It reads
// the store through one KeyCursor (one snapshot for the iterator's life) in
// batches, releasing the GIL once per batch, and hands the batch out one
// entry per __next__.
//
// Keys come as str when they are UTF-8 and as bytes otherwise (always as
// bytes with `raw`), so that one key never fails a listing; values as
// bytes, or with `decode` as str when they are UTF-8 (bytes otherwise).
//
// Lifetime: the iterator holds its store (the PyStore) alive. Closing the
// store detaches the iterator's cursor from the database first
// (Store::NewKeyCursor), and the iterator's next step raises ValueError
// "Store is closed". The cursor (its snapshot with it) is released as soon
// as the range is read to its end, or when the iterator is destroyed.
//
// Threads: an iterator is used by one thread at a time; a __next__ that
// finds another thread inside the same iterator's read raises ValueError
// "iterator already executing", as a generator does.

#ifndef CORVANE_PYTHON_PY_KEY_ITERATOR_H_
#define CORVANE_PYTHON_PY_KEY_ITERATOR_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "corvane/key_cursor.h"
#include "py_store.h"

namespace corvane::python {

namespace py = pybind11;

class PyKeyIterator {
 public:
  enum class Yield { kKeys, kValues, kItems };

  // Keys read per batch: large enough that the per-batch costs (taking the
  // lock, releasing the GIL) vanish, small enough to keep memory flat.
  static constexpr size_t kDefaultBatchKeys = 1024;

  // Opens the cursor at once, so that the snapshot is the one of this call.
  // Raises as PyStore::OpenCursor does.
  PyKeyIterator(std::shared_ptr<PyStore> store, KeyCursorOptions options,
                Yield yield, bool raw, bool decode, size_t batch_keys);
  PyKeyIterator(const PyKeyIterator&) = delete;
  PyKeyIterator& operator=(const PyKeyIterator&) = delete;

  // The next key, value or (key, value) pair; raises StopIteration at the
  // end, ValueError "Store is closed" once the store is closed, or the
  // mapped status of a read error.
  py::object Next();

 private:
  // Reads the next batch into batch_ (empty at the end of the range, when
  // done_ is set too).
  void Fill();
  py::object KeyObject(const std::string& key) const;
  py::object ValueObject(const std::string& value) const;

  std::shared_ptr<PyStore> store_;
  // Null once the range is read or a read failed.
  std::unique_ptr<KeyCursor> cursor_;
  const Yield yield_;
  const bool raw_;
  const bool decode_;
  const size_t batch_keys_;
  py::list batch_;
  size_t next_ = 0;
  bool done_ = false;
  bool busy_ = false;
};

}  // namespace corvane::python

#endif  // CORVANE_PYTHON_PY_KEY_ITERATOR_H_
