// Copyright (c) corvane developers.

#ifndef CORVANE_TESTS_SUPPORT_TEMP_DIR_H_
#define CORVANE_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace corvane::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // A path inside the directory (not created).
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_TEMP_DIR_H_
