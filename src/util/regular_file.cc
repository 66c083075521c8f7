// Copyright (c) corvane developers.

#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::internal {

namespace {

// ReadRegularFile checks the name with lstat, opens it, checks the open descriptor again with
// fstat, and only then lets ReadAtMost read it. Failures on the way become statuses through
// FileError or NotARegularFile. ReadAtMost appends to *text, so it relies on ReadRegularFile
// having cleared it first.
const char* FileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

rocksdb::Status NotARegularFile(const std::string& file, std::string_view what,
                                mode_t mode) {
  return rocksdb::Status::Corruption(
      file, std::string(what) + " is " + FileKind(mode) +
                ", not a regular file: it is not read");
}

rocksdb::Status FileError(const std::string& file, std::string_view what,
                          int error) {
  if (error == ENOENT) return rocksdb::Status::NotFound(file);
  // With O_NOFOLLOW, open fails with ELOOP on a link, so a link put there after lstat gets the
  // same Corruption as one lstat saw.
  if (error == ELOOP) return NotARegularFile(file, what, S_IFLNK);
  return rocksdb::Status::IOError(file, std::strerror(error));
}

// Reads the whole of the open descriptor `fd`, failing past `limit` bytes.
rocksdb::Status ReadAtMost(int fd, const std::string& file,
                           std::string_view what, size_t limit,
                           std::string* text) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal arrived before any byte was read, so retrying loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError(file, what, errno);
    if (n == 0) return rocksdb::Status::OK();
    text->append(buffer, static_cast<size_t>(n));
    // With a limit of 1000, a file of 1000 bytes passes and one of 1001 fails, its bytes already
    // in *text.
    if (text->size() > limit) {
      return rocksdb::Status::Corruption(
          file, std::string(what) + " is damaged: longer than " +
                    std::to_string(limit) + " bytes");
    }
  }
}

}  // namespace

rocksdb::Status ReadRegularFile(const std::string& file, std::string_view what,
                                size_t limit, std::string* text) {
  text->clear();
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return FileError(file, what, errno);
  if (!S_ISREG(st.st_mode)) return NotARegularFile(file, what, st.st_mode);
  // O_NONBLOCK keeps open from waiting for a writer when a FIFO has taken the name since lstat.
  const int fd =
      open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileError(file, what, errno);
  // The name may have been replaced since lstat.
  rocksdb::Status s = fstat(fd, &st) != 0 ? FileError(file, what, errno)
                      : !S_ISREG(st.st_mode)
                          ? NotARegularFile(file, what, st.st_mode)
                          : ReadAtMost(fd, file, what, limit, text);
  // The status is built before this, since close may overwrite errno.
  close(fd);
  return s;
}

}  // namespace corvane::internal
