// store_compat: writes and verifies a store, so that a store written by one
// build (bundled RocksDB, or the system's) can be checked in another
// (scripts/compat.sh drives it).
//
//   store_compat write DIR GEN       adds generation GEN: 200 keys over 37
//                                    contents (duplicates, 10 B to 70 KiB,
//                                    compressible and not; those of 70 KiB
//                                    as large values, each ingested as a
//                                    table file of its own), deletes every
//                                    tenth, flushes to tables, then adds 20
//                                    keys that stay in the write-ahead log.
//   store_compat verify DIR GEN...   checks every generation named: each
//                                    value, each deleted key, that equal
//                                    contents share one object across
//                                    generations, the key count, and the
//                                    store's own check with values re-hashed.
//
// Exits 0 when all holds, 1 with a message naming the first difference.

#include <corvane/corvane.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kKeysPerGeneration = 200;
constexpr int kLateKeysPerGeneration = 20;
constexpr int kContents = 37;

std::string Content(int j) {
  static const size_t kSizes[] = {10, 100, 1000, 4096, 70000};
  const size_t size = kSizes[j % 5];
  std::string value;
  value.reserve(size);
  uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(j + 1);
  while (value.size() < size) {
    if (j % 2 == 0) {
      value += "content " + std::to_string(j) + " repeats itself. ";
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      value.push_back(static_cast<char>(x & 0xff));
    }
  }
  value.resize(size);
  return value;
}

std::string Key(int gen, int i) {
  return "g" + std::to_string(gen) + "/k" + std::to_string(i);
}
std::string LateKey(int gen, int i) {
  return "g" + std::to_string(gen) + "/late" + std::to_string(i);
}
bool Deleted(int i) { return i % 10 == 3; }

int Fail(const std::string& what, const rocksdb::Status& s) {
  std::fprintf(stderr, "store_compat: %s: %s\n", what.c_str(),
               s.ToString().c_str());
  return 1;
}
int Fail(const std::string& what) {
  std::fprintf(stderr, "store_compat: %s\n", what.c_str());
  return 1;
}

int Write(corvane::Store* store, int gen) {
  for (int i = 0; i < kKeysPerGeneration; ++i) {
    rocksdb::Status s = store->Put(Key(gen, i), Content(i % kContents));
    if (!s.ok()) return Fail("put " + Key(gen, i), s);
  }
  for (int i = 0; i < kKeysPerGeneration; ++i) {
    if (!Deleted(i)) continue;
    rocksdb::Status s = store->Delete(Key(gen, i));
    if (!s.ok()) return Fail("delete " + Key(gen, i), s);
  }
  rocksdb::Status s = store->Flush();
  if (!s.ok()) return Fail("flush", s);
  for (int i = 0; i < kLateKeysPerGeneration; ++i) {
    s = store->Put(LateKey(gen, i), Content((i * 7) % kContents));
    if (!s.ok()) return Fail("put " + LateKey(gen, i), s);
  }
  return 0;
}

int Expect(corvane::Store* store, const std::string& key,
           const std::string& content, std::map<int, std::string>* ids,
           int j) {
  std::string value, id;
  rocksdb::Status s = store->Get(key, &value);
  if (!s.ok()) return Fail("get " + key, s);
  if (value != content) return Fail("get " + key + ": the value differs");
  s = store->GetObjectId(key, &id);
  if (!s.ok()) return Fail("object id of " + key, s);
  auto [it, inserted] = ids->emplace(j, id);
  if (!inserted && it->second != id) {
    return Fail(key + " has its own object for content " + std::to_string(j) +
                " instead of sharing the stored one");
  }
  return 0;
}

int Verify(corvane::Store* store, const std::vector<int>& gens) {
  std::map<int, std::string> ids;
  uint64_t expected_keys = 0;
  for (int gen : gens) {
    for (int i = 0; i < kKeysPerGeneration; ++i) {
      if (Deleted(i)) {
        std::string value;
        rocksdb::Status s = store->Get(Key(gen, i), &value);
        if (!s.IsNotFound()) return Fail("deleted " + Key(gen, i), s);
        continue;
      }
      ++expected_keys;
      if (int rc = Expect(store, Key(gen, i), Content(i % kContents), &ids,
                          i % kContents)) {
        return rc;
      }
    }
    for (int i = 0; i < kLateKeysPerGeneration; ++i) {
      ++expected_keys;
      const int j = (i * 7) % kContents;
      if (int rc = Expect(store, LateKey(gen, i), Content(j), &ids, j)) return rc;
    }
  }
  uint64_t keys = 0;
  rocksdb::Status s = store->CountKeys(&keys);
  if (!s.ok()) return Fail("count keys", s);
  if (keys != expected_keys) {
    return Fail("the store has " + std::to_string(keys) + " keys, expected " +
                std::to_string(expected_keys));
  }
  corvane::CheckReport report;
  s = store->Check(&report, /*verify_content=*/true);
  if (!s.ok()) return Fail("check", s);
  if (!report.consistent()) return Fail("check found faults");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "write" &&
                   std::string(argv[1]) != "verify")) {
    std::fprintf(stderr, "usage: store_compat write DIR GEN\n"
                         "       store_compat verify DIR GEN...\n");
    return 2;
  }
  const std::string command = argv[1];
  std::vector<int> gens;
  for (int a = 3; a < argc; ++a) gens.push_back(std::atoi(argv[a]));

  // The 70 KiB contents go into table files of their own, as large values
  // do, so that each build reads the other's.
  corvane::Options options;
  options.large_value_threshold_bytes = 64 << 10;
  std::unique_ptr<corvane::Store> store;
  rocksdb::Status s = corvane::Store::Open(argv[2], &store, options);
  if (!s.ok()) return Fail(std::string("open ") + argv[2], s);
  int rc = command == "write" ? Write(store.get(), gens.front())
                              : Verify(store.get(), gens);
  store->Close();
  return rc;
}
