// Copyright (c) corvane developers.
//
// The column families of a store, in the order they are opened. The
// default family comes first and is never read or written.

#ifndef CORVANE_INTERNAL_COLUMN_FAMILIES_H_
#define CORVANE_INTERNAL_COLUMN_FAMILIES_H_

#include <array>
#include <string_view>

namespace corvane::internal {

// user key -> object id
inline constexpr std::string_view kUserKvFamily = "corvane_user_kv";
// object id -> stored value
inline constexpr std::string_view kObjectStoreFamily = "corvane_object_store";
// content hash -> object id
inline constexpr std::string_view kDedupIndexFamily = "corvane_dedup_index";
// object id -> reference count (8 bytes LE)
inline constexpr std::string_view kRefcountFamily = "corvane_refcount";
// object id -> serialized ObjectMeta
inline constexpr std::string_view kObjectMetaFamily = "corvane_object_meta";
// LRU key (time BE + object id) -> empty
inline constexpr std::string_view kLruIndexFamily = "corvane_lru_index";

// The six named families in open order (after the default family).
inline constexpr std::array<std::string_view, 6> kStoreFamilies = {
    kUserKvFamily,    kObjectStoreFamily, kDedupIndexFamily,
    kRefcountFamily,  kObjectMetaFamily,  kLruIndexFamily};

}  // namespace corvane::internal

#endif  // CORVANE_INTERNAL_COLUMN_FAMILIES_H_
