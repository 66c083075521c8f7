// Copyright (c) corvane developers.
//
// The settings record: the options that decide what content hash a value
// gets (the normalization mode and normalization_max_bytes), written beside
// the database when a store is created and checked at every open, so that
// a store is never written with hashes of another kind than those it
// holds. Kept in kSettingsRecordName as a few lines of text:
//
//   corvane settings 1
//   normalization_mode whitespace
//   normalization_max_bytes 1048576
//
// A store made before the record existed has none; its first writable open
// records the options it was opened with.

#ifndef CORVANE_STORE_SETTINGS_RECORD_H_
#define CORVANE_STORE_SETTINGS_RECORD_H_

#include <cstdint>
#include <string>

#include "corvane/normalization_mode.h"
#include "corvane/options.h"
#include "rocksdb/status.h"

namespace corvane::internal {

struct HashSettings {
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  uint64_t normalization_max_bytes = 0;
};

HashSettings HashSettingsOf(const Options& options);

// Reads the record of the store in `path`. NotFound when there is none;
// Corruption naming the file when it does not parse; NotSupported when a
// newer build wrote it in a later version.
rocksdb::Status ReadHashSettings(const std::string& path, HashSettings* out);

// Writes the record of the store in `path` atomically (a temporary file,
// synced, renamed over the record, the directory synced).
rocksdb::Status WriteHashSettings(const std::string& path,
                                  const HashSettings& settings);

// OK when a store recorded with `stored` may be opened with `given`: the
// same mode, and with normalization the same size limit. Otherwise
// InvalidArgument naming the setting, its recorded and its given value.
rocksdb::Status CheckHashSettings(const HashSettings& stored,
                                  const HashSettings& given);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_SETTINGS_RECORD_H_
