// Copyright (c) corvane developers.
//
// The walk of Sweep, Prune and GetReport: the reference counts in id
// order, with each object's metadata read beside them.

#ifndef CORVANE_MAINTENANCE_COUNT_SCAN_H_
#define CORVANE_MAINTENANCE_COUNT_SCAN_H_

#include <memory>

#include "format/records.h"
#include "rocksdb/db.h"
#include "store/context.h"
#include "util/scan.h"

namespace corvane::internal {

// Reads object metadata for ids asked in ascending byte order, by walking
// the metadata family forward beside the caller's own scan: a scan of the
// counts (keyed by the same ids) that needs each object's metadata pays
// one step of a second iterator per object instead of a point read,
// several times dearer. Given the scan's read options (its snapshot), it
// finds what point reads would. A read error ends the walk: every later
// id reads as absent, and status() returns the error, which the caller's
// scan returns as its own.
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

  // OK, or the read error that ended the walk.
  rocksdb::Status status() const {
    return started_ ? it_->status() : rocksdb::Status::OK();
  }

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
  bool started_ = false;
};

// Calls visit(count_record, metas) for each record of the count family
// read with `read_options` (a snapshot), in id order, while visit returns
// true; `metas` finds the metadata of the record's object
// (OrderedMetaReader::Find with count_record.key()). Returns the first
// read error of the walk or of the metadata reads, else OK.
template <typename Visit>
rocksdb::Status ScanCountsWithMeta(const StoreContext& ctx,
                                   const rocksdb::ReadOptions& read_options,
                                   Visit&& visit) {
  OrderedMetaReader metas(ctx.db, read_options, ctx.families.object_meta);
  rocksdb::Status s =
      ScanFamily(ctx.db, read_options, ctx.families.refcount,
                 [&](const rocksdb::Iterator& it) { return visit(it, metas); });
  return s.ok() ? metas.status() : s;
}

}  // namespace corvane::internal

#endif  // CORVANE_MAINTENANCE_COUNT_SCAN_H_
