// Copyright (c) corvane developers.

#include "store/store_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "rocksdb/env.h"
#include "store/messages.h"

namespace corvane::internal {

namespace {

namespace fs = std::filesystem;

bool StartsWith(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

// Files that hold no data: RocksDB's lock and info logs, corvane's lock.
// A directory with only these is as good as empty (an earlier create that
// failed before writing anything).
bool HoldsNoData(std::string_view name) {
  return name == "LOCK" || name == "LOG" || StartsWith(name, "LOG.old.") ||
         name == kLockFileName;
}

// RocksDB's tables, write-ahead logs and blob files: a number and a
// suffix, such as 000012.sst.
bool IsNumberedFile(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const std::string_view suffix = name.substr(dot);
  return suffix == ".sst" || suffix == ".log" || suffix == ".blob";
}

// What RocksDB writes when it creates a database before the CURRENT file
// that completes it: the database's identity (through the temporary file
// 000000.dbtmp, renamed to IDENTITY), its first manifest and the temporary
// file that becomes CURRENT. A directory holding only these (and
// files that hold no data) is a creation cut short by a crash: no write
// can have reached it, since the first write-ahead log and the OPTIONS
// file come after CURRENT.
bool WrittenBeforeCurrent(std::string_view name) {
  return name == "IDENTITY" || name == "000000.dbtmp" ||
         name == "MANIFEST-000001" || name == "000001.dbtmp";
}

}  // namespace

rocksdb::Status InspectDirectory(const std::string& path, DirectoryKind* kind) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    *kind = DirectoryKind::kAbsent;
    return rocksdb::Status::OK();
  }
  if (ec) return rocksdb::Status::IOError(path, ec.message());
  if (!fs::is_directory(status)) {
    return rocksdb::Status::IOError(path, "not a directory");
  }
  bool has_current = false;
  bool has_data = false;
  bool has_database_files = false;
  // Files other than those of a creation cut short before CURRENT.
  bool beyond_creation = false;
  fs::directory_iterator it(path, ec);
  if (ec) return rocksdb::Status::IOError(path, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "CURRENT") has_current = true;
    if (HoldsNoData(name)) continue;
    has_data = true;
    if (!WrittenBeforeCurrent(name)) beyond_creation = true;
    if (StartsWith(name, "MANIFEST-") || StartsWith(name, "OPTIONS-") ||
        name == "IDENTITY" || name == kRecoveryRecordName ||
        name == kSettingsRecordName) {
      has_database_files = true;
    }
    if (IsNumberedFile(name)) has_database_files = true;
  }
  if (ec) return rocksdb::Status::IOError(path, ec.message());
  if (has_current) {
    *kind = DirectoryKind::kStore;
  } else if (!has_data || !beyond_creation) {
    *kind = DirectoryKind::kEmpty;
  } else {
    *kind = has_database_files ? DirectoryKind::kDamaged
                               : DirectoryKind::kForeign;
  }
  return rocksdb::Status::OK();
}

rocksdb::Status CreateStoreDirectory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return rocksdb::Status::IOError(
        path, "cannot create the store's directory: " + ec.message());
  }
  return rocksdb::Status::OK();
}

void RemoveLogFiles(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsNumberedFile(name) && it->path().extension() == ".log") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

rocksdb::Status MakeScratchDirectory(std::string* path) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  pattern += "/corvane-follower-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    return rocksdb::Status::IOError(pattern, std::strerror(errno));
  }
  path->assign(name.data());
  return rocksdb::Status::OK();
}

void RemoveScratchDirectory(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

rocksdb::Status RefusedDirectory(const std::string& path, DirectoryKind kind) {
  switch (kind) {
    case DirectoryKind::kAbsent:
    case DirectoryKind::kEmpty:
      return rocksdb::Status::InvalidArgument(
          path, "no store here, and creating one was not asked for");
    case DirectoryKind::kDamaged:
      return rocksdb::Status::Corruption(
          path,
          "holds database files but no CURRENT file; the store was not "
          "opened and nothing in it was changed");
    case DirectoryKind::kForeign:
    case DirectoryKind::kStore:
      break;
  }
  return rocksdb::Status::InvalidArgument(
      path, "not a store: the directory holds other files");
}

rocksdb::Status DirectoryLock::Acquire(const std::string& path,
                                       std::unique_ptr<DirectoryLock>* out) {
  // One name per directory however it is spelled, so that the registry of
  // locks this process holds sees two spellings as one store.
  std::error_code ec;
  const fs::path directory = fs::canonical(path, ec);
  if (ec) return rocksdb::Status::IOError(path, ec.message());
  const std::string file = (directory / kLockFileName).string();
  rocksdb::FileLock* lock = nullptr;
  rocksdb::Status s = rocksdb::Env::Default()->LockFile(file, &lock);
  if (!s.ok()) {
    // RocksDB's Env refuses a file this process has locked already from a
    // registry of its own, and reports a lock the kernel refused (another
    // process holds it) as "While lock file"; anything else is a failure
    // to create or open the lock file.
    const std::string text = s.ToString();
    if (text.find("current process") != std::string::npos) {
      return StoreOpenInThisProcess(file);
    }
    if (text.find("While lock file") != std::string::npos) {
      return StoreInUse(file);
    }
    return rocksdb::Status::IOError(file, "cannot lock the store (" + text + ")");
  }
  out->reset(new DirectoryLock(lock));
  return rocksdb::Status::OK();
}

DirectoryLock::~DirectoryLock() {
  rocksdb::Env::Default()->UnlockFile(lock_).PermitUncheckedError();
}

}  // namespace corvane::internal
