// Copyright (c) corvane developers.
//
// The column families of a store: their names on disk, in the order they
// are opened, and the handles of an open store. The default family comes
// first and is never read or written.
//
// The six store families exist in every store. The two key-expiry
// families came later: an open for writing adds them to a store that
// lacks them (an empty family costs a few bytes in the MANIFEST), and a
// reader of such a store opens without them and finds no key expiring.
// A build that predates them refuses a store that has them ("not a
// store: the database has a column family named ...").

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

// user key -> the key's expiry time (8 bytes LE); only keys that expire
inline constexpr std::string_view kKeyExpiryFamily = "corvane_key_expiry";
// expiry key (time BE + user key) -> empty: the key expiries by time
inline constexpr std::string_view kExpiryIndexFamily = "corvane_expiry_index";

// The key-expiry families, opened after kStoreFamilies in this order.
inline constexpr std::array<std::string_view, 2> kKeyExpiryFamilies = {
    kKeyExpiryFamily, kExpiryIndexFamily};

// The handles of the six families of an open store.
struct Families {
  rocksdb::ColumnFamilyHandle* user_kv = nullptr;
  rocksdb::ColumnFamilyHandle* object_store = nullptr;
  rocksdb::ColumnFamilyHandle* content_hash_index = nullptr;
  rocksdb::ColumnFamilyHandle* refcount = nullptr;
  rocksdb::ColumnFamilyHandle* object_meta = nullptr;
  // RemoveObject accepts null here and then leaves the LRU entry alone.
  rocksdb::ColumnFamilyHandle* lru_index = nullptr;
  // Both null for a reader of a store written before the key-expiry
  // families existed: such a store holds no key expiry.
  rocksdb::ColumnFamilyHandle* key_expiry = nullptr;
  rocksdb::ColumnFamilyHandle* expiry_index = nullptr;
};

}  // namespace corvane::internal

#endif  // CORVANE_FORMAT_FAMILIES_H_
