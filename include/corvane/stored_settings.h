// Copyright (c) corvane developers.
//
// The settings a store records when it is created: those that decide what
// content hash a value gets (Options::normalization_mode and
// Options::normalization_max_bytes). Store::Open refuses to open a store
// with other values (InvalidArgument naming the setting, its recorded and
// its given value), because values hashed differently would no longer
// deduplicate against the stored ones and Check would report them. A store
// made by a build that kept no record accepts the options of its first
// writable open, and records them.

#ifndef CORVANE_STORED_SETTINGS_H_
#define CORVANE_STORED_SETTINGS_H_

#include <string>

#include "corvane/options.h"
#include "rocksdb/status.h"

namespace corvane {

// Sets options->normalization_mode and options->normalization_max_bytes to
// the values recorded in the store at `path`, leaving every other field as
// it is, so that a caller can open a store with the settings it was made
// with. Returns NotFound when `path` holds no record (no store there, or a
// store made before records were kept), Corruption naming the file when
// the record is damaged. Reads one small file; any thread may call it.
rocksdb::Status LoadStoredSettings(const std::string& path, Options* options);

}  // namespace corvane

#endif  // CORVANE_STORED_SETTINGS_H_
