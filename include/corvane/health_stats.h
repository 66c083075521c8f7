// Copyright (c) corvane developers.
//
// HealthStats: the figures Store::GetHealth gathers over one snapshot.

#ifndef CORVANE_HEALTH_STATS_H_
#define CORVANE_HEALTH_STATS_H_

#include <cstdint>

namespace corvane {

struct HealthStats {
  // Entries in the key family, including keys whose object was removed by
  // maintenance.
  uint64_t total_keys = 0;
  // Objects with a well-formed reference count, orphans included.
  uint64_t total_objects = 0;
  // Sum of size_bytes over objects whose metadata could be read.
  uint64_t total_bytes = 0;
  // Objects older than default_ttl_seconds; 0 when no time to live is set.
  uint64_t expired_objects = 0;
  // Objects whose reference count is 0.
  uint64_t orphaned_objects = 0;
  // Whole seconds since the earliest creation time; 0 when none.
  uint64_t oldest_object_age_s = 0;
  // Whole seconds since the latest recorded access; 0 when none.
  uint64_t newest_access_age_s = 0;
  // total_keys / total_objects; 0.0 when there are no objects.
  double dedup_ratio = 0.0;
};

}  // namespace corvane

#endif  // CORVANE_HEALTH_STATS_H_
