// Copyright (c) corvane developers.

#include "store/settings_record.h"

#include <charconv>
#include <memory>
#include <sstream>
#include <string_view>

#include "corvane/stored_settings.h"
#include "rocksdb/env.h"
#include "store/store_directory.h"

namespace corvane::internal {

namespace {

constexpr std::string_view kHeader = "corvane settings ";
constexpr int kVersion = 1;

std::string RecordPath(const std::string& path) {
  return path + "/" + kSettingsRecordName;
}

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

rocksdb::Status Damaged(const std::string& file, const std::string& what) {
  return rocksdb::Status::Corruption(file, "settings record is damaged: " + what);
}

}  // namespace

HashSettings HashSettingsOf(const Options& options) {
  return HashSettings{options.normalization_mode,
                      options.normalization_max_bytes};
}

rocksdb::Status ReadHashSettings(const std::string& path, HashSettings* out) {
  const std::string file = RecordPath(path);
  rocksdb::Env* env = rocksdb::Env::Default();
  if (rocksdb::Status s = env->FileExists(file); !s.ok()) return s;
  std::string text;
  if (rocksdb::Status s = rocksdb::ReadFileToString(env, file, &text);
      !s.ok()) {
    return s;
  }
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line.rfind(kHeader, 0) != 0) {
    return Damaged(file, "no header");
  }
  uint64_t version = 0;
  if (!ParseNumber(std::string_view(line).substr(kHeader.size()), &version)) {
    return Damaged(file, "bad version");
  }
  if (version > kVersion) {
    return rocksdb::Status::NotSupported(
        file, "settings record of version " + std::to_string(version) +
                  " was written by a newer corvane");
  }
  bool have_mode = false;
  bool have_limit = false;
  HashSettings settings;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string_view name = std::string_view(line).substr(0, space);
    const std::string_view value = space == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(line).substr(space + 1);
    if (name == "normalization_mode") {
      have_mode = ParseNormalizationModeName(value, &settings.normalization_mode);
      if (!have_mode) return Damaged(file, "unknown normalization_mode");
    } else if (name == "normalization_max_bytes") {
      have_limit = ParseNumber(value, &settings.normalization_max_bytes);
      if (!have_limit) return Damaged(file, "bad normalization_max_bytes");
    } else {
      return Damaged(file, "unknown setting " + std::string(name));
    }
  }
  if (!have_mode || !have_limit) return Damaged(file, "a setting is missing");
  *out = settings;
  return rocksdb::Status::OK();
}

rocksdb::Status WriteHashSettings(const std::string& path,
                                  const HashSettings& settings) {
  std::string text(kHeader);
  text += std::to_string(kVersion) + "\n";
  text += "normalization_mode ";
  text += NormalizationModeName(settings.normalization_mode);
  text += "\nnormalization_max_bytes " +
          std::to_string(settings.normalization_max_bytes) + "\n";
  rocksdb::Env* env = rocksdb::Env::Default();
  const std::string file = RecordPath(path);
  const std::string temporary = file + ".tmp";
  rocksdb::Status s = rocksdb::WriteStringToFile(env, text, temporary,
                                                 /*should_sync=*/true);
  if (s.ok()) s = env->RenameFile(temporary, file);
  if (!s.ok()) {
    env->DeleteFile(temporary).PermitUncheckedError();
    return s;
  }
  std::unique_ptr<rocksdb::Directory> directory;
  s = env->NewDirectory(path, &directory);
  if (s.ok()) s = directory->Fsync();
  return s;
}

rocksdb::Status CheckHashSettings(const HashSettings& stored,
                                  const HashSettings& given) {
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
  if (stored.normalization_mode != NormalizationMode::NONE &&
      stored.normalization_max_bytes != given.normalization_max_bytes) {
    return differs("normalization_max_bytes",
                   std::to_string(stored.normalization_max_bytes),
                   std::to_string(given.normalization_max_bytes));
  }
  return rocksdb::Status::OK();
}

}  // namespace corvane::internal

namespace corvane {

rocksdb::Status LoadStoredSettings(const std::string& path, Options* options) {
  if (options == nullptr) return rocksdb::Status::InvalidArgument("options is null");
  internal::HashSettings stored;
  rocksdb::Status s = internal::ReadHashSettings(path, &stored);
  if (!s.ok()) return s;
  options->normalization_mode = stored.normalization_mode;
  options->normalization_max_bytes = stored.normalization_max_bytes;
  return rocksdb::Status::OK();
}

}  // namespace corvane
