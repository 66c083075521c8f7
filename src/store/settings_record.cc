// Copyright (c) corvane developers.

#include "store/settings_record.h"

#include <charconv>
#include <memory>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/env.h"
#include "rocksdb/file_system.h"
#include "store/ingestion_guard.h"
#include "store/messages.h"
#include "store/rocksdb_options.h"
#include "store/store_directory.h"
#include "store/store_impl.h"
#include "util/regular_file.h"
#include "util/sync_directory.h"

namespace corvane::internal {

namespace {

// Turns a store's settings into a small text record and back, and compares the recorded values
// with the options of an open. One decoder serves both the file and the database copy, so the two
// pass the same checks. A writable open runs SettingsToKeep before the database opens and hands
// the result to KeepSettingsRecord once it is open; a reader runs CheckSettingsForReader and
// writes nothing. NotFound steers the fallbacks, first from the file to the copy, then to treating
// the store as one without a record.
constexpr std::string_view kHeader = "corvane settings ";
// Version 1: the hash settings. Version 2: and default_ttl_seconds.
constexpr uint64_t kVersionWithoutTtl = 1;
// Also the highest version the decoder accepts, so a new format has to raise this bound.
constexpr uint64_t kVersionWithTtl = 2;
// How much of an offending line an error quotes.
constexpr size_t kQuotedBytes = 40;

std::string RecordPath(const std::string& path) {
  return path + "/" + kSettingsRecordName;
}

// Accepts decimal digits alone: from_chars takes no leading space or sign for an unsigned type,
// and reports a value past 64 bits as an error. On failure *out may still have changed: "12x"
// stores 12, then fails because ptr stops at the x.
bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// `text` for an error message: at most kQuotedBytes of it, in quotes, with
// bytes other than printable ASCII as \xNN.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  // The bytes are taken as unsigned so that one above 0x7f gives a valid index into kHex below; as
  // a negative char, c >> 4 would be negative.
  for (unsigned char c : text.substr(0, kQuotedBytes)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      quoted += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // A tab (0x09) becomes \x09. Quotes and backslashes are escaped too, so neither can be
      // mistaken for the closing quote or for an escape.
      quoted += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  // The dots stand outside the closing quote to mark a cut: 41 bytes of text show 40 and then
  // "...".
  quoted += text.size() > kQuotedBytes ? "\"..." : "\"";
  return quoted;
}

// Corruption, unlike NotFound, does not lead ReadSettingsRecord on to the copy, so a damaged file
// fails the open instead of being passed over.
rocksdb::Status Damaged(const std::string& where, const std::string& what) {
  return rocksdb::Status::Corruption(where, "settings record is damaged: " + what);
}

// The file, when it is a regular file (util/regular_file.h).
rocksdb::Status ReadSettingsFile(const std::string& path, StoredSettings* out) {
  const std::string file = RecordPath(path);
  std::string text;
  rocksdb::Status s =
      ReadRegularFile(file, "settings record", kMaxSettingsRecordBytes, &text);
  // The status goes up unchanged because callers test it for NotFound before they turn to the
  // copy.
  if (!s.ok()) return s;
  return DecodeSettingsRecord(text, file, out);
}

// The copy in the default family of the open database `db`.
rocksdb::Status GetCopy(rocksdb::DB* db, const std::string& where,
                        StoredSettings* out) {
  std::string text;
  rocksdb::Status s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(),
                              kSettingsKey, &text);
  if (!s.ok()) return s;
  return DecodeSettingsRecord(text, where, out);
}

// The copy, from the database opened read-only with its default family
// alone (RocksDB allows a subset of the families to a reader).
rocksdb::Status ReadSettingsCopy(const std::string& path, StoredSettings* out) {
  DirectoryKind kind;
  rocksdb::Status s = InspectDirectory(path, &kind);
  // `kind` has no initial value; the order of the two tests keeps it from being read after a
  // failed inspection.
  if (!s.ok() || kind != DirectoryKind::kStore) {
    return rocksdb::Status::NotFound(path, "no store");
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  s = rocksdb::DB::OpenForReadOnly(ReaderDatabaseOptions(nullptr), path,
                                   families, &handles, &db);
  if (s.ok()) {
    s = GetCopy(db, path + " (the copy of " + kSettingsRecordName + ")", out);
  }
  // RocksDB wants the handles deleted before their database. After a failed open `db` is still
  // null, and deleting that does nothing.
  for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
  delete db;
  return s;
}

// Replaces the file atomically: a temporary file, synced, renamed over the
// record (over whatever has its name), the directory synced.
rocksdb::Status WriteSettingsFile(const std::string& path,
                                  const std::string& text) {
  // Through the file system beneath the database, as its own files are.
  const std::shared_ptr<rocksdb::FileSystem> fs = BaseFileSystem();
  const rocksdb::IOOptions io;
  const std::string file = RecordPath(path);
  const std::string temporary = file + ".tmp";
  // A leftover temporary (a link, say) is not written through.
  fs->DeleteFile(temporary, io, nullptr).PermitUncheckedError();
  // Synced before the rename: otherwise a crash could leave the record's name on a file whose
  // contents never reached the disk.
  rocksdb::IOStatus s =
      rocksdb::WriteStringToFile(fs.get(), text, temporary, /*should_sync=*/true);
  if (s.ok()) s = fs->RenameFile(temporary, file, io, nullptr);
  if (!s.ok()) {
    fs->DeleteFile(temporary, io, nullptr).PermitUncheckedError();
    return s;
  }
  // The rename itself survives a crash only once the directory is synced.
  return SyncDirectory(fs.get(), path);
}

}  // namespace

// The initializers are positional, so their order has to follow the fields of StoredSettings.
StoredSettings SettingsOf(const Options& options) {
  return StoredSettings{options.normalization_mode,
                        options.normalization_max_bytes,
                        options.default_ttl_seconds};
}

// The same settings have to give the same bytes: KeepSettingsRecord compares this text with the
// stored copy to decide whether to write. A change of layout here makes it rewrite the copies of
// existing stores.
std::string EncodeSettingsRecord(const StoredSettings& settings) {
  const bool with_ttl = settings.default_ttl_seconds != 0;
  std::string text(kHeader);
  text += std::to_string(with_ttl ? kVersionWithTtl : kVersionWithoutTtl);
  text += "\nnormalization_mode ";
  text += NormalizationModeName(settings.normalization_mode);
  text += "\nnormalization_max_bytes " +
          std::to_string(settings.normalization_max_bytes) + "\n";
  if (with_ttl) {
    text += "default_ttl_seconds " +
            std::to_string(settings.default_ttl_seconds) + "\n";
  }
  return text;
}

rocksdb::Status DecodeSettingsRecord(std::string_view text,
                                     const std::string& where,
                                     StoredSettings* out) {
  // Cuts the next line off the front of `text`, without its newline. The last line may lack one:
  // "a\nb" yields "a", then "b", then false.
  auto next_line = [&text](std::string_view* line) {
    if (text.empty()) return false;
    const size_t end = text.find('\n');
    *line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || line.substr(0, kHeader.size()) != kHeader) {
    return Damaged(where, "no header, found " + Quoted(line));
  }
  uint64_t version = 0;
  if (!ParseNumber(line.substr(kHeader.size()), &version)) {
    return Damaged(where, "bad version in " + Quoted(line));
  }
  // Tested before any setting is parsed, so that a later version's unfamiliar lines are reported
  // as a newer record and not as damage.
  if (version > kVersionWithTtl) {
    return rocksdb::Status::NotSupported(
        where, "settings record of version " + std::to_string(version) +
                   " was written by a newer corvane");
  }
  bool have_mode = false;
  bool have_limit = false;
  StoredSettings settings;
  while (next_line(&line)) {
    if (line.empty()) continue;
    // Without a space, `name` is the whole line and `value` is empty, which the number parser
    // refuses.
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (name == "normalization_mode") {
      // A repeated line is not an error; the later value replaces the earlier one.
      have_mode = ParseNormalizationModeName(value, &settings.normalization_mode);
      if (!have_mode) return Damaged(where, "unknown normalization_mode " + Quoted(value));
    } else if (name == "normalization_max_bytes") {
      have_limit = ParseNumber(value, &settings.normalization_max_bytes);
      if (!have_limit) return Damaged(where, "bad normalization_max_bytes " + Quoted(value));
    } else if (name == "default_ttl_seconds" && version >= kVersionWithTtl) {
      // In a version 1 record this line does not reach here and is refused below as an unknown
      // setting.
      if (!ParseNumber(value, &settings.default_ttl_seconds)) {
        return Damaged(where, "bad default_ttl_seconds " + Quoted(value));
      }
    } else {
      return Damaged(where, "unknown setting " + Quoted(line));
    }
  }
  // The time to live is not required, even in version 2. `*out` is assigned only past this check,
  // so a refused record leaves it untouched.
  if (!have_mode || !have_limit) return Damaged(where, "a setting is missing");
  *out = settings;
  return rocksdb::Status::OK();
}

rocksdb::Status ReadSettingsRecord(const std::string& path,
                                   StoredSettings* out, bool* from_file) {
  rocksdb::Status s = ReadSettingsFile(path, out);
  *from_file = !s.IsNotFound();
  if (*from_file) return s;
  return ReadSettingsCopy(path, out);
}

rocksdb::Status CheckHashSettings(const StoredSettings& stored,
                                  const StoredSettings& given) {
  auto differs = [](const std::string& setting, std::string_view in_store,
                    std::string_view in_options) {
    return rocksdb::Status::InvalidArgument(
        "store was created with " + setting + " " + std::string(in_store) +
        ", opened with " + std::string(in_options) +
        ": open it with the store's setting");
  };
  if (stored.normalization_mode != given.normalization_mode) {
    return differs("normalization_mode", NormalizationModeName(stored.normalization_mode),
                   NormalizationModeName(given.normalization_mode));
  }
  // Without normalization the size limit is not compared: stored 1048576 and given 4096 pass under
  // NONE, but are refused under WHITESPACE.
  if (stored.normalization_mode != NormalizationMode::NONE &&
      stored.normalization_max_bytes != given.normalization_max_bytes) {
    return differs("normalization_max_bytes",
                   std::to_string(stored.normalization_max_bytes),
                   std::to_string(given.normalization_max_bytes));
  }
  return rocksdb::Status::OK();
}

rocksdb::Status SettingsToKeep(const std::string& path, const Options& options,
                               bool create, StoredSettings* keep,
                               bool* file_current) {
  const StoredSettings given = SettingsOf(options);
  *keep = given;
  *file_current = false;
  // For a new store no record is read; with *file_current false, KeepSettingsRecord replaces a
  // settings file that may already lie there.
  if (create) return rocksdb::Status::OK();
  StoredSettings stored;
  rocksdb::Status s = ReadSettingsRecord(path, &stored, file_current);
  if (s.IsNotFound()) {
    // A store from before records were kept: this open is not its
    // creation, so its time to live is unknown and none is recorded.
    keep->default_ttl_seconds = 0;
    return rocksdb::Status::OK();
  }
  if (s.ok()) s = CheckHashSettings(stored, given);
  // The whole recorded set is kept, including its time to live, so an open with another
  // default_ttl_seconds does not change the record.
  if (s.ok()) *keep = stored;
  return s;
}

rocksdb::Status CheckSettingsForReader(const std::string& path,
                                       const Options& options) {
  StoredSettings stored;
  bool from_file = false;
  rocksdb::Status s = ReadSettingsRecord(path, &stored, &from_file);
  // With no record there is nothing to compare, so the reader may open with its own settings.
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return s;
  return CheckHashSettings(stored, SettingsOf(options));
}

rocksdb::Status KeepSettingsRecord(rocksdb::DB* db, const std::string& path,
                                   const StoredSettings& settings,
                                   bool file_current) {
  const std::string text = EncodeSettingsRecord(settings);
  std::string copy;
  rocksdb::Status s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(),
                              kSettingsKey, &copy);
  // A copy that cannot be read (a damaged table) is written again, as a
  // missing or outdated one is: `settings` is what the store keeps.
  if (!s.ok() || copy != text) {
    rocksdb::WriteOptions write_options;
    // Synced so that the copy is durable before the file is replaced. If a crash falls between the
    // two, the old file is still the one read, and the next writable open brings the copy back in
    // line with it.
    write_options.sync = true;
    s = db->Put(write_options, db->DefaultColumnFamily(), kSettingsKey, text);
  }
  if (!s.ok() || file_current) return s;
  return WriteSettingsFile(path, text);
}

}  // namespace corvane::internal

namespace corvane {

rocksdb::Status ReadStoredSettings(const std::string& path, StoredSettings* out) {
  if (out == nullptr) return internal::NullArgument("out is null");
  bool from_file = false;
  return internal::ReadSettingsRecord(path, out, &from_file);
}

rocksdb::Status LoadStoredSettings(const std::string& path, Options* options) {
  if (options == nullptr) return internal::NullArgument("options is null");
  StoredSettings stored;
  rocksdb::Status s = ReadStoredSettings(path, &stored);
  if (!s.ok()) return s;
  // Only the hash settings are taken over; the caller's default_ttl_seconds stays as it was.
  options->normalization_mode = stored.normalization_mode;
  options->normalization_max_bytes = stored.normalization_max_bytes;
  return rocksdb::Status::OK();
}

rocksdb::Status RecordDefaultTtl(Store* store, uint64_t seconds) {
  if (store == nullptr) return internal::NullArgument("store is null");
  // Every Store is a StoreImpl (Store::Open makes them).
  auto* impl = static_cast<StoreImpl*>(store);
  if (rocksdb::Status s = impl->CheckProcess(); !s.ok()) return s;
  rocksdb::DB* db = impl->context().db;
  if (db == nullptr) return internal::DbIsClosed();
  if (impl->IsReadOnly()) return internal::StoreIsReadOnly();
  StoredSettings settings;
  // ReadSettingsRecord is not used here because its fallback opens the database a second time; the
  // copy comes from the open `db` instead. Starting from the recorded settings keeps the hash
  // settings as they are.
  rocksdb::Status s = internal::ReadSettingsFile(impl->path(), &settings);
  if (s.IsNotFound()) s = internal::GetCopy(db, impl->path(), &settings);
  if (!s.ok()) return s;
  settings.default_ttl_seconds = seconds;
  // The file still holds the old time to live, so it has to be rewritten. With `seconds` 0 the
  // encoder goes back to a version 1 record.
  return internal::KeepSettingsRecord(db, impl->path(), settings,
                                      /*file_current=*/false);
}

}  // namespace corvane
