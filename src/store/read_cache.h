// Copyright (c) corvane developers.
//
// ReadCache: what Get reads, kept in memory for the next Get of the same
// key: the key's object id, and the object's value with its metadata.
// Options::read_cache_bytes bounds it; only a store opened for writing
// has one (a read-only or follower store changes without this process's
// writes, so it reads its database every time).
//
// Coherence. Every write of the store goes through a StoreTransaction,
// which reports each record of the keys, metadata and values families it
// writes, before and after its commit (store/store_transaction.h): a
// rebound or deleted key drops the key's entry, a removed object or a
// rewritten metadata record drops the object's entry. Object ids are
// never reused, so an object entry is otherwise never stale.
//
// A Get that misses reads the database and fills the cache. A commit
// landing between that read and the fill would be undone by a late fill,
// so a Get takes a ticket (the generation of the entry's shard) before it
// reads, and the fill is dropped when a write of that shard started or
// finished in between, or is still under way. While a write is under way
// its entries are gone and cannot come back, so every Get of them reads
// the database: no Get sees a value older than one an earlier Get saw.
//
// Admission. Each shard counts how often its entries were looked up
// lately (store/frequency_sketch.h), hits and misses alike. While a shard
// has room, a Get fills every entry it missed; once it is full, only an
// entry looked up more often than the shard's least recently used one,
// which the fill would evict. A working set larger than the cache, read
// uniformly, thus leaves the cache as it is and its misses copy nothing
// into it, while keys read more often than the cached ones still replace
// them.
//
// Remembered ids and metadata. What a miss read but the cache did not
// admit, a key's object id (keys of up to 31 bytes) and an object's
// metadata, goes into fixed slots instead: two per bucket, the bucket
// chosen by the entry's name, a fill taking the slot of its name or else
// the one not filled last. A slot costs no allocation and evicts nothing
// but the slot's previous content, so a working set larger than the cache
// still finds most ids and metadata there, and a Get that misses the
// value reads only the value. The slots follow the entries' coherence
// rules: a write drops the slot of the record it writes, and a fill takes
// a ticket as an Insert does.
//
// Writes fill slots too. A write of a key or of an object's metadata that
// committed leaves what it wrote in the record's slot, so that the first
// Get of a key just put reads only the value. The write's own bounds make
// this safe without a ticket: a bucket counts the writes of its names under
// way, and a write fills its slot only when no other write of the bucket
// overlapped it, so no later commit of the same record can be under its
// fill; one that starts after it drops the slot again.
//
// Memory: entries are charged their key, id and value bytes plus a fixed
// overhead; each of the 16 shards keeps an eighth of its share of the
// capacity for its slots and evicts its least recently used entries beyond
// the rest, and an object larger than an eighth of a shard's share is not
// cached. The lookup counts take one byte per 128 bytes of capacity (at
// most 64 KiB a shard). Every call is thread-safe.

#ifndef CORVANE_STORE_READ_CACHE_H_
#define CORVANE_STORE_READ_CACHE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/records.h"
#include "store/frequency_sketch.h"
#include "util/object_id.h"

namespace corvane::internal {

class ReadCache {
 public:
  // What a Get needs of an object: its value and, when the store reads
  // it (a time to live or access tracking is on), its metadata without
  // the content hash (a Get does not use it); `timed` says the metadata
  // was read and carries timestamps.
  struct Object {
    std::string value;
    ObjectMeta meta;
    bool timed = false;
  };

  // A cache of at most `capacity_bytes` for the store whose keys, object
  // metadata and values live in the families of these ids.
  ReadCache(uint64_t capacity_bytes, uint32_t keys_family,
            uint32_t meta_family, uint32_t values_family);
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // What a lookup that missed says about filling its entry: the ticket
  // to pass to the matching Insert (the generation of the entry's shard,
  // taken before the caller reads the database), and whether the cache
  // takes the entry (see admission above).
  struct Fill {
    uint64_t ticket = 0;
    bool admit = false;
  };

  // What a lookup of an object that missed knows of its metadata: when
  // `found`, the metadata a Get read before (as Object::meta and
  // Object::timed), remembered in a slot.
  struct KnownMeta {
    bool found = false;
    ObjectMeta meta;
    bool timed = false;
  };

  // Sets *id to the cached or remembered object id of `key` and returns
  // true; on a miss returns false and sets *fill.
  bool FindId(std::string_view key, std::string* id, Fill* fill);
  // The cached object `id`; on a miss null, sets *fill and, when `known`
  // is not null, *known.
  std::shared_ptr<const Object> FindObject(std::string_view id, Fill* fill,
                                           KnownMeta* known = nullptr);

  // Cache what a Get read after the lookup that set `fill`, unless an
  // invalidation of the entry's shard came after its ticket was taken.
  // InsertObject caches only what `fill` admits; InsertId remembers an id
  // the cache does not take (see admission and the memory bound) in its
  // slot. InsertMeta remembers the metadata
  // of an object whose value was not cached (`timed` as Object::timed).
  void InsertId(std::string_view key, std::string_view id, const Fill& fill);
  void InsertObject(std::string_view id, std::shared_ptr<const Object> object,
                    const Fill& fill);
  void InsertMeta(std::string_view id, const ObjectMeta& meta, bool timed,
                  const Fill& fill);

  // True when an object of `value_bytes` would be cached after a lookup
  // that set `fill` (see admission and the memory bound above): a Get
  // copies the value for the cache only then.
  bool Admits(const Fill& fill, size_t value_bytes) const {
    return fill.admit && value_bytes + kEntryOverhead <= shard_capacity_ / 8;
  }

  // True when a write of family `family_id` can make an entry stale.
  bool Watches(uint32_t family_id) const {
    return family_id == keys_family_ || family_id == meta_family_ ||
           family_id == values_family_;
  }
  // True when a write of a record of a new object in `family_id` is to be
  // reported too: its metadata, which the write leaves in a slot. (No
  // entry can hold such a record before it commits.)
  bool WatchesNew(uint32_t family_id) const {
    return family_id == meta_family_;
  }
  // Around the database write of record `key` of family `family_id`:
  // StartWrite drops the entry it makes stale and holds fills of the
  // entry's shard off until the matching FinishWrite. `written` is what
  // the write put into the record once it committed (none for a delete or
  // a write that failed): a key's object id or an object's metadata is
  // then remembered in the record's slot (see writes above). Nothing for a
  // family Watches rejects.
  void StartWrite(uint32_t family_id, std::string_view key);
  void FinishWrite(uint32_t family_id, std::string_view key,
                   std::optional<std::string_view> written = std::nullopt);

  // Lookups answered (FindId found an id, FindObject an object) and not,
  // since the cache was made, and the bytes its entries are charged now
  // (see the memory bound above), summed over the shards.
  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t bytes_held = 0;
  };
  Stats GetStats() const;

 private:
  static constexpr size_t kShards = 16;
  // What an entry costs beyond its bytes: the map node, the LRU node, the
  // names and the object's header, roughly.
  static constexpr size_t kEntryOverhead = 160;
  // Entries of both kinds share a shard's map under one name space: a
  // tag byte ('k' key, 'o' object) and then the key or the id.
  struct Entry {
    std::string id;                        // of a key entry
    std::shared_ptr<const Object> object;  // of an object entry
    size_t charge = 0;
    std::list<std::string>::iterator lru;
  };
  // A remembered key -> object id (key_size 0: empty).
  static constexpr size_t kSlotKeyBytes = 31;
  struct IdSlot {
    uint8_t key_size = 0;
    char key[kSlotKeyBytes];
    char id[kObjectIdBytes];
    bool Holds(std::string_view name) const {
      return key_size != 0 && key_size == name.size() &&
             std::memcmp(key, name.data(), name.size()) == 0;
    }
  };
  // A remembered object's metadata (used false: empty).
  struct MetaSlot {
    char id[kObjectIdBytes];
    bool used = false;
    bool timed = false;
    uint64_t created_at_us = 0;
    uint64_t last_access_us = 0;
    uint64_t size_bytes = 0;
    bool Holds(std::string_view name) const {
      return used && name.size() == kObjectIdBytes &&
             std::memcmp(id, name.data(), kObjectIdBytes) == 0;
    }
  };
  // Two slots for the names (keys, or object ids) whose hash picks the
  // bucket; `next` is the one a fill of a third name takes. `writing`
  // counts the writes of the bucket's names under way; `overlapped` says
  // that two of them were under way at once since `writing` was last 0.
  template <typename Slot>
  struct Bucket {
    Slot slots[2];
    uint8_t next = 0;
    bool overlapped = false;
    uint32_t writing = 0;
    // The slot holding `name`, or null.
    Slot* Find(std::string_view name) {
      for (Slot& slot : slots) {
        if (slot.Holds(name)) return &slot;
      }
      return nullptr;
    }
    // The slot a fill of `name` goes to: the one holding it, else `next`.
    Slot* Claim(std::string_view name) {
      if (Slot* slot = Find(name)) return slot;
      Slot* slot = &slots[next];
      next ^= 1;
      return slot;
    }
  };
  struct Shard {
    Shard(size_t counters, size_t id_buckets, size_t meta_buckets)
        : frequencies(counters), ids(id_buckets), metas(meta_buckets) {}
    std::mutex mutex;
    uint64_t generation = 0;
    uint64_t writes_under_way = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t bytes = 0;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> lru;  // most recently used first
    FrequencySketch frequencies;   // of lookups, by name hash
    std::vector<Bucket<IdSlot>> ids;
    std::vector<Bucket<MetaSlot>> metas;
  };

  // The buckets of each kind a shard of `shard_capacity` keeps.
  static size_t IdBuckets(size_t shard_capacity);
  static size_t MetaBuckets(size_t shard_capacity);
  static std::string Name(char tag, std::string_view bytes);
  // Name() in a buffer of the calling thread, valid until its next call.
  static const std::string& ScratchName(char tag, std::string_view bytes);
  static uint64_t Hash(const std::string& name);
  Shard& ShardOf(uint64_t hash) { return *shards_[hash % kShards]; }
  // The bucket of `buckets` (a shard's ids or metas) for names of `hash`.
  template <typename Slot>
  static Bucket<Slot>& BucketOf(std::vector<Bucket<Slot>>* buckets,
                                uint64_t hash) {
    return (*buckets)[(hash / kShards) % buckets->size()];
  }
  // True when a fill with `ticket` may still land in `shard`: no write
  // started or finished since, none under way. The shard's mutex is held.
  static bool Current(const Shard& shard, uint64_t ticket) {
    return shard.generation == ticket && shard.writes_under_way == 0;
  }
  // Remembers in `slot` that `key` maps to object id `id` (sizes checked
  // by the caller).
  static void FillIdSlot(IdSlot* slot, std::string_view key,
                         std::string_view id);
  static void FillMetaSlot(MetaSlot* slot, std::string_view id,
                           const ObjectMeta& meta, bool timed);
  // The name of the entry a write of `key` in `family_id` makes stale, in
  // the calling thread's buffer as ScratchName.
  const std::string& NameOfWrite(uint32_t family_id,
                                 std::string_view key) const;
  // Looks `name` up in its shard, counts the lookup and, on a miss, sets
  // *fill. Returns the entry, or null. The shard's mutex is held.
  const Entry* Find(Shard* shard, const std::string& name, uint64_t hash,
                    Fill* fill);
  // Caches `entry` under `name` when `fill`'s ticket is current, evicting
  // from the end of the LRU list down to the capacity. The caller checked
  // that the entry takes at most an eighth of a shard.
  void Insert(std::string name, Entry entry, const Fill& fill);
  // Removes `it` from `shard`. The shard's mutex is held.
  static void Erase(Shard* shard,
                    std::unordered_map<std::string, Entry>::iterator it);

  const size_t shard_capacity_;
  // What a shard's entries may take: its share less its slots.
  const size_t entry_capacity_;
  const uint32_t keys_family_;
  const uint32_t meta_family_;
  const uint32_t values_family_;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_READ_CACHE_H_
