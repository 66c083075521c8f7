// Copyright (c) corvane developers.
//
// Stores a handful of documents, several of them identical or differing
// only in whitespace, and shows which were stored once and which shared.
//
//   dedup_demo [STORE_DIR]    (default: ./corvane-demo, created afresh)

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvane/corvane.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "corvane-demo";
  std::filesystem::remove_all(path);

  corvane::Options options;
  // Documents that differ only in spacing share one stored copy.
  options.normalization_mode = corvane::NormalizationMode::WHITESPACE;
  std::unique_ptr<corvane::Store> store;
  rocksdb::Status s = corvane::Store::Open(path, &store, options);
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.ToString().c_str());
    return 1;
  }

  const std::vector<std::pair<std::string, std::string>> documents = {
      {"licences/project-a", "Permission is granted to use, copy and modify."},
      {"licences/project-b", "Permission is granted to use, copy and modify."},
      {"licences/project-c", "Permission  is granted to use,\ncopy and modify.  "},
      {"readme/project-a", "Project A stores its data once."},
      {"readme/project-b", "Project B keeps a cache of pages."},
      {"notes/today", "Project A stores its data once."},
  };
  uint64_t bytes_given = 0;
  for (const auto& [key, text] : documents) {
    s = store->Put(key, text);
    if (!s.ok()) {
      std::fprintf(stderr, "put %s: %s\n", key.c_str(), s.ToString().c_str());
      return 1;
    }
    bytes_given += text.size();
  }

  // Group the keys by the object they share.
  std::map<std::string, std::vector<std::string>> keys_by_object;
  for (const auto& [key, text] : documents) {
    std::string id;
    if (store->GetObjectId(key, &id).ok()) keys_by_object[id].push_back(key);
  }
  std::printf("%zu documents stored as %zu objects\n", documents.size(),
              keys_by_object.size());
  for (const auto& [id, keys] : keys_by_object) {
    std::string value;
    store->Get(keys.front(), &value).PermitUncheckedError();
    std::printf("%s \"%s\"\n", keys.size() > 1 ? "shared by" : "stored once for",
                value.c_str());
    for (const std::string& key : keys) std::printf("    %s\n", key.c_str());
  }

  corvane::HealthStats health;
  if (store->GetHealth(&health).ok()) {
    std::printf("bytes given: %llu, bytes stored: %llu, keys per object: %.2f\n",
                static_cast<unsigned long long>(bytes_given),
                static_cast<unsigned long long>(health.total_bytes),
                health.dedup_ratio);
  }
  store->Close();
  return 0;
}
