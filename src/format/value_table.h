// Copyright (c) corvane developers.
//
// WriteValueTable: writes a RocksDB table file (block-based format,
// format_version 5, CRC-32C block checksums, no compression, no filter)
// that holds exactly one record of the values family: `value` under
// `object_id`, at sequence number 0, with the properties that RocksDB's
// IngestExternalFile asks of an external file (version 2, global sequence
// number 0). The record is the one a put writes through a WriteBatch; only
// the file that carries it differs from one a memtable flush writes (that
// one zstd-compresses its blocks; readers take either, a block records how
// it was stored).
//
// Memory: the value is written straight from `value` and checksummed in
// place; the rest of the file is a few hundred bytes. RocksDB's own table
// builder copies a record into its block buffer and again when it closes
// the block, which for one huge value is two more copies of it.
//
// The file is written through `fs` (the file system beneath the store's
// database), created anew (an existing file at `path` is an error), synced
// before the call returns OK, and removed again when writing fails. Errors:
// IOError naming the path and the system's reason ("No space left on
// device" on a full disk); InvalidArgument when the value is too large for
// one block (4 GiB less a few bytes). Any thread.

#ifndef CORVANE_FORMAT_VALUE_TABLE_H_
#define CORVANE_FORMAT_VALUE_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rocksdb/file_system.h"
#include "rocksdb/status.h"

namespace corvane::internal {

// The largest value a value table holds: a block's offsets are 32-bit.
inline constexpr uint64_t kMaxValueTableValueBytes = 0xffff0000u;

rocksdb::Status WriteValueTable(rocksdb::FileSystem* fs,
                                const std::string& path,
                                std::string_view object_id,
                                std::string_view value);

}  // namespace corvane::internal

#endif  // CORVANE_FORMAT_VALUE_TABLE_H_
