// Copyright (c) corvane developers.
//
// The file, in order: the data block (the one entry, its restart array),
// the properties block, the metaindex block (naming the properties), the
// index block (one entry naming the data block), the footer. Each block is
// followed by RocksDB's 5-byte trailer: the compression type (0, none) and
// the masked CRC-32C of the block and that type byte.

#include "format/value_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::internal {

namespace {

// Table format constants of RocksDB's block-based tables.
constexpr uint32_t kFormatVersion = 5;
constexpr uint64_t kBlockBasedTableMagic = 0x88e241b785f4cff7ull;
constexpr char kNoCompression = 0;
constexpr char kChecksumCrc32c = 1;
constexpr size_t kMaxBlockHandleBytes = 20;
// The packed sequence number (0) and type (a value) of an internal key.
constexpr uint64_t kValueAtSequenceZero = 1;
// Property values of a file made for IngestExternalFile.
constexpr uint32_t kExternalFileVersion = 2;
constexpr uint32_t kUnknownFamilyId = 0x7fffffff;
constexpr uint32_t kBinarySearchIndex = 0;
// Largest bytes handed to the file in one append.
constexpr size_t kWriteChunk = 8u << 20;

void PutVarint64(std::string* dst, uint64_t v) {
  while (v >= 0x80) {
    dst->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  dst->push_back(static_cast<char>(v));
}

struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;  // without the trailer
  void EncodeTo(std::string* dst) const {
    PutVarint64(dst, offset);
    PutVarint64(dst, size);
  }
};

// The header of a block entry that shares nothing with the previous key.
void PutEntryHeader(std::string* dst, size_t key_bytes, size_t value_bytes) {
  PutVarint64(dst, 0);
  PutVarint64(dst, key_bytes);
  PutVarint64(dst, value_bytes);
}

// A block of `entries` (sorted), each a restart point.
std::string MakeBlock(const std::map<std::string, std::string>& entries) {
  std::string block;
  std::string restarts;
  for (const auto& [key, value] : entries) {
    PutFixed32LE(&restarts, static_cast<uint32_t>(block.size()));
    PutEntryHeader(&block, key.size(), value.size());
    block += key;
    block += value;
  }
  block += restarts;
  PutFixed32LE(&block, static_cast<uint32_t>(entries.size()));
  return block;
}

std::string VarintString(uint64_t v) {
  std::string out;
  PutVarint64(&out, v);
  return out;
}

std::string Fixed32String(uint32_t v) {
  std::string out;
  PutFixed32LE(&out, v);
  return out;
}

class TableFile {
 public:
  TableFile(rocksdb::FileSystem* fs, const std::string& path)
      : fs_(fs), path_(path) {}
  ~TableFile() {
    if (file_ != nullptr) file_->Close(io_, nullptr).PermitUncheckedError();
    if (!kept_) fs_->DeleteFile(path_, io_, nullptr).PermitUncheckedError();
  }

  rocksdb::Status Create() {
    rocksdb::IOStatus exists = fs_->FileExists(path_, io_, nullptr);
    if (exists.ok()) {
      kept_ = true;  // not this call's file
      return rocksdb::Status::IOError(path_, std::strerror(EEXIST));
    }
    if (!exists.IsNotFound()) {
      kept_ = true;
      return exists;
    }
    return fs_->NewWritableFile(path_, rocksdb::FileOptions(), &file_, nullptr);
  }

  // Appends `data`, folding it into the running block checksum.
  rocksdb::Status Append(std::string_view data) {
    crc_ = Crc32cExtend(crc_, data.data(), data.size());
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kWriteChunk);
      rocksdb::IOStatus s =
          file_->Append(rocksdb::Slice(data.data(), n), io_, nullptr);
      if (!s.ok()) return s;
      data.remove_prefix(n);
      offset_ += n;
    }
    return rocksdb::Status::OK();
  }

  // Begins a block at the current offset.
  void StartBlock() {
    block_start_ = offset_;
    crc_ = 0;
  }
  // Ends the block with its trailer; *handle names it.
  rocksdb::Status EndBlock(BlockHandle* handle) {
    handle->offset = block_start_;
    handle->size = offset_ - block_start_;
    const char type = kNoCompression;
    const uint32_t crc = Crc32cExtend(crc_, &type, 1);
    std::string trailer(1, type);
    PutFixed32LE(&trailer, Crc32cMask(crc));
    return Append(trailer);
  }
  rocksdb::Status WriteBlock(std::string_view block, BlockHandle* handle) {
    StartBlock();
    rocksdb::Status s = Append(block);
    return s.ok() ? EndBlock(handle) : s;
  }

  rocksdb::Status Sync() {
    rocksdb::IOStatus s = file_->Fsync(io_, nullptr);
    rocksdb::IOStatus closed = file_->Close(io_, nullptr);
    file_.reset();
    if (!s.ok()) return s;
    if (!closed.ok()) return closed;
    kept_ = true;
    return rocksdb::Status::OK();
  }

  uint64_t offset() const { return offset_; }

 private:
  rocksdb::FileSystem* const fs_;
  const std::string path_;
  const rocksdb::IOOptions io_;
  std::unique_ptr<rocksdb::FSWritableFile> file_;
  bool kept_ = false;
  uint64_t offset_ = 0;
  uint64_t block_start_ = 0;
  uint32_t crc_ = 0;
};

// The table's properties block, for a file whose one record has key
// `internal_key` and `value_bytes` of value, in a data block of
// `data_bytes` and an index block of `index_bytes` (trailers included).
std::string PropertiesBlock(const std::string& internal_key,
                            uint64_t value_bytes, uint64_t data_bytes,
                            uint64_t index_bytes) {
  std::string zero_seqno;
  PutFixed64LE(&zero_seqno, 0);
  const std::map<std::string, std::string> properties = {
      {"rocksdb.block.based.table.index.type", Fixed32String(kBinarySearchIndex)},
      {"rocksdb.block.based.table.prefix.filtering", "0"},
      {"rocksdb.block.based.table.whole.key.filtering", "0"},
      {"rocksdb.column.family.id", VarintString(kUnknownFamilyId)},
      {"rocksdb.column.family.name", ""},
      {"rocksdb.comparator", "leveldb.BytewiseComparator"},
      {"rocksdb.compression", "NoCompression"},
      {"rocksdb.data.size", VarintString(data_bytes)},
      {"rocksdb.external_sst_file.global_seqno", zero_seqno},
      {"rocksdb.external_sst_file.version", Fixed32String(kExternalFileVersion)},
      {"rocksdb.filter.size", VarintString(0)},
      {"rocksdb.fixed.key.length", VarintString(0)},
      {"rocksdb.index.key.is.user.key", VarintString(0)},
      {"rocksdb.index.size", VarintString(index_bytes)},
      {"rocksdb.index.value.is.delta.encoded", VarintString(0)},
      {"rocksdb.num.data.blocks", VarintString(1)},
      {"rocksdb.num.deletions", VarintString(0)},
      {"rocksdb.num.entries", VarintString(1)},
      {"rocksdb.num.merge.operands", VarintString(0)},
      {"rocksdb.num.range-deletions", VarintString(0)},
      {"rocksdb.raw.key.size", VarintString(internal_key.size())},
      {"rocksdb.raw.value.size", VarintString(value_bytes)},
  };
  return MakeBlock(properties);
}

// Streams the data block into `file`: entry header and key, the value in
// place, then the restart array (one restart, at offset 0). Its handle
// goes to *data.
rocksdb::Status WriteDataBlock(TableFile* file, const std::string& internal_key,
                               std::string_view value, BlockHandle* data) {
  std::string head;
  PutEntryHeader(&head, internal_key.size(), value.size());
  head += internal_key;
  std::string tail;
  PutFixed32LE(&tail, 0);
  PutFixed32LE(&tail, 1);
  file->StartBlock();
  rocksdb::Status s = file->Append(head);
  if (s.ok()) s = file->Append(value);
  if (s.ok()) s = file->Append(tail);
  if (s.ok()) s = file->EndBlock(data);
  return s;
}

// The footer: checksum type, the two handles padded to their largest
// encoding, the format version and the magic number.
std::string Footer(const BlockHandle& metaindex, const BlockHandle& index) {
  std::string footer(1, kChecksumCrc32c);
  metaindex.EncodeTo(&footer);
  index.EncodeTo(&footer);
  footer.resize(1 + 2 * kMaxBlockHandleBytes, '\0');
  PutFixed32LE(&footer, kFormatVersion);
  PutFixed64LE(&footer, kBlockBasedTableMagic);
  return footer;
}

}  // namespace

rocksdb::Status WriteValueTable(rocksdb::FileSystem* fs,
                                const std::string& path,
                                std::string_view object_id,
                                std::string_view value) {
  if (value.size() > kMaxValueTableValueBytes) {
    return rocksdb::Status::InvalidArgument("value is too large");
  }
  std::string internal_key(object_id);
  PutFixed64LE(&internal_key, kValueAtSequenceZero);

  TableFile file(fs, path);
  rocksdb::Status s = file.Create();
  if (!s.ok()) return s;
  BlockHandle data;
  s = WriteDataBlock(&file, internal_key, value, &data);
  if (!s.ok()) return s;

  // The index: one entry, keyed by the data block's last (only) key.
  std::string data_handle;
  data.EncodeTo(&data_handle);
  const std::string index_block = MakeBlock({{internal_key, data_handle}});
  constexpr uint64_t kTrailerBytes = 5;

  BlockHandle properties_handle;
  s = file.WriteBlock(
      PropertiesBlock(internal_key, value.size(), data.size + kTrailerBytes,
                      index_block.size() + kTrailerBytes),
      &properties_handle);
  if (!s.ok()) return s;
  std::string properties_value;
  properties_handle.EncodeTo(&properties_value);
  BlockHandle metaindex;
  s = file.WriteBlock(MakeBlock({{"rocksdb.properties", properties_value}}),
                      &metaindex);
  if (!s.ok()) return s;
  BlockHandle index;
  s = file.WriteBlock(index_block, &index);
  if (!s.ok()) return s;
  s = file.Append(Footer(metaindex, index));
  if (!s.ok()) return s;
  return file.Sync();
}

}  // namespace corvane::internal
