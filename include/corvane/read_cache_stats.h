// Copyright (c) corvane developers.
//
// ReadCacheStats: what Store::GetReadCacheStats reports of the store's
// read cache, which answers Gets without reading the database (and so
// without RocksDB's block cache). A store opened read-only, as a
// follower, or with Options::read_cache_bytes 0 has none: every figure
// is then 0.

#ifndef CORVANE_READ_CACHE_STATS_H_
#define CORVANE_READ_CACHE_STATS_H_

#include <cstdint>

namespace corvane {

struct ReadCacheStats {
  // Lookups since open that the cache answered, and those it did not. A
  // Get looks up the key's object id and then, unless the key is missing,
  // the object's value: one or two lookups (GetMany: one or two a key).
  uint64_t hits = 0;
  uint64_t misses = 0;
  // The bytes its entries are charged now (keys, ids, values and a fixed
  // overhead each), and the bound set by Options::read_cache_bytes.
  uint64_t bytes_held = 0;
  uint64_t capacity_bytes = 0;
};

}  // namespace corvane

#endif  // CORVANE_READ_CACHE_STATS_H_
