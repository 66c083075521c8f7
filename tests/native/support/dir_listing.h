// Copyright (c) corvane developers.
//
// What a directory holds, to tell whether a call changed any file in it.

#ifndef CORVANE_TESTS_SUPPORT_DIR_LISTING_H_
#define CORVANE_TESTS_SUPPORT_DIR_LISTING_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

namespace corvane::test {

// Name -> (size, modification time) of every file in a directory.
using Listing = std::map<std::string,
                         std::tuple<uintmax_t, std::filesystem::file_time_type>>;

inline Listing List(const std::string& path) {
  Listing listing;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    listing[entry.path().filename().string()] = {entry.file_size(),
                                                 entry.last_write_time()};
  }
  return listing;
}

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_DIR_LISTING_H_
