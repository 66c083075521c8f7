// Copyright (c) corvane developers.
//
// The settings record: the options that decide what content hash a value
// gets (the normalization mode and normalization_max_bytes) and the
// store-wide time to live the store was created with. A few lines of text:
//
//   corvane settings 1                corvane settings 2
//   normalization_mode whitespace     normalization_mode whitespace
//   normalization_max_bytes 1048576   normalization_max_bytes 1048576
//                                     default_ttl_seconds 3600
//
// Version 1 records no time to live (it reads as 0, none); version 2 adds
// the default_ttl_seconds line and is written only for a non-zero one, so
// that a store without a time to live keeps a record older builds read.
//
// The record is kept twice: in kSettingsRecordName beside the database,
// and as the value of kSettingsKey in the database's default family (a
// family the store otherwise never reads or writes, and older builds
// ignore). The file is the one read; the copy restores it when it is
// missing, so that a deleted file never lets a store be opened with other
// settings than those its values were hashed with. A store made before
// the file existed has neither; its first writable open records the hash
// settings it was opened with and no time to live.

#ifndef CORVANE_STORE_SETTINGS_RECORD_H_
#define CORVANE_STORE_SETTINGS_RECORD_H_

#include <string>
#include <string_view>

#include "corvane/options.h"
#include "corvane/stored_settings.h"
#include "rocksdb/status.h"

namespace rocksdb {
class DB;
}  // namespace rocksdb

namespace corvane::internal {

// The key of the record's copy in the default family.
inline constexpr std::string_view kSettingsKey = "corvane-settings";

// The longest settings file read; a longer one is refused as damaged.
inline constexpr size_t kMaxSettingsRecordBytes = 4096;

// The settings a store created with `options` records.
StoredSettings SettingsOf(const Options& options);

// The record's text, and its parse. `where` names the record in errors:
// Corruption "settings record is damaged: ..." quoting at most a short
// prefix of the offending line; NotSupported for a later version.
std::string EncodeSettingsRecord(const StoredSettings& settings);
rocksdb::Status DecodeSettingsRecord(std::string_view text,
                                     const std::string& where,
                                     StoredSettings* out);

// Reads the record of the store in `path`: the file, or when it is missing
// the copy in the database (opened read-only, its default family alone).
// NotFound when the store keeps neither, or `path` holds no store. The
// file is read only when it is a regular file of at most
// kMaxSettingsRecordBytes: a link, FIFO or device is refused (Corruption)
// without being opened for reading, so no open can block on it.
// *from_file tells which one was read.
rocksdb::Status ReadSettingsRecord(const std::string& path,
                                   StoredSettings* out, bool* from_file);

// OK when a store recorded with `stored` may be opened with `given`: the
// same mode, and with normalization the same size limit. Otherwise
// InvalidArgument naming the setting, its recorded and its given value.
// The time to live is not compared: an open may use any.
rocksdb::Status CheckHashSettings(const StoredSettings& stored,
                                  const StoredSettings& given);

// For Store::Open before the database opens: the record the store keeps
// from this open on. `create`: the store is new and records `options`.
// Otherwise the recorded settings, after checking the options' hash
// settings against them; for a store that keeps none, the options' hash
// settings and no time to live. *file_current tells whether the file
// already holds it.
rocksdb::Status SettingsToKeep(const std::string& path, const Options& options,
                               bool create, StoredSettings* keep,
                               bool* file_current);

// For OpenReadOnly and OpenFollower: CheckHashSettings against the record,
// when the store keeps one.
rocksdb::Status CheckSettingsForReader(const std::string& path,
                                       const Options& options);

// Makes the open writable database `db` of the store in `path` keep
// `settings`: writes the copy (synced) when it is missing or differs,
// then the file unless `file_current`.
rocksdb::Status KeepSettingsRecord(rocksdb::DB* db, const std::string& path,
                                   const StoredSettings& settings,
                                   bool file_current);

}  // namespace corvane::internal

#endif  // CORVANE_STORE_SETTINGS_RECORD_H_
