// Copyright (c) corvane developers.

#include "store/wal_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "store/store_directory.h"
#include "util/regular_file.h"
#include "util/sync_directory.h"

namespace corvane::internal {

namespace {

// What RocksDB's log recovery writes for each stretch of a log it drops.
constexpr const char* kDropMarker = ": dropping ";

std::string RecordPath(const std::string& path) {
  return path + "/" + kRecoveryRecordName;
}

}  // namespace

// Works through the LOG line by line; when the file cannot be opened, the first getline fails and
// the result stays empty.
std::vector<std::string> ReadLogDrops(const std::string& path) {
  std::vector<std::string> drops;
  std::ifstream log(path + "/LOG");
  std::string line;
  while (std::getline(log, line)) {
    const size_t marker = line.find(kDropMarker);
    if (marker == std::string::npos) continue;
    // The message follows the source location: "... [file.cc:123] msg".
    const size_t start = line.rfind("] ", marker);
    // Searching backwards from the marker finds the last "] " before it, so a bracket later in the
    // reason cannot cut the message. "x [a.cc:1] 7.log: dropping 9 bytes; y" gives "7.log:
    // dropping 9 bytes; y".
    drops.push_back(start == std::string::npos ? line : line.substr(start + 2));
  }
  return drops;
}

rocksdb::Status RecordRecoveryDrops(const std::string& path,
                                    const std::vector<std::string>& drops) {
  // RocksDB may keep a recovered log file until a later open; the drop it
  // reports again then is already recorded.
  std::vector<std::string> recorded;
  // A record that cannot be read back stops the append here, and its status goes to the caller.
  rocksdb::Status s = ReadRecoveryDrops(path, &recorded);
  if (!s.ok()) return s;
  std::vector<std::string> fresh;
  for (const std::string& drop : drops) {
    bool known = false;
    for (const std::string& line : recorded) {
      // A recorded line has a stamp and fixed words in front of the drop, hence the substring
      // search. Only `recorded` is consulted, so equal entries within `drops` are each appended.
      known = known || line.find(drop) != std::string::npos;
    }
    if (!known) fresh.push_back(drop);
  }
  // Returning before the open means that no empty record is created.
  if (fresh.empty()) return rocksdb::Status::OK();
  const std::string file = RecordPath(path);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
  if (fd < 0) return rocksdb::Status::IOError(file, std::strerror(errno));
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // UTC, to match the Z that ends the stamp.
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string text;
  for (const std::string& drop : fresh) {
    text += std::string(stamp) + " recovery of the write-ahead log dropped " +
            "a damaged tail: " + drop + "\n";
  }
  bool ok = ::write(fd, text.data(), text.size()) ==
            static_cast<ssize_t>(text.size());
  // fsync stands left of the && so that it runs even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  // Kept now because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!ok) return rocksdb::Status::IOError(file, std::strerror(saved));
  // The record's name too, when this open created it.
  return SyncDirectory(rocksdb::FileSystem::Default().get(), path);
}

rocksdb::Status ReadRecoveryDrops(const std::string& path,
                                  std::vector<std::string>* lines) {
  lines->clear();
  std::string text;
  rocksdb::Status s = ReadRegularFile(RecordPath(path), "recovery record",
                                      kMaxRecoveryRecordBytes, &text);
  // No record yet means no drops, which also lets RecordRecoveryDrops create the file on first
  // use.
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) return s;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts. For "a\n\nb", start goes 0, 2, 3, 5: "a" is
    // pushed, the blank line skipped, "b" pushed.
    if (end == std::string::npos) end = text.size();
    if (end > start) lines->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rocksdb::Status::OK();
}

}  // namespace corvane::internal
