// Copyright (c) corvane developers.

#include "store/backup_staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane::internal {

namespace {

namespace fs = std::filesystem;

// Builds a backup in a staging directory and gives it its final name with a single rename. Begin
// has to succeed first: it vets the destination, resolves the real path of its parent, makes a
// uniquely named directory there and fills in the paths the other methods use. The backup is then
// written to store_path_, and Publish syncs it and moves it out. The destructor deletes the
// staging directory whether or not Publish ran.
rocksdb::Status Errno(const std::string& path) {
  return rocksdb::Status::IOError(path, std::strerror(errno));
}

rocksdb::Status SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno(path);
  // The status is built before close(), which may change the errno that Errno reads.
  rocksdb::Status s = fsync(fd) == 0 ? rocksdb::Status::OK() : Errno(path);
  close(fd);
  return s;
}

// True when `inner` is `outer` or lies under it; both canonical.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  // Compares whole path components, not text: "/data/store2" is not within "/data/store", since
  // "store2" differs from "store". An `inner` that runs out first is an ancestor of `outer`, so
  // the answer is false.
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

rocksdb::Status Refused(const std::string& destination, const char* why) {
  return rocksdb::Status::InvalidArgument(destination,
                                          std::string("backup destination ") + why);
}

// Refuses a destination that exists as anything but an empty directory.
rocksdb::Status CheckExisting(const std::string& destination) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(destination, ec);
  // Tested before `ec`, because a missing path may set `ec` too, and a missing destination is
  // fine.
  if (status.type() == fs::file_type::not_found) return rocksdb::Status::OK();
  if (ec) return rocksdb::Status::IOError(destination, ec.message());
  if (status.type() != fs::file_type::directory) {
    return Refused(destination, "exists and is not a directory");
  }
  const bool empty = fs::is_empty(destination, ec);
  if (ec) return rocksdb::Status::IOError(destination, ec.message());
  if (!empty) return Refused(destination, "is not empty");
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status BackupStaging::Begin(const std::string& store_path,
                                     const std::string& destination) {
  if (destination.empty()) return Refused(destination, "is empty text");
  // The system calls would take the name up to the NUL.
  if (destination.find('\0') != std::string::npos) {
    return Refused(destination.substr(0, destination.find('\0')),
                   "holds a NUL byte");
  }
  rocksdb::Status s = CheckExisting(destination);
  if (!s.ok()) return s;
  std::error_code ec;
  const fs::path target = fs::absolute(destination, ec).lexically_normal();
  if (ec) return rocksdb::Status::IOError(destination, ec.message());
  // "dir/" names "dir": its parent is the one above.
  const fs::path named = target.has_filename() ? target : target.parent_path();
  const fs::path parent = named.parent_path();
  const fs::path store = fs::canonical(store_path, ec);
  if (ec) return rocksdb::Status::IOError(store_path, ec.message());
  // Checked before any directory is made, and again once the parent's
  // real path is known.
  const fs::path wanted = fs::weakly_canonical(parent, ec);
  if (ec) return rocksdb::Status::IOError(parent.string(), ec.message());
  // The last component needs no resolving: CheckExisting let it through only as missing or as a
  // real directory, not a link.
  if (Within(wanted / named.filename(), store)) {
    return Refused(destination, "is inside the store's directory");
  }
  fs::create_directories(parent, ec);
  if (ec) return rocksdb::Status::IOError(parent.string(), ec.message());
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return rocksdb::Status::IOError(parent.string(), ec.message());
  if (Within(real_parent / named.filename(), store)) {
    return Refused(destination, "is inside the store's directory");
  }
  // For "/b/nightly" this gives "/b/.nightly.corvane-backup-" and six characters that mkdtemp
  // picks.
  std::string pattern = (real_parent / ("." + named.filename().string() +
                                        ".corvane-backup-XXXXXX"))
                            .string();
  // mkdtemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return Errno(pattern);
  // Set only once the directory exists; until then staging_ is empty and the destructor removes
  // nothing.
  staging_.assign(name.data());
  store_path_ = staging_ + "/store";
  destination_ = (real_parent / named.filename()).string();
  return rocksdb::Status::OK();
}

rocksdb::Status BackupStaging::Publish() {
  rocksdb::Status s = SyncDirectory(store_path_);
  if (!s.ok()) return s;
  if (rename(store_path_.c_str(), destination_.c_str()) != 0) {
    return Errno(destination_);
  }
  // The rename is recorded in the parent directory, so syncing it makes the new name survive a
  // crash. If this sync fails, the error is returned although the backup already stands at the
  // destination.
  return SyncDirectory(fs::path(destination_).parent_path().string());
}

BackupStaging::~BackupStaging() {
  if (staging_.empty()) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
}

}  // namespace corvane::internal
