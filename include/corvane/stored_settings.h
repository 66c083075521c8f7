// Copyright (c) corvane developers.
//
// The settings a store records when it is created: those that decide what
// content hash a value gets (Options::normalization_mode and
// Options::normalization_max_bytes), and the store-wide time to live
// (Options::default_ttl_seconds, 0 for none).
//
// Store::Open refuses to open a store with other hash settings
// (InvalidArgument naming the setting, its recorded and its given value),
// because values hashed differently would no longer deduplicate against
// the stored ones and Check would report them. A store made by a build
// that kept no record accepts the hash settings of its first writable
// open, and records them with no time to live.
//
// The recorded time to live binds no open: Store::Open applies the
// Options it is given. It is what tools that open a store on a user's
// behalf (the command line, corvane-server, the Python package's open)
// use when told none, so that no flag of theirs silently makes stored
// objects read as expired; it changes only through RecordDefaultTtl.

#ifndef CORVANE_STORED_SETTINGS_H_
#define CORVANE_STORED_SETTINGS_H_

#include <cstdint>
#include <string>

#include "corvane/normalization_mode.h"
#include "corvane/options.h"
#include "rocksdb/status.h"

namespace corvane {

class Store;

struct StoredSettings {
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  uint64_t normalization_max_bytes = 0;
  // 0: the store has no time to live (or was made before it was recorded).
  uint64_t default_ttl_seconds = 0;
};

// Sets *out to the settings recorded in the store at `path`. Returns
// NotFound when `path` holds no record (no store there, or a store made
// before records were kept), Corruption naming the record when it is
// damaged or is not a regular file, NotSupported when a newer build wrote
// it. Reads one small file; when that file is missing, opens the
// database read-only to read the copy the store keeps inside it. Any
// thread may call it, also while another process has the store open.
rocksdb::Status ReadStoredSettings(const std::string& path, StoredSettings* out);

// As ReadStoredSettings, then sets options->normalization_mode and
// options->normalization_max_bytes to the recorded values, leaving every
// other field (default_ttl_seconds included) as it is, so that a caller
// can open a store with the hash settings it was made with.
rocksdb::Status LoadStoredSettings(const std::string& path, Options* options);

// Records `seconds` as the time to live of the store `store` (open for
// writing by Store::Open), keeping its hash settings. The open store goes
// on applying the time to live it was opened with. InvalidArgument "store
// is open read-only" for a reader; IOError when the record cannot be
// written, in which case either the old or the new one is in place.
rocksdb::Status RecordDefaultTtl(Store* store, uint64_t seconds);

}  // namespace corvane

#endif  // CORVANE_STORED_SETTINGS_H_
