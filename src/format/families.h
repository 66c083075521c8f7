// Copyright (c) corvane developers.
//
// The column families of a store: their names on disk, in the order they
// are opened, and the handles of an open store. The default family comes
// first and is never read or written.

#ifndef CORVANE_FORMAT_FAMILIES_H_
#define CORVANE_FORMAT_FAMILIES_H_

#include <array>
#include <string_view>

namespace rocksdb {
class ColumnFamilyHandle;
}  // namespace rocksdb

namespace corvane::internal {

// user key -> object id
inline constexpr std::string_view kUserKvFamily = "corvane_user_kv";
// object id -> stored value
inline constexpr std::string_view kObjectStoreFamily = "corvane_object_store";
// content hash -> object id: the content-hash index
inline constexpr std::string_view kContentHashIndexFamily = "corvane_dedup_index";
// object id -> reference count (8 bytes LE)
inline constexpr std::string_view kRefcountFamily = "corvane_refcount";
// object id -> serialized ObjectMeta
inline constexpr std::string_view kObjectMetaFamily = "corvane_object_meta";
// LRU key (time BE + object id) -> empty
inline constexpr std::string_view kLruIndexFamily = "corvane_lru_index";

// The six named families in open order (after the default family).
inline constexpr std::array<std::string_view, 6> kStoreFamilies = {
    kUserKvFamily,    kObjectStoreFamily, kContentHashIndexFamily,
    kRefcountFamily,  kObjectMetaFamily,  kLruIndexFamily};

// The handles of the six families of an open store.
struct Families {
  rocksdb::ColumnFamilyHandle* user_kv = nullptr;
  rocksdb::ColumnFamilyHandle* object_store = nullptr;
  rocksdb::ColumnFamilyHandle* content_hash_index = nullptr;
  rocksdb::ColumnFamilyHandle* refcount = nullptr;
  rocksdb::ColumnFamilyHandle* object_meta = nullptr;
  // RemoveObject accepts null here and then leaves the LRU entry alone.
  rocksdb::ColumnFamilyHandle* lru_index = nullptr;
};

}  // namespace corvane::internal

#endif  // CORVANE_FORMAT_FAMILIES_H_
