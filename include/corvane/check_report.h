// Copyright (c) corvane developers.
//
// CheckReport: what Store::Check found when it walked the store's six
// families over one snapshot. Counters say how many of each kind were
// found; `problems` describes the first few faults in words.
//
// An "object" is an object id that has at least one of a value, a
// metadata record or a count record. Records that name an id with none of
// the three (a key, a content-hash entry, an LRU entry) point at a missing
// object.

#ifndef CORVANE_CHECK_REPORT_H_
#define CORVANE_CHECK_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct CheckReport {
  // At most this many descriptions are kept in `problems`; the counters
  // count every fault.
  static constexpr size_t kMaxProblems = 100;

  // --- What was walked.
  // Entries in the key family.
  uint64_t keys = 0;
  // Distinct object ids with a value, metadata or count record.
  uint64_t objects = 0;
  // Entries in the content-hash index and in the LRU index.
  uint64_t content_hash_entries = 0;
  uint64_t lru_entries = 0;
  // Sum of size_bytes over the objects whose metadata was found: what
  // Store::RecountTotalBytes would set the running total to.
  uint64_t total_bytes = 0;
  // Values re-read and re-hashed (only with verify_content).
  uint64_t values_verified = 0;

  // --- Expected states, not faults.
  // Keys whose object is gone. Sweep, Prune and EvictLRU remove objects
  // whole and leave their keys; a Get of such a key finds nothing.
  uint64_t dangling_keys = 0;
  // Objects whose content-hash entry names a newer object with the same
  // content: Put stores content afresh when the object holding it has
  // expired, and the expired object lives on for its own keys until
  // maintenance removes it. Also expired objects with no content-hash
  // entry at all: the newer object went first, and its removal took the
  // entry along.
  uint64_t superseded_objects = 0;

  // --- Faults.
  // Keys whose value is not a 16-byte object id.
  uint64_t malformed_keys = 0;
  // Objects lacking one of their records. An object without timestamps
  // (metadata in the legacy form) has no LRU entry, and that is not
  // counted here.
  uint64_t missing_values = 0;
  uint64_t missing_metadata = 0;
  uint64_t missing_counts = 0;
  // Objects whose content hash has no index entry naming them (or naming a
  // newer object with the same content, see superseded_objects).
  uint64_t missing_content_hash_entries = 0;
  uint64_t missing_lru_entries = 0;
  // Objects whose stored count differs from the number of keys that map
  // to them.
  uint64_t count_mismatches = 0;
  // Count records that are not 8 bytes; metadata records whose content
  // hash is not 32 bytes.
  uint64_t malformed_counts = 0;
  uint64_t malformed_metadata = 0;
  // Content-hash entries that name a missing object, and entries that name
  // an object whose metadata records a different content hash.
  uint64_t dangling_content_hash_entries = 0;
  uint64_t mismatched_content_hash_entries = 0;
  // Objects whose one LRU entry carries a time other than the metadata's
  // last_access_us (also counted when an object has several entries and
  // none of them carries that time).
  uint64_t lru_time_mismatches = 0;
  // LRU entries that name a missing object.
  uint64_t dangling_lru_entries = 0;
  // LRU entries beyond the one an object should have, and any LRU entry
  // of an object without timestamps.
  uint64_t extra_lru_entries = 0;
  // LRU keys that are not 8 time bytes followed by a 16-byte id.
  uint64_t malformed_lru_entries = 0;
  // Values whose length differs from the metadata's size_bytes (objects
  // with timestamps only: legacy metadata records no size).
  uint64_t size_mismatches = 0;
  // Values whose content hash, computed again as Put computes it (under
  // the store's current normalization mode and limit), differs from the
  // one in their metadata: the stored bytes changed after they were
  // written. Only with verify_content.
  uint64_t content_mismatches = 0;

  // One line per fault, in the order found, at most kMaxProblems of them;
  // ids, hashes and keys are written in hex.
  std::vector<std::string> problems;

  // What the write-ahead log recovery of an earlier open dropped, one
  // line per event with its time, the log file and the bytes dropped.
  // Only a torn end of the last log is ever dropped (a write cut short by
  // a crash; any other damage refuses the open), so these are not counted
  // as faults, but the writes in those bytes are gone.
  std::vector<std::string> recovery_drops;

  // Number of faults, summed over the fault counters.
  uint64_t faults() const {
    uint64_t sum = 0;
    for (const Counter& counter : Counters()) {
      if (counter.is_fault) sum += counter.value;
    }
    return sum;
  }

  // Every counter above with its field name, in declaration order, for
  // printing a report.
  struct Counter {
    const char* name;
    uint64_t value;
    bool is_fault;
  };
  std::vector<Counter> Counters() const {
    return {{"keys", keys, false},
            {"objects", objects, false},
            {"content_hash_entries", content_hash_entries, false},
            {"lru_entries", lru_entries, false},
            {"total_bytes", total_bytes, false},
            {"values_verified", values_verified, false},
            {"dangling_keys", dangling_keys, false},
            {"superseded_objects", superseded_objects, false},
            {"malformed_keys", malformed_keys, true},
            {"missing_values", missing_values, true},
            {"missing_metadata", missing_metadata, true},
            {"missing_counts", missing_counts, true},
            {"missing_content_hash_entries", missing_content_hash_entries, true},
            {"missing_lru_entries", missing_lru_entries, true},
            {"count_mismatches", count_mismatches, true},
            {"malformed_counts", malformed_counts, true},
            {"malformed_metadata", malformed_metadata, true},
            {"dangling_content_hash_entries", dangling_content_hash_entries,
             true},
            {"mismatched_content_hash_entries",
             mismatched_content_hash_entries, true},
            {"lru_time_mismatches", lru_time_mismatches, true},
            {"dangling_lru_entries", dangling_lru_entries, true},
            {"extra_lru_entries", extra_lru_entries, true},
            {"malformed_lru_entries", malformed_lru_entries, true},
            {"size_mismatches", size_mismatches, true},
            {"content_mismatches", content_mismatches, true}};
  }

  // True when no fault was found. Dangling keys and superseded objects
  // are not faults.
  bool consistent() const { return faults() == 0; }
};

}  // namespace corvane

#endif  // CORVANE_CHECK_REPORT_H_
