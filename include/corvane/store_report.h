// Copyright (c) corvane developers.
//
// StoreReport: every figure Store::GetReport gathers about a store in one
// walk of its records over one snapshot, with the bytes of its files and
// RocksDB's cheap estimates. Figures() is the one table of the figures'
// names: the Python dicts, the command line, the server's INFO and
// CORVANE.* replies and the Prometheus collector all print each figure
// under the name and with the meaning given there.
//
// Value bytes are counted before compression, from each object's
// recorded size_bytes.

#ifndef CORVANE_STORE_REPORT_H_
#define CORVANE_STORE_REPORT_H_

#include <cstdint>
#include <vector>

#include "corvane/health_stats.h"

namespace corvane {

struct StoreReport {
  // --- From the walk, over one snapshot.
  // Entries in the key family; of them, live keys, whose object exists
  // (the sum of the reference counts), and dangling keys, whose object
  // maintenance removed (Sweep, Prune, EvictLRU; RemoveDanglingKeys
  // removes them).
  uint64_t total_keys = 0;
  uint64_t live_keys = 0;
  uint64_t dangling_keys = 0;
  // Objects with a well-formed reference count, orphans included; of
  // them, orphaned objects (count 0, left for Sweep) and expired objects
  // (older than default_ttl_seconds; 0 when no time to live is set).
  uint64_t total_objects = 0;
  uint64_t orphaned_objects = 0;
  uint64_t expired_objects = 0;
  // Sum of size_bytes over the objects whose metadata was read: each
  // distinct value once. Also what GetTotalStoreBytes counts (since open).
  uint64_t total_bytes = 0;
  // The bytes the keys' values would take if every key held its own copy:
  // the sum over objects of reference count times size_bytes.
  uint64_t logical_bytes = 0;
  // logical_bytes - total_bytes, or 0 when orphans make total_bytes the
  // larger.
  uint64_t bytes_saved = 0;
  // total_keys / total_objects; 0.0 without objects.
  double dedup_ratio = 0.0;
  // logical_bytes / total_bytes; 0.0 when nothing is stored.
  double logical_to_total_ratio = 0.0;
  // Whole seconds since the earliest creation and since the latest
  // recorded access; 0 when no object has timestamps.
  uint64_t oldest_object_age_s = 0;
  uint64_t newest_access_age_s = 0;

  // --- From the files, as Store::GetDiskUsage reads them.
  uint64_t table_bytes = 0;
  uint64_t wal_bytes = 0;
  uint64_t disk_bytes = 0;

  // --- RocksDB's estimates and the running total, read after the walk.
  uint64_t keys_estimate = 0;
  uint64_t unique_values_estimate = 0;
  uint64_t live_bytes_estimate = 0;
  uint64_t running_total_bytes = 0;

  // --- When. The wall-clock time the walk began (microseconds since the
  // Unix epoch), and its age in whole seconds when the report was handed
  // out: 0 from GetReport, the time since from GetLastReport.
  uint64_t taken_at_us = 0;
  uint64_t report_age_s = 0;

  // Where a figure is shown, as bits of Figure::groups: kHealth, the
  // figures of HealthStats (Store.get_health(), CORVANE.HEALTH, INFO
  // health); kSpace, those of Store.space_usage() (CORVANE.SPACE, INFO
  // space); kEstimate, the cheap estimates (beside kSpace on the server,
  // `stats` on the command line); kGauge, what an operator watches (INFO's
  // store section, the Prometheus collector), taken from the last report.
  enum Group : unsigned {
    kHealth = 1u << 0,
    kSpace = 1u << 1,
    kEstimate = 1u << 2,
    kGauge = 1u << 3,
  };

  // One figure: its name, the groups that show it, its value (a count, or
  // a ratio when is_ratio) and what it means, in words.
  struct Figure {
    const char* name;
    unsigned groups;
    bool is_ratio;
    uint64_t count;
    double ratio;
    const char* meaning;
  };

  // Every figure above but taken_at_us, in this order: the figures of
  // HealthStats in its order, then the keys, bytes, files, estimates and
  // report_age_s.
  std::vector<Figure> Figures() const;

  // The figures of HealthStats, which share their names and meanings.
  HealthStats Health() const;
};

}  // namespace corvane

#endif  // CORVANE_STORE_REPORT_H_
