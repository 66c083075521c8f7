// Copyright (c) corvane developers.
//
// The store's figures as INFO and the CORVANE.* commands report them.

#ifndef CORVANE_SERVER_STORE_FIGURES_H_
#define CORVANE_SERVER_STORE_FIGURES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvane/store.h"
#include "rocksdb/status.h"

namespace corvane::server {

// A named figure: an integer, or a double when is_double.
struct Figure {
  std::string name;
  uint64_t integer = 0;
  double real = 0.0;
  bool is_double = false;
};

// Store::GetHealth's figures, by the names of HealthStats' fields, except
// that its keys-over-objects ratio is "keys_per_object": "dedup_ratio"
// means logical over stored bytes wherever corvane prints it (see
// SpaceFigures). Cost: GetHealth's, a walk of the whole store.
rocksdb::Status HealthFigures(const Store& store, std::vector<Figure>* out);

// Space: Store::GetSpaceUsage's figures by the names of SpaceUsage's
// fields ("logical_bytes", "stored_bytes", "bytes_saved", "dedup_ratio",
// "total_keys", "live_keys", "dangling_keys", "objects",
// "orphaned_objects", "table_bytes", "wal_bytes"), then "value_bytes" (the
// running total of stored values), "live_bytes_estimate" (RocksDB's
// estimate of live data) and "disk_bytes" (the files under the store's
// directory). Cost: GetSpaceUsage's walk of the whole store and a listing
// of the directory.
rocksdb::Status SpaceFigures(const Store& store, const std::string& db_path,
                             std::vector<Figure>* out);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_STORE_FIGURES_H_
