// Copyright (c) corvane developers.
//
// The table of the store's figures: each figure's one name, where it is
// shown, and what it means.

#include "corvane/store_report.h"

namespace corvane {

// Builds the list anew on each call from the report's current fields, so a list taken earlier does
// not follow later changes to the report. A figure shown in several groups has one row with the
// groups' bits combined, so a reader picks rows by testing bits and meets no duplicates.
std::vector<StoreReport::Figure> StoreReport::Figures() const {
  constexpr unsigned kHealthSpaceGauge = kHealth | kSpace | kGauge;
  // The initializer is positional and must follow the member order of Figure. The false marks an
  // integer row: the value stays a uint64_t, since a double would lose exactness above 2^53.
  auto count = [](const char* name, unsigned groups, uint64_t value,
                  const char* meaning) {
    return Figure{name, groups, false, value, 0.0, meaning};
  };
  // The true marks a row whose value is the double. Passed through count, a ratio of 2.5 would be
  // cut to 2.
  auto ratio = [](const char* name, unsigned groups, double value,
                  const char* meaning) {
    return Figure{name, groups, true, 0, value, meaning};
  };
  // The two ratios differ when values differ in size: three keys on a 10-byte value and one on a
  // 90-byte value give dedup_ratio 4 / 2 = 2.0, but logical_to_total_ratio 120 / 100 = 1.2.
  return {
      count("total_keys", kHealthSpaceGauge, total_keys,
            "keys, dangling keys included"),
      count("total_objects", kHealthSpaceGauge, total_objects,
            "distinct stored values, orphans included"),
      count("total_bytes", kHealthSpaceGauge, total_bytes,
            "bytes of the distinct values, each once (before compression)"),
      count("expired_objects", kHealth, expired_objects,
            "objects past the time to live"),
      count("orphaned_objects", kHealth | kSpace, orphaned_objects,
            "values no key names, left for sweep"),
      count("oldest_object_age_s", kHealth, oldest_object_age_s,
            "seconds since the oldest value was stored"),
      count("newest_access_age_s", kHealth, newest_access_age_s,
            "seconds since the latest recorded read"),
      ratio("dedup_ratio", kHealth, dedup_ratio,
            "total_keys / total_objects: keys per stored value"),
      count("live_keys", kSpace, live_keys, "keys whose value is stored"),
      count("dangling_keys", kSpace, dangling_keys,
            "keys whose value maintenance removed"),
      count("logical_bytes", kSpace | kGauge, logical_bytes,
            "bytes of every key's value, as if each key held its own copy"),
      count("bytes_saved", kSpace, bytes_saved,
            "logical_bytes - total_bytes"),
      ratio("logical_to_total_ratio", kSpace, logical_to_total_ratio,
            "logical_bytes / total_bytes: the saving of deduplication"),
      count("table_bytes", kSpace, table_bytes,
            "live table files (compressed)"),
      count("wal_bytes", kSpace, wal_bytes, "write-ahead log files"),
      count("disk_bytes", kSpace | kGauge, disk_bytes,
            "every file of the store's directory (tables, logs, manifests, "
            "RocksDB's info logs)"),
      count("keys_estimate", kEstimate, keys_estimate,
            "RocksDB's estimate of total_keys"),
      count("unique_values_estimate", kEstimate, unique_values_estimate,
            "RocksDB's estimate of total_objects"),
      count("live_bytes_estimate", kEstimate, live_bytes_estimate,
            "RocksDB's estimate of the live bytes of every record"),
      count("running_total_bytes", kEstimate, running_total_bytes,
            "total_bytes as counted by this handle's writes since open "
            "(Store.total_bytes)"),
      count("report_age_s", kGauge, report_age_s,
            "seconds since the report's walk began"),
  };
}

// Only copies fields and reads no records, so after a walk that ended early it passes on the
// partial figures, as GetHealth relies on.
HealthStats StoreReport::Health() const {
  HealthStats stats;
  stats.total_keys = total_keys;
  stats.total_objects = total_objects;
  stats.total_bytes = total_bytes;
  stats.expired_objects = expired_objects;
  stats.orphaned_objects = orphaned_objects;
  stats.oldest_object_age_s = oldest_object_age_s;
  stats.newest_access_age_s = newest_access_age_s;
  // This is keys per object, whereas the dedup_ratio of GetSpaceUsage divides bytes, as
  // logical_to_total_ratio does here.
  stats.dedup_ratio = dedup_ratio;
  return stats;
}

}  // namespace corvane
