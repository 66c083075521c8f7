// Copyright (c) corvane developers.

#ifndef CORVANE_INTERNAL_ORDERED_META_READER_H_
#define CORVANE_INTERNAL_ORDERED_META_READER_H_

#include <memory>

#include "internal/object_meta.h"
#include "rocksdb/db.h"

namespace corvane::internal {

// Reads object metadata for ids asked in ascending byte order, by walking
// the metadata family forward beside the caller's own scan: a scan of the
// counts (keyed by the same ids) that needs each object's metadata pays
// one step of a second iterator per object instead of a point read,
// several times dearer. Given the scan's read options (its snapshot), it
// finds what point reads would; an iterator error ends it, and every later
// id reads as absent.
class OrderedMetaReader {
 public:
  OrderedMetaReader(rocksdb::DB* db, const rocksdb::ReadOptions& read_options,
                    rocksdb::ColumnFamilyHandle* object_meta)
      : it_(db->NewIterator(read_options, object_meta)) {}
  OrderedMetaReader(const OrderedMetaReader&) = delete;
  OrderedMetaReader& operator=(const OrderedMetaReader&) = delete;

  // Parses the metadata of object `id` into *meta and returns true, or
  // returns false when there is none. `id` must not sort before the id of
  // the previous call. The first call positions the walk, so a reader
  // never asked reads nothing.
  bool Find(const rocksdb::Slice& id, ObjectMeta* meta) {
    if (!started_) {
      it_->SeekToFirst();
      started_ = true;
    }
    while (it_->Valid() && it_->key().compare(id) < 0) it_->Next();
    if (!it_->Valid() || it_->key() != id) return false;
    return ObjectMeta::Deserialize(it_->value().ToStringView(), meta);
  }

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
  bool started_ = false;
};

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_ORDERED_META_READER_H_
