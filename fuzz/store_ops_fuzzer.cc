// Copyright (c) corvane developers.
//
// Fuzzes a sequence of store operations against a simple in-memory model.
//
// The input's first byte configures the store: normalization mode (bits 0
// and 1), enable_gc (bit 2) and a time to live of 4 seconds (bit 3).
// Values up to 24 bytes are normalized before hashing, longer ones hashed
// as they are. Each further operation is one byte of kind, then its
// arguments: a key byte picks one of a fixed set of keys (empty, binary,
// long ones among them), and a value byte either picks one of a pool of
// values that normalize alike in some modes (bytes below 0xC0) or
// announces a literal of up to 63 bytes read from the input. Operations:
// put (twice as likely as the others, so that keys are overwritten),
// delete, get, get_object_id, the counts and a key listing, sweep, a batch
// put, a batch get, prune by age and idle time, LRU eviction to a fraction
// of the running total, and a full comparison with the model (which also
// ends every input). The wall clock moves by a second per operation and
// reads record their access every second.
//
// The model: key -> object, and content key (the value itself, or its
// normalized text when normalization applies to it) -> the object the
// content-hash index names. An object holds the bytes of the put that
// created it, its count of keys, its creation and last access times.
// Keys with equal content keys share one object and read back its bytes,
// unless the object has expired: put then stores the content afresh and
// the expired object lives on for its own keys. An object goes when its
// count reaches 0 with gc on, and otherwise stays as an orphan that Sweep
// removes and a put of the same content revives; Sweep also removes
// expired objects, Prune old and idle ones, EvictLRU the least recently
// used referenced ones, leaving their keys dangling. Every result is
// compared with the model: statuses, values, object ids (shared exactly by
// the keys of one object, kept by dangling keys, never reused), counts,
// listings, removal counts and the running byte total; and Store::Check
// must find the families consistent, with the model's number of keys,
// objects, index entries, bytes, dangling keys and superseded objects, as
// Store::GetReport must find its keys, objects and bytes; a cursor
// over the keys of a prefix must give the listing's keys in either order.
//
// One store per configuration is opened once in the process, in a fresh
// directory under $TMPDIR, and replaced by a fresh one every 256 inputs.
// Each input ends by deleting every key and sweeping, and the store must
// then be empty, so every input starts from an empty store.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "fuzz_check.h"
#include "util/normalize.h"

namespace corvane::fuzz {
namespace {

// ---------------------------------------------------------------- inputs

// Reads the operation bytes; past the end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = {
      "",
      "a",
      "b",
      "a/b",
      "a/c",
      "key",
      "Key",
      std::string("k\0x", 3),
      std::string(1, '\0'),
      "\xff",
      "\xff\xff",
      " ",
      "doc 1",
      "doc 2",
      std::string(300, 'k'),
      std::string(300, 'k') + "2",
  };
  return keys;
}

// Prefixes for the key listing.
const std::vector<std::string>& Prefixes() {
  static const std::vector<std::string> prefixes = {
      "", "a", "a/", "k", "\xff", std::string(300, 'k'), "doc", "zzz"};
  return prefixes;
}

// Values that normalize alike in some modes, and some that are not UTF-8.
const std::vector<std::string>& Pool() {
  static const std::vector<std::string> pool = {
      "",
      " ",
      "hello world",
      "  Hello   World\t",
      "HELLO\nWORLD",
      "\xef\xbd\x88\x65llo world",  // full-width h
      "\xc3\x80 la carte",          // A grave
      "\xc3\xa0 la carte",          // a grave
      "\xc2\xbd",                   // vulgar fraction one half
      "1/2",
      "\xef\xac\x81ne",  // fi ligature
      "fine",
      "FINE ",
      "\xc3",          // cut short
      "\xe0 a",        // a space inside a group
      "\xe0 A",
      std::string(40, 'x'),
      std::string(40, 'X'),
      "  " + std::string(40, 'x') + "  ",
      std::string(17, 'y'),
      std::string("\0\0", 2),
      "\xff\xfe\xfd",
      "x\xc2\xb2",  // superscript two
      "x2",
  };
  return pool;
}

// ----------------------------------------------------------------- model

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kTtlSeconds = 4;
constexpr uint64_t kNormalizationMaxBytes = 24;
constexpr uint64_t kLargeValueBytes = 40;
constexpr uint64_t kAccessIntervalSeconds = 1;

struct ModelObject {
  std::string content;  // its content key
  std::string value;    // the bytes of the put that created it
  uint64_t count = 0;   // keys that map to it
  uint64_t created_us = 0;
  uint64_t accessed_us = 0;
};

// Objects are numbered in creation order; keys and the content-hash index
// name them by number. Removed objects keep their number (dangling keys
// still name them) and the id the store reported, if any.
class Model {
 public:
  Model(NormalizationMode mode, bool enable_gc, uint64_t ttl_seconds)
      : mode_(mode), gc_(enable_gc), ttl_us_(ttl_seconds * kSecond) {}

  // What put hashes: the normalized text when normalization applies.
  std::string ContentKey(const std::string& value) const {
    if (mode_ == NormalizationMode::NONE ||
        value.size() > kNormalizationMaxBytes) {
      return value;
    }
    return internal::Normalize(value, mode_);
  }

  static uint64_t Age(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
  }
  bool Expired(const ModelObject& object, uint64_t now) const {
    return ttl_us_ != 0 && Age(now, object.created_us) > ttl_us_;
  }

  void Put(const std::string& key, const std::string& value, uint64_t now) {
    const std::string content = ContentKey(value);
    uint64_t target = 0;
    auto indexed = index_.find(content);
    if (indexed != index_.end() &&
        !Expired(objects_.at(indexed->second), now)) {
      target = indexed->second;
    } else {
      target = next_++;
      ModelObject& object = objects_[target];
      object.content = content;
      object.value = value;
      object.created_us = object.accessed_us = now;
      index_[content] = target;  // supersedes an expired object
    }
    auto old = keys_.find(key);
    if (old != keys_.end() && old->second == target) return;
    ++objects_.at(target).count;
    if (old != keys_.end()) {
      Release(old->second);
      old->second = target;
    } else {
      keys_.emplace(key, target);
    }
  }

  // False when the key is missing.
  bool Delete(const std::string& key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    Release(it->second);
    keys_.erase(it);
    return true;
  }

  // What a get of `key` finds at `now`, and the access it records.
  enum class Read { kMissing, kExpired, kValue };
  Read Get(const std::string& key, uint64_t now, std::string* value) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return Read::kMissing;
    auto object = objects_.find(it->second);
    if (object == objects_.end()) return Read::kMissing;  // dangling
    if (Expired(object->second, now)) return Read::kExpired;
    *value = object->second.value;
    if (Age(now, object->second.accessed_us) >=
        kAccessIntervalSeconds * kSecond) {
      object->second.accessed_us = now;
    }
    return Read::kValue;
  }

  // Sweep: orphans and expired objects. Returns how many went.
  uint64_t Sweep(uint64_t now) {
    return RemoveIf([&](const ModelObject& object) {
      return object.count == 0 || Expired(object, now);
    });
  }

  // Prune: objects older than max_age or idle beyond max_idle (0: no
  // limit), whatever their count.
  uint64_t Prune(uint64_t max_age_s, uint64_t max_idle_s, uint64_t now) {
    if (max_age_s == 0 && max_idle_s == 0) return 0;
    return RemoveIf([&](const ModelObject& object) {
      return (max_age_s != 0 &&
              Age(now, object.created_us) > max_age_s * kSecond) ||
             (max_idle_s != 0 &&
              Age(now, object.accessed_us) > max_idle_s * kSecond);
    });
  }

  // EvictLRU: referenced objects by last access, then id, until the
  // total is at most `target`. Needs the id of every referenced object.
  uint64_t Evict(uint64_t target) {
    // Orphans are passed over, and only the order of the others matters.
    std::vector<std::tuple<uint64_t, std::string, uint64_t>> order;
    for (const auto& [number, object] : objects_) {
      if (object.count == 0) continue;
      auto id = ids_.find(number);
      FUZZ_CHECK(id != ids_.end(), "model evicts without the object's id");
      order.emplace_back(object.accessed_us, id->second, number);
    }
    std::sort(order.begin(), order.end());
    uint64_t evicted = 0;
    for (const auto& [accessed, id, number] : order) {
      if (target >= TotalBytes()) break;
      Remove(number);
      ++evicted;
    }
    return evicted;
  }

  // The object `key` maps to, which may be removed; false when the key is
  // missing.
  bool ObjectNumber(const std::string& key, uint64_t* number) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    *number = it->second;
    return true;
  }
  // The live object numbered `number`, or null.
  const ModelObject* Object(uint64_t number) const {
    auto it = objects_.find(number);
    return it == objects_.end() ? nullptr : &it->second;
  }
  bool HasId(uint64_t number) const { return ids_.count(number) != 0; }

  // Records the id the store reported for the object of `key`: the same
  // id every time, also once the object is gone, and an id no other object
  // ever had.
  void SeeId(const std::string& key, const std::string& id) {
    const uint64_t number = keys_.at(key);
    FUZZ_CHECK(id.size() == 16, "object id of " + std::to_string(id.size()) +
                                    " bytes for key " + Hex(key));
    auto known = ids_.find(number);
    if (known != ids_.end()) {
      FUZZ_CHECK(known->second == id, "key " + Hex(key) + " maps to " +
                                          Hex(id) + ", its object is " +
                                          Hex(known->second));
      return;
    }
    FUZZ_CHECK(owners_.count(id) == 0,
               "key " + Hex(key) + " maps to " + Hex(id) +
                   ", the id of an object with other content or gone");
    ids_.emplace(number, id);
    owners_.emplace(id, number);
  }

  uint64_t ReferencedObjects() const {
    uint64_t n = 0;
    for (const auto& [number, object] : objects_) n += object.count != 0;
    return n;
  }
  uint64_t TotalBytes() const {
    uint64_t n = 0;
    for (const auto& [number, object] : objects_) n += object.value.size();
    return n;
  }
  uint64_t DanglingKeys() const {
    uint64_t n = 0;
    for (const auto& [key, number] : keys_) n += objects_.count(number) == 0;
    return n;
  }
  // Live objects the content-hash index no longer names.
  uint64_t SupersededObjects() const {
    uint64_t n = 0;
    for (const auto& [number, object] : objects_) {
      auto it = index_.find(object.content);
      n += it == index_.end() || it->second != number;
    }
    return n;
  }

  const std::map<std::string, uint64_t>& keys() const { return keys_; }
  const std::map<uint64_t, ModelObject>& objects() const { return objects_; }
  size_t index_entries() const { return index_.size(); }

 private:
  // Drops a key's reference to object `number` (nothing when it is gone).
  void Release(uint64_t number) {
    auto it = objects_.find(number);
    if (it == objects_.end()) return;
    FUZZ_CHECK(it->second.count > 0, "model released a missing reference");
    if (--it->second.count == 0 && gc_) Remove(number);
  }

  // Removes an object whole; its index entry goes only if it names it.
  void Remove(uint64_t number) {
    ModelObject& object = objects_.at(number);
    auto indexed = index_.find(object.content);
    if (indexed != index_.end() && indexed->second == number) {
      index_.erase(indexed);
    }
    objects_.erase(number);
  }

  template <typename Pred>
  uint64_t RemoveIf(Pred qualifies) {
    std::vector<uint64_t> doomed;
    for (const auto& [number, object] : objects_) {
      if (qualifies(object)) doomed.push_back(number);
    }
    for (uint64_t number : doomed) Remove(number);
    return doomed.size();
  }

  const NormalizationMode mode_;
  const bool gc_;
  const uint64_t ttl_us_;
  uint64_t next_ = 1;
  std::map<std::string, uint64_t> keys_;
  std::map<uint64_t, ModelObject> objects_;
  std::map<std::string, uint64_t> index_;
  std::map<uint64_t, std::string> ids_;     // every id seen, by object
  std::map<std::string, uint64_t> owners_;  // and the other way round
};

// ----------------------------------------------------------------- stores

class FuzzClock : public WallClock {
 public:
  uint64_t NowMicros() override { return now_us_; }
  void AdvanceSeconds(uint64_t seconds) { now_us_ += seconds * kSecond; }

 private:
  uint64_t now_us_ = 1'700'000'000'000'000ull;
};

FuzzClock& Clock() {
  static FuzzClock* clock = new FuzzClock();
  return *clock;
}

constexpr int kConfigs = 64;
constexpr int kInputsPerStore = 256;

struct Config {
  NormalizationMode mode;
  bool enable_gc;
  uint64_t ttl_seconds;
  // The longer of the input's own values take the large-value path (a
  // table file of their own, ingested). Each such put syncs a file, ten
  // times the cost of an input without, so one configuration in four.
  bool large_values;
};

Config ConfigOf(int index) {
  Config config;
  config.mode = static_cast<NormalizationMode>(index & 3);
  config.enable_gc = (index & 4) != 0;
  config.ttl_seconds = (index & 8) != 0 ? kTtlSeconds : 0;
  config.large_values = (index & 48) == 48;
  return config;
}

// One store per configuration, each in a directory of its own under one
// root, which is removed when the process exits normally.
class Stores {
 public:
  static Stores& Get() {
    static Stores* stores = new Stores();
    return *stores;
  }

  Store& For(int index) {
    Slot& slot = slots_[index];
    if (slot.store != nullptr && slot.inputs < kInputsPerStore) {
      ++slot.inputs;
      return *slot.store;
    }
    slot.store.reset();
    std::error_code ignored;
    if (!slot.path.empty()) std::filesystem::remove_all(slot.path, ignored);
    slot.path = root_ + "/store-" + std::to_string(index) + "-" +
                std::to_string(generation_++);
    const Config config = ConfigOf(index);
    Options options;
    options.normalization_mode = config.mode;
    options.enable_gc = config.enable_gc;
    options.default_ttl_seconds = config.ttl_seconds;
    options.normalization_max_bytes = kNormalizationMaxBytes;
    options.large_value_threshold_bytes =
        config.large_values ? kLargeValueBytes : 0;
    options.block_cache_bytes = 8 << 20;
    options.lru_update_interval_seconds = kAccessIntervalSeconds;
    options.wall_clock = &Clock();
    const rocksdb::Status s = Store::Open(slot.path, &slot.store, options);
    FUZZ_CHECK(s.ok(), "open " + slot.path + ": " + s.ToString());
    slot.inputs = 1;
    return *slot.store;
  }

 private:
  struct Slot {
    std::unique_ptr<Store> store;
    std::string path;
    int inputs = 0;
  };

  Stores() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/corvane-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    root_ = pattern;
    // The stores stay open to the end: RocksDB cannot close a database
    // from an exit handler once its own statics are gone. Their files go.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Get().root_, ignored);
    });
  }

  std::string root_;
  uint64_t generation_ = 0;
  std::array<Slot, kConfigs> slots_;
};

// ------------------------------------------------------------- operations

class Session {
 public:
  Session(Store& store, const Config& config)
      : store_(store),
        model_(config.mode, config.enable_gc, config.ttl_seconds) {}

  void Run(Reader& in) {
    for (int op = 0; !in.done(); ++op) {
      Clock().AdvanceSeconds(1);
      step_ = "operation " + std::to_string(op);
      switch (in.Byte() % 12) {
        case 0:
        case 1: Put(in); break;
        case 2: Delete(in); break;
        case 3: Get(in); break;
        case 4: GetObjectId(in); break;
        case 5: Count(in); break;
        case 6: Sweep(); break;
        case 7: PutMany(in); break;
        case 8: GetMany(in); break;
        case 9: Prune(in); break;
        case 10: Evict(in); break;
        default: CompareAll(); break;
      }
      FUZZ_CHECK(store_.GetTotalStoreBytes() == model_.TotalBytes(),
                 Where() + "running total " +
                     std::to_string(store_.GetTotalStoreBytes()) +
                     ", model " + std::to_string(model_.TotalBytes()));
    }
    step_ = "end of input";
    CompareAll();
    Clear();
  }

 private:
  std::string Where() const { return step_ + ": "; }
  static uint64_t Now() { return Clock().NowMicros(); }

  static std::string KeyOf(Reader& in) {
    return Keys()[in.Byte() % Keys().size()];
  }
  static std::string ValueOf(Reader& in) {
    const uint8_t b = in.Byte();
    if (b < 0xC0) return Pool()[b % Pool().size()];
    return in.Bytes(b & 0x3F);
  }

  void ExpectOk(const rocksdb::Status& s, const std::string& what) {
    FUZZ_CHECK(s.ok(), Where() + what + ": " + s.ToString());
  }

  void Put(Reader& in) {
    const std::string key = KeyOf(in);
    const std::string value = ValueOf(in);
    ExpectOk(store_.Put(key, value), "put " + Hex(key) + " = " + Hex(value));
    model_.Put(key, value, Now());
  }

  void Delete(Reader& in) {
    const std::string key = KeyOf(in);
    const rocksdb::Status s = store_.Delete(key);
    if (model_.Delete(key)) {
      ExpectOk(s, "delete " + Hex(key));
    } else {
      FUZZ_CHECK(s.IsNotFound(), Where() + "delete of missing " + Hex(key) +
                                     ": " + s.ToString());
    }
  }

  // Compares what a get of `key` returned with the model's read, which
  // records the access as the store's does.
  void CheckRead(const std::string& key, const rocksdb::Status& s,
                 const std::string& value) {
    std::string expected;
    switch (model_.Get(key, Now(), &expected)) {
      case Model::Read::kMissing:
        FUZZ_CHECK(s.IsNotFound() && s.ToString().find("expired") ==
                                         std::string::npos,
                   Where() + "get of missing " + Hex(key) + ": " +
                       s.ToString());
        break;
      case Model::Read::kExpired:
        FUZZ_CHECK(s.IsNotFound() && s.ToString().find("expired") !=
                                         std::string::npos,
                   Where() + "get of expired " + Hex(key) + ": " +
                       s.ToString());
        break;
      case Model::Read::kValue:
        ExpectOk(s, "get " + Hex(key));
        FUZZ_CHECK(value == expected, Where() + "get " + Hex(key) + " read " +
                                          Hex(value) + ", model " +
                                          Hex(expected));
        break;
    }
  }

  void Get(Reader& in) {
    const std::string key = KeyOf(in);
    std::string value;
    const rocksdb::Status s = store_.Get(key, &value);
    CheckRead(key, s, value);
  }

  void CheckObjectId(const std::string& key) {
    std::string id = "unchanged";
    const rocksdb::Status s = store_.GetObjectId(key, &id);
    uint64_t number = 0;
    if (!model_.ObjectNumber(key, &number)) {
      FUZZ_CHECK(s.IsNotFound() && id == "unchanged",
                 Where() + "object id of missing " + Hex(key) + ": " +
                     s.ToString());
      return;
    }
    ExpectOk(s, "object id of " + Hex(key));
    model_.SeeId(key, id);
  }

  void GetObjectId(Reader& in) { CheckObjectId(KeyOf(in)); }

  void Count(Reader& in) {
    uint64_t keys = 0, values = 0;
    ExpectOk(store_.CountKeys(&keys), "count keys");
    ExpectOk(store_.CountUniqueValues(&values), "count values");
    FUZZ_CHECK(keys == model_.keys().size(),
               Where() + std::to_string(keys) + " keys, model " +
                   std::to_string(model_.keys().size()));
    FUZZ_CHECK(values == model_.ReferencedObjects(),
               Where() + std::to_string(values) + " values, model " +
                   std::to_string(model_.ReferencedObjects()));

    const std::string prefix = Prefixes()[in.Byte() % Prefixes().size()];
    const uint64_t limit = in.Byte() % 4;
    std::vector<std::string> listed = {"stale"};
    ExpectOk(store_.ListKeys(&listed, limit, prefix), "list keys");
    std::vector<std::string> expected;
    for (const auto& [key, number] : model_.keys()) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      if (limit != 0 && expected.size() >= limit) break;
      expected.push_back(key);
    }
    FUZZ_CHECK(listed == expected,
               Where() + "listing of prefix " + Hex(prefix) + " limit " +
                   std::to_string(limit) + " gave " +
                   std::to_string(listed.size()) + " keys, model " +
                   std::to_string(expected.size()));
    CheckCursor(prefix, in);
  }

  // The same keys through a cursor, in batches, forwards or backwards,
  // from a start key on.
  void CheckCursor(const std::string& prefix, Reader& in) {
    KeyCursorOptions options;
    options.prefix = prefix;
    options.reverse = in.Byte() % 2 == 1;
    if (in.Byte() % 2 == 1) options.start = KeyOf(in);
    const size_t batch = 1 + in.Byte() % 5;
    std::unique_ptr<KeyCursor> cursor;
    ExpectOk(store_.NewKeyCursor(options, &cursor), "new key cursor");
    std::vector<std::string> read;
    for (size_t rounds = 0; !cursor->Done() && rounds <= Keys().size();
         ++rounds) {
      ExpectOk(cursor->Next(batch, &read, nullptr), "cursor next");
    }
    FUZZ_CHECK(cursor->Done(), Where() + "cursor never ended");
    std::vector<std::string> expected;
    for (const auto& [key, number] : model_.keys()) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      if (key < options.start) continue;
      expected.push_back(key);
    }
    if (options.reverse) std::reverse(expected.begin(), expected.end());
    FUZZ_CHECK(read == expected,
               Where() + "cursor over prefix " + Hex(prefix) + " from " +
                   Hex(options.start) + " gave " + std::to_string(read.size()) +
                   " keys, model " + std::to_string(expected.size()));
  }

  void ExpectRemoved(const char* what, uint64_t removed, uint64_t expected) {
    FUZZ_CHECK(removed == expected, Where() + what + " removed " +
                                        std::to_string(removed) + ", model " +
                                        std::to_string(expected));
  }

  void Sweep() {
    uint64_t removed = 99;
    ExpectOk(store_.Sweep(&removed), "sweep");
    ExpectRemoved("sweep", removed, model_.Sweep(Now()));
  }

  void Prune(Reader& in) {
    const uint64_t max_age = in.Byte() % 8;
    const uint64_t max_idle = in.Byte() % 8;
    uint64_t removed = 99;
    ExpectOk(store_.Prune(max_age, max_idle, &removed), "prune");
    ExpectRemoved("prune", removed, model_.Prune(max_age, max_idle, Now()));
  }

  void Evict(Reader& in) {
    const uint64_t target = model_.TotalBytes() * (in.Byte() % 4) / 4;
    // The model orders ties in access time by object id, as the LRU
    // index does: learn the id of every object a key maps to.
    for (const auto& [key, number] : model_.keys()) {
      if (model_.Object(number) != nullptr && !model_.HasId(number)) {
        CheckObjectId(key);
      }
    }
    uint64_t evicted = 99;
    ExpectOk(store_.EvictLRU(target, &evicted), "evict");
    ExpectRemoved("eviction", evicted, model_.Evict(target));
  }

  void PutMany(Reader& in) {
    const int n = 1 + in.Byte() % 3;
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < n; ++i) {
      std::string key = KeyOf(in);
      items.emplace_back(std::move(key), ValueOf(in));
    }
    std::vector<std::pair<std::string_view, std::string_view>> views(
        items.begin(), items.end());
    ExpectOk(store_.PutMany(views), "put of " + std::to_string(n) + " items");
    for (const auto& [key, value] : items) model_.Put(key, value, Now());
  }

  void GetMany(Reader& in) {
    const int n = 1 + in.Byte() % 3;
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(KeyOf(in));
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<std::string> values = {"stale"};
    std::vector<rocksdb::Status> statuses;
    ExpectOk(store_.GetMany(views, &values, &statuses), "get of many");
    FUZZ_CHECK(values.size() == keys.size() && statuses.size() == keys.size(),
               Where() + "get of many returned sizes " +
                   std::to_string(values.size()) + ", " +
                   std::to_string(statuses.size()));
    // As the same gets made one after another.
    for (size_t i = 0; i < keys.size(); ++i) {
      CheckRead(keys[i], statuses[i], values[i]);
      if (!statuses[i].ok()) {
        FUZZ_CHECK(values[i].empty(),
                   Where() + "value left for failed read of " + Hex(keys[i]));
      }
    }
  }

  // Every key's object id, the counts, the full listing, and the
  // consistency walk with the model's figures. Reads no value: a read
  // records an access, which would make the comparison change the store.
  void CompareAll() {
    for (const auto& [key, number] : model_.keys()) CheckObjectId(key);
    uint64_t keys = 0, values = 0;
    ExpectOk(store_.CountKeys(&keys), "count keys");
    ExpectOk(store_.CountUniqueValues(&values), "count values");
    FUZZ_CHECK(keys == model_.keys().size() &&
                   values == model_.ReferencedObjects(),
               Where() + std::to_string(keys) + " keys, " +
                   std::to_string(values) + " values");
    std::vector<std::string> listed;
    ExpectOk(store_.ListKeys(&listed, 0, ""), "list keys");
    FUZZ_CHECK(listed.size() == model_.keys().size(),
               Where() + std::to_string(listed.size()) +
                   " keys listed, model " +
                   std::to_string(model_.keys().size()));
    size_t i = 0;
    for (const auto& [key, number] : model_.keys()) {
      FUZZ_CHECK(listed[i++] == key,
                 Where() + "listing differs at " + Hex(key));
    }
    CheckReport report;
    ExpectOk(store_.Check(&report, /*verify_content=*/true), "check");
    std::string problems;
    for (const std::string& problem : report.problems) {
      problems += "\n    " + problem;
    }
    FUZZ_CHECK(report.consistent(), Where() + "check found " +
                                        std::to_string(report.faults()) +
                                        " faults:" + problems);
    const size_t objects = model_.objects().size();
    FUZZ_CHECK(report.keys == model_.keys().size() &&
                   report.objects == objects &&
                   report.content_hash_entries == model_.index_entries() &&
                   report.lru_entries == objects &&
                   report.total_bytes == model_.TotalBytes() &&
                   report.values_verified == objects &&
                   report.dangling_keys == model_.DanglingKeys() &&
                   report.superseded_objects == model_.SupersededObjects(),
               Where() + "check counted " + std::to_string(report.keys) +
                   " keys, " + std::to_string(report.objects) +
                   " objects, " + std::to_string(report.content_hash_entries) +
                   " index entries, " + std::to_string(report.total_bytes) +
                   " bytes, " + std::to_string(report.dangling_keys) +
                   " dangling keys, " +
                   std::to_string(report.superseded_objects) +
                   " superseded; model " +
                   std::to_string(model_.keys().size()) + ", " +
                   std::to_string(objects) + ", " +
                   std::to_string(model_.index_entries()) + ", " +
                   std::to_string(model_.TotalBytes()) + ", " +
                   std::to_string(model_.DanglingKeys()) + ", " +
                   std::to_string(model_.SupersededObjects()));
    CompareReport();
  }

  // Store::GetReport against the model: keys, dangling keys, objects,
  // orphans, and the logical and stored bytes.
  void CompareReport() {
    StoreReport usage;
    ExpectOk(store_.GetReport(&usage), "report");
    uint64_t logical = 0, orphans = 0;
    for (const auto& [key, number] : model_.keys()) {
      auto it = model_.objects().find(number);
      if (it != model_.objects().end()) logical += it->second.value.size();
    }
    for (const auto& [number, object] : model_.objects()) {
      orphans += object.count == 0;
    }
    const uint64_t keys = model_.keys().size();
    FUZZ_CHECK(usage.total_keys == keys &&
                   usage.dangling_keys == model_.DanglingKeys() &&
                   usage.live_keys == keys - model_.DanglingKeys() &&
                   usage.total_objects == model_.objects().size() &&
                   usage.orphaned_objects == orphans &&
                   usage.total_bytes == model_.TotalBytes() &&
                   usage.logical_bytes == logical,
               Where() + "space usage: " + std::to_string(usage.total_keys) +
                   " keys, " + std::to_string(usage.dangling_keys) +
                   " dangling, " + std::to_string(usage.total_objects) +
                   " objects, " + std::to_string(usage.orphaned_objects) +
                   " orphans, " + std::to_string(usage.logical_bytes) +
                   " logical and " + std::to_string(usage.total_bytes) +
                   " stored bytes; model " + std::to_string(keys) + ", " +
                   std::to_string(model_.DanglingKeys()) + ", " +
                   std::to_string(model_.objects().size()) + ", " +
                   std::to_string(orphans) + ", " + std::to_string(logical) +
                   ", " + std::to_string(model_.TotalBytes()));
  }

  // Deletes every key and sweeps: the store must then be empty.
  void Clear() {
    step_ = "clearing";
    std::vector<std::string> keys;
    for (const auto& [key, number] : model_.keys()) keys.push_back(key);
    for (const std::string& key : keys) {
      ExpectOk(store_.Delete(key), "delete " + Hex(key));
      model_.Delete(key);
    }
    Sweep();
    CheckReport report;
    ExpectOk(store_.Check(&report), "check");
    FUZZ_CHECK(report.consistent() && report.keys == 0 &&
                   report.objects == 0 && report.content_hash_entries == 0 &&
                   report.lru_entries == 0 && store_.GetTotalStoreBytes() == 0,
               Where() + "store not empty: " + std::to_string(report.keys) +
                   " keys, " + std::to_string(report.objects) +
                   " objects, running total " +
                   std::to_string(store_.GetTotalStoreBytes()));
  }

  Store& store_;
  Model model_;
  std::string step_;
};

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::fuzz;
  if (size == 0) return 0;
  Reader in(data, size);
  const int index = in.Byte() % kConfigs;
  Session session(Stores::Get().For(index), ConfigOf(index));
  session.Run(in);
  return 0;
}
