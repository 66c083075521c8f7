// Copyright (c) corvane developers.

#include "store/read_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace corvane::internal {

// Keeps recently read records in memory, in shards that each have their own lock, LRU list and
// byte budget. A lookup that misses fills in a Fill with the shard's generation and an admission
// verdict; the caller passes it to an insert, which does nothing when the ticket is no longer
// current. Ids not admitted as entries, and objects' metadata, go to fixed slot tables instead.
// StartWrite and FinishWrite must be paired around a write: the first drops what is held under the
// name, the second may put the written id or metadata back in a slot.
ReadCache::ReadCache(uint64_t capacity_bytes, uint32_t keys_family,
                     uint32_t meta_family, uint32_t values_family)
    : shard_capacity_(static_cast<size_t>(capacity_bytes / kShards)),
      entry_capacity_(shard_capacity_ -
                      std::min(shard_capacity_,
                               IdBuckets(shard_capacity_) *
                                       sizeof(Bucket<IdSlot>) +
                                   MetaBuckets(shard_capacity_) *
                                       sizeof(Bucket<MetaSlot>))),
      keys_family_(keys_family),
      meta_family_(meta_family),
      values_family_(values_family) {
  for (auto& shard : shards_) {
    shard = std::make_unique<Shard>(shard_capacity_ / 128,
                                    IdBuckets(shard_capacity_),
                                    MetaBuckets(shard_capacity_));
  }
}

// A sixteenth of a shard's share for each kind of slot, one bucket at
// least.
size_t ReadCache::IdBuckets(size_t shard_capacity) {
  return std::max<size_t>(1, shard_capacity / 16 / sizeof(Bucket<IdSlot>));
}

size_t ReadCache::MetaBuckets(size_t shard_capacity) {
  return std::max<size_t>(1, shard_capacity / 16 / sizeof(Bucket<MetaSlot>));
}

std::string ReadCache::Name(char tag, std::string_view bytes) {
  std::string name;
  name.reserve(bytes.size() + 1);
  name.push_back(tag);
  name.append(bytes);
  return name;
}

// The reference holds good until the thread's next call, with either tag, as one buffer serves
// both; names that are stored come from Name instead.
const std::string& ReadCache::ScratchName(char tag, std::string_view bytes) {
  // A lookup builds its name here: no allocation once the thread's buffer
  // has grown to the longest name it looked up.
  thread_local std::string name;
  name.assign(1, tag);
  name.append(bytes);
  return name;
}

// This one hash picks the shard and the bucket and feeds the frequency counts, so lookups, inserts
// and writes must all take it from the tagged name.
uint64_t ReadCache::Hash(const std::string& name) {
  return std::hash<std::string>()(name);
}

// Call with the shard's lock held. A hit leaves *fill untouched, so its contents mean something
// only after a miss.
const ReadCache::Entry* ReadCache::Find(Shard* shard, const std::string& name,
                                        uint64_t hash, Fill* fill) {
  shard->frequencies.Record(hash);
  auto it = shard->entries.find(name);
  if (it != shard->entries.end()) {
    shard->lru.splice(shard->lru.begin(), shard->lru, it->second.lru);
    return &it->second;
  }
  // Taken under the lock, before the caller reads the record, so that a later write shows: from a
  // ticket of 7, StartWrite moves the shard to 8 and FinishWrite to 9.
  fill->ticket = shard->generation;
  // Room for the largest entry admitted: take it. Otherwise only in place
  // of an entry looked up less often lately.
  fill->admit = shard->bytes + shard_capacity_ / 8 <= entry_capacity_ ||
                (!shard->lru.empty() &&
                 shard->frequencies.Estimate(hash) >
                     shard->frequencies.Estimate(Hash(shard->lru.back())));
  return nullptr;
}

bool ReadCache::FindId(std::string_view key, std::string* id, Fill* fill) {
  const std::string& name = ScratchName('k', key);
  const uint64_t hash = Hash(name);
  Shard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.mutex);
  const Entry* entry = Find(&shard, name, hash, fill);
  if (entry != nullptr) {
    ++shard.hits;
    *id = entry->id;
    return true;
  }
  const IdSlot* slot = BucketOf(&shard.ids, hash).Find(key);
  if (slot == nullptr) {
    ++shard.misses;
    return false;
  }
  ++shard.hits;
  id->assign(slot->id, kObjectIdBytes);
  return true;
}

std::shared_ptr<const ReadCache::Object> ReadCache::FindObject(
    std::string_view id, Fill* fill, KnownMeta* known) {
  const std::string& name = ScratchName('o', id);
  const uint64_t hash = Hash(name);
  Shard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.mutex);
  const Entry* entry = Find(&shard, name, hash, fill);
  if (entry != nullptr) {
    ++shard.hits;
    return entry->object;
  }
  ++shard.misses;
  // Still a miss, as the value is not held, but the slot can supply the times and size. It stores
  // no content hash, so that field is cleared rather than left with old bytes.
  if (known != nullptr) {
    const MetaSlot* slot = BucketOf(&shard.metas, hash).Find(id);
    known->found = slot != nullptr;
    if (slot != nullptr) {
      known->meta.content_hash.clear();
      known->meta.created_at_us = slot->created_at_us;
      known->meta.last_access_us = slot->last_access_us;
      known->meta.size_bytes = slot->size_bytes;
      known->timed = slot->timed;
    }
  }
  return nullptr;
}

void ReadCache::InsertId(std::string_view key, std::string_view id,
                         const Fill& fill) {
  const size_t charge = key.size() + 1 + id.size() + kEntryOverhead;
  // With a shard share of 1,048,576 bytes the limit is 131,072; an id that is over it or not
  // admitted is tried as a slot. An empty key cannot go there, because a key_size of 0 marks a
  // cleared slot.
  if (!fill.admit || charge > shard_capacity_ / 8) {
    if (key.empty() || key.size() > kSlotKeyBytes ||
        id.size() != kObjectIdBytes) {
      return;
    }
    const std::string& name = ScratchName('k', key);
    const uint64_t hash = Hash(name);
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (!Current(shard, fill.ticket)) return;
    FillIdSlot(BucketOf(&shard.ids, hash).Claim(key), key, id);
    return;
  }
  Entry entry;
  entry.id.assign(id);
  entry.charge = charge;
  Insert(Name('k', key), std::move(entry), fill);
}

void ReadCache::InsertObject(std::string_view id,
                             std::shared_ptr<const Object> object,
                             const Fill& fill) {
  // The name is held twice, in the LRU list and as the map's key, each time with its tag: a
  // 16-byte id counts 34 bytes before the value and overhead.
  const size_t charge =
      2 * (id.size() + 1) + object->value.size() + kEntryOverhead;
  if (!fill.admit || charge > shard_capacity_ / 8) return;
  Entry entry;
  entry.charge = charge;
  entry.object = std::move(object);
  Insert(Name('o', id), std::move(entry), fill);
}

// Does not look at fill.admit, since a slot is overwritten in place and adds nothing to
// shard.bytes; the ticket must still be current.
void ReadCache::InsertMeta(std::string_view id, const ObjectMeta& meta,
                           bool timed, const Fill& fill) {
  if (id.size() != kObjectIdBytes) return;
  const std::string& name = ScratchName('o', id);
  const uint64_t hash = Hash(name);
  Shard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.mutex);
  if (!Current(shard, fill.ticket)) return;
  FillMetaSlot(BucketOf(&shard.metas, hash).Claim(id), id, meta, timed);
}

void ReadCache::FillIdSlot(IdSlot* slot, std::string_view key,
                           std::string_view id) {
  slot->key_size = static_cast<uint8_t>(key.size());
  std::memcpy(slot->key, key.data(), key.size());
  std::memcpy(slot->id, id.data(), kObjectIdBytes);
}

void ReadCache::FillMetaSlot(MetaSlot* slot, std::string_view id,
                             const ObjectMeta& meta, bool timed) {
  std::memcpy(slot->id, id.data(), kObjectIdBytes);
  slot->used = true;
  slot->timed = timed;
  slot->created_at_us = meta.created_at_us;
  slot->last_access_us = meta.last_access_us;
  slot->size_bytes = meta.size_bytes;
}

void ReadCache::Insert(std::string name, Entry entry, const Fill& fill) {
  Shard& shard = ShardOf(Hash(name));
  std::lock_guard<std::mutex> guard(shard.mutex);
  if (!Current(shard, fill.ticket)) return;
  auto it = shard.entries.find(name);
  // Two readers can miss the same name and both insert it. The earlier entry goes first, so that
  // its charge and LRU node are not left behind.
  if (it != shard.entries.end()) Erase(&shard, it);
  shard.lru.push_front(name);
  entry.lru = shard.lru.begin();
  shard.bytes += entry.charge;
  shard.entries.emplace(std::move(name), std::move(entry));
  // The new entry is at the front of the list, so it would be the last to go. The loop ends at the
  // latest when no entry is left and bytes is back to 0.
  while (shard.bytes > entry_capacity_) {
    Erase(&shard, shard.entries.find(shard.lru.back()));
  }
}

const std::string& ReadCache::NameOfWrite(uint32_t family_id,
                                          std::string_view key) const {
  return ScratchName(family_id == keys_family_ ? 'k' : 'o', key);
}

namespace {

// Marks the start of a write of one of `bucket`'s names.
template <typename Bucket>
void NoteWriteStart(Bucket* bucket) {
  // If A and then B start in one bucket, writing goes to 1 and 2 and the mark is set. Both ends
  // then return false, and the mark is cleared when writing is back to 0.
  if (bucket->writing++ != 0) bucket->overlapped = true;
}

// Marks the end of a write of one of `bucket`'s names; true when no other
// write of the bucket overlapped it.
template <typename Bucket>
bool NoteWriteEnd(Bucket* bucket) {
  const bool alone = !bucket->overlapped;
  if (--bucket->writing == 0) bucket->overlapped = false;
  return alone;
}

}  // namespace

void ReadCache::StartWrite(uint32_t family_id, std::string_view key) {
  if (!Watches(family_id)) return;
  const std::string& name = NameOfWrite(family_id, key);
  const uint64_t hash = Hash(name);
  Shard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.mutex);
  ++shard.generation;
  ++shard.writes_under_way;
  // Dropped before the write takes effect, so that no lookup gets the old record from here while
  // it is under way. Metadata and value writes share the 'o' name, so either one drops the
  // object's entry.
  auto it = shard.entries.find(name);
  if (it != shard.entries.end()) Erase(&shard, it);
  if (family_id == keys_family_) {
    Bucket<IdSlot>& bucket = BucketOf(&shard.ids, hash);
    NoteWriteStart(&bucket);
    if (IdSlot* slot = bucket.Find(key)) slot->key_size = 0;
  } else {
    Bucket<MetaSlot>& bucket = BucketOf(&shard.metas, hash);
    NoteWriteStart(&bucket);
    if (MetaSlot* slot = bucket.Find(key)) slot->used = false;
  }
}

void ReadCache::FinishWrite(uint32_t family_id, std::string_view key,
                            std::optional<std::string_view> written) {
  if (!Watches(family_id)) return;
  const uint64_t hash = Hash(NameOfWrite(family_id, key));
  Shard& shard = ShardOf(hash);
  std::lock_guard<std::mutex> guard(shard.mutex);
  ++shard.generation;
  --shard.writes_under_way;
  if (family_id == keys_family_) {
    Bucket<IdSlot>& bucket = BucketOf(&shard.ids, hash);
    // NoteWriteEnd stands first because it must run for every finished write, even one that puts
    // nothing back. After an overlap the slot is not refilled, as the order in which the writes
    // took effect is not known here.
    if (NoteWriteEnd(&bucket) && written && !key.empty() &&
        key.size() <= kSlotKeyBytes && written->size() == kObjectIdBytes) {
      FillIdSlot(bucket.Claim(key), key, *written);
    }
    return;
  }
  Bucket<MetaSlot>& bucket = BucketOf(&shard.metas, hash);
  if (NoteWriteEnd(&bucket) && written && family_id == meta_family_ &&
      key.size() == kObjectIdBytes) {
    // Parsed in the thread's record, whose hash keeps its buffer.
    thread_local ObjectMeta meta;
    ObjectMeta::Deserialize(*written, &meta);
    FillMetaSlot(bucket.Claim(key), key, meta, meta.HasTimestamps());
  }
}

ReadCache::Stats ReadCache::GetStats() const {
  Stats stats;
  for (const auto& shard : shards_) {
    // Shards are locked one at a time, so the sums may mix different moments. bytes_held adds up
    // the entries' charges and leaves out the slot tables.
    std::lock_guard<std::mutex> guard(shard->mutex);
    stats.hits += shard->hits;
    stats.misses += shard->misses;
    stats.bytes_held += shard->bytes;
  }
  return stats;
}

// Call with the shard's lock held. The map entry is erased last, because its charge and its list
// position are read through the iterator first.
void ReadCache::Erase(Shard* shard,
                      std::unordered_map<std::string, Entry>::iterator it) {
  shard->bytes -= it->second.charge;
  shard->lru.erase(it->second.lru);
  shard->entries.erase(it);
}

}  // namespace corvane::internal
