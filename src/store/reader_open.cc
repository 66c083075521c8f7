// Copyright (c) corvane developers.

#include "store/reader_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace corvane::internal {

namespace {

// Gathers what tells a reader's open that raced the writer from one that met real damage.
// ManifestPosition and LogFiles record a state to compare with a later one, RemovedLog does that
// comparison for the logs, and MissingDatabaseFile finds the absent file in a status text.
// Failures surface as empty results, not as errors.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ManifestPosition(const std::string& path) {
  std::ifstream current(path + "/CURRENT");
  std::string manifest((std::istreambuf_iterator<char>(current)),
                       std::istreambuf_iterator<char>());
  while (!manifest.empty() && manifest.back() == '\n') manifest.pop_back();
  struct stat info;
  if (manifest.empty() || stat((path + "/" + manifest).c_str(), &info) != 0) {
    return "";
  }
  // For example "MANIFEST-000005:1234": an appended edit changes the size, a switch to a new
  // MANIFEST the name.
  return manifest + ":" + std::to_string(info.st_size);
}

std::vector<std::string> LogFiles(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> logs;
  // increment(ec), not ++: the writer deletes logs while they are listed,
  // and a failed step ends the list instead of throwing.
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator it(path, ec); !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".log") logs.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the log RemovedLog names first predictable.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::string RemovedLog(const std::vector<std::string>& logs) {
  struct stat info;
  for (const std::string& log : logs) {
    // Only ENOENT proves a deletion; a stat that fails otherwise, say for permissions, does not
    // count as one.
    if (stat(log.c_str(), &info) != 0 && errno == ENOENT) return log;
  }
  return "";
}

std::string MissingDatabaseFile(const rocksdb::Status& s,
                                const std::string& path) {
  const std::string text = s.ToString();
  if (text.find("No such file or directory") == std::string::npos) return "";
  // RocksDB names the files of the database as <path>/<number>.<suffix>.
  const std::string prefix = path + "/";
  for (size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < text.size() && IsDigit(text[end])) ++end;
    // No digits follow the prefix, as in <path>/CURRENT, so the search moves on to the next
    // mention of the path.
    if (end == at + prefix.size()) continue;
    const std::string_view suffix = std::string_view(text).substr(end, 4);
    // With path "/db" and "/db/000012.sst" in the text, the prefix takes 4 characters, the digits
    // 6 and the suffix 4, so 14 are returned.
    if (suffix == ".sst" || suffix == ".log") return text.substr(at, end + 4 - at);
  }
  return "";
}

rocksdb::Status RacedWriter(const std::string& file) {
  return rocksdb::Status::IOError(
      file,
      "removed by the store's writer (a compaction or flush) during the "
      "open; the store is not damaged: open again");
}

}  // namespace corvane::internal
