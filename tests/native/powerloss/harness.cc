// Copyright (c) corvane developers.

#include "powerloss/harness.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include "corvane/check_report.h"
#include "store/ingestion_guard.h"

namespace corvane::powerloss {

namespace {

// Drives a store through random calls on a file system that can lose power, and compares what
// survives with a model of what may survive. RunCycle arms the loss, runs calls until the power
// goes or the calls run out, then closes the store, restores the disk and has CheckRecovery reopen
// and read it. Each write records its outcome in model_, while call_ names the call in progress so
// that a loss can be charged to it. Choices are drawn from the one generator rng_, so adding,
// removing or reordering a draw changes what a given seed runs.
std::string KeyName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "key-%02d", i);
  return name;
}

// Builds the same values in each run, since each generator is seeded with the content number and
// not with the harness seed. Sizes are all different, so no two contents are equal: number 2 has 1
// + 13 * 2 = 27 bytes, number 3 has 4096 + 997 * 3 = 7087.
std::vector<std::string> MakeContents() {
  std::vector<std::string> contents;
  for (int c = 0; c < kContents; ++c) {
    const size_t size = c % 4 == 3 ? kLargeValueThreshold + 997 * static_cast<size_t>(c)
                                   : 1 + 13 * static_cast<size_t>(c);
    std::mt19937 bytes(static_cast<uint32_t>(c));
    std::string value = "content " + std::to_string(c) + ":";
    while (value.size() < size) value.push_back(static_cast<char>('a' + bytes() % 26));
    // Cuts the text where the prefix alone is too long: content 0 has size 1 and becomes "c".
    value.resize(size);
    contents.push_back(std::move(value));
  }
  return contents;
}

// The content number `value` spells, kAbsent for none of them.
int ContentOf(const std::string& value) {
  for (int c = 0; c < kContents; ++c) {
    if (Contents(c) == value) return c;
  }
  // Differs from kAbsent (-1), so unknown bytes are not mistaken for a missing key.
  return -2;
}

}  // namespace

// Built on first use and kept until the program ends, so references and views into it stay valid.
// A number outside 0 to kContents - 1 makes at() throw.
const std::string& Contents(int content) {
  static const std::vector<std::string> contents = MakeContents();
  return contents.at(static_cast<size_t>(content));
}

Harness::Harness(std::string directory, uint64_t seed)
    : directory_(std::move(directory)),
      seed_(seed),
      rng_(seed),
      fs_(std::make_shared<PowerLossFileSystem>()) {
  std::filesystem::remove_all(directory_);
  // Installed before the first Store::Open, which happens in RunCycle.
  internal::SetBaseFileSystemForTesting(fs_);
}

// Closes the store while fs_ is still installed, and takes the file system out afterwards.
Harness::~Harness() {
  if (store_ != nullptr) store_->Close();
  store_.reset();
  internal::SetBaseFileSystemForTesting(nullptr);
}

std::string Harness::RandomKey() { return KeyName(static_cast<int>(rng_() % kKeys)); }
int Harness::RandomContent() { return static_cast<int>(rng_() % kContents); }

// Counts the fault under its own figure and makes RunCycle return false. The cycle printed is the
// number of cycles finished, so the first one shows as 0.
void Harness::Fault(const std::string& what, uint64_t* counter) {
  ++*counter;
  faulty_cycle_ = true;
  std::fprintf(stderr, "powerloss: seed %llu cycle %llu: %s\n",
               static_cast<unsigned long long>(seed_),
               static_cast<unsigned long long>(figures_.cycles), what.c_str());
}

// Once the power is lost errors are expected, and the recovery check judges the result instead.
void Harness::Failed(const char* call, const rocksdb::Status& s) {
  if (fs_->power_lost()) return;
  Fault(std::string(call) + " failed with the power on: " + s.ToString(),
        &figures_.unexpected_errors);
}

void Harness::Open() {
  rocksdb::Status s = OpenStore();
  if (!s.ok()) Failed("Open", s);
}

// Used for ordinary opens and for the one after a loss, so recovery also runs under freshly drawn
// options. options_ must keep describing the open store, because Put and Acknowledged read it.
rocksdb::Status Harness::OpenStore() {
  options_ = Options();
  options_.block_cache_bytes = 1 << 20;
  options_.large_value_threshold_bytes = rng_() % 8 == 0 ? 0 : kLargeValueThreshold;
  options_.enable_gc = rng_() % 4 != 0;
  options_.sync_writes = rng_() % 2 == 0;
  options_.lru_update_interval_seconds = rng_() % 2 == 0 ? 0 : 3600;
  call_ = "open";
  rocksdb::Status s = Store::Open(directory_, &store_, options_);
  // Leaves store_ null after a failed open, which is how RunCycle knows to stop its calls or to
  // open again.
  if (!s.ok()) store_.reset();
  return s;
}

void Harness::Put() {
  const std::string key = RandomKey();
  const int content = RandomContent();
  call_ = Contents(content).size() >= options_.large_value_threshold_bytes &&
                  options_.large_value_threshold_bytes != 0
              ? "put (large value)"
              : "put";
  rocksdb::Status s = store_->Put(key, Contents(content));
  if (s.ok()) {
    model_.Set(key, content);
    Acknowledged();
  } else {
    // The write may have reached the disk before the error, so both the old and the new content
    // must be allowed later.
    model_.MaybeSet(key, content);
    Failed("Put", s);
  }
}

void Harness::PutMany() {
  std::vector<std::pair<std::string, int>> items(1 + rng_() % 5);
  for (auto& [key, content] : items) {
    key = RandomKey();
    content = RandomContent();
  }
  std::vector<std::pair<std::string_view, std::string_view>> views;
  // The views point into items and the static contents, so items must not change before PutMany
  // returns.
  for (const auto& [key, content] : items) views.emplace_back(key, Contents(content));
  call_ = "put_many";
  rocksdb::Status s = store_->PutMany(views);
  // Goes in item order, so for a key drawn twice the model expects the later item to win. After a
  // failure each item is allowed on its own, which also admits a batch that was applied in part.
  for (const auto& [key, content] : items) {
    if (s.ok()) {
      model_.Set(key, content);
    } else {
      model_.MaybeSet(key, content);
    }
  }
  if (s.ok()) Acknowledged();
  if (!s.ok()) Failed("PutMany", s);
}

void Harness::Delete() {
  const std::string key = RandomKey();
  call_ = "delete";
  rocksdb::Status s = store_->Delete(key);
  // NotFound is as good as OK here: either way the key is absent afterwards.
  if (s.ok() || s.IsNotFound()) {
    model_.Set(key, kAbsent);
    Acknowledged();
  } else {
    model_.MaybeSet(key, kAbsent);
    Failed("Delete", s);
  }
}

void Harness::Get() {
  const std::string key = RandomKey();
  std::string value;
  call_ = "get";
  rocksdb::Status s = store_->Get(key, &value);
  if (!s.ok() && !s.IsNotFound()) return Failed("Get", s);
  const int found = s.ok() ? ContentOf(value) : kAbsent;
  // Compares with the current content alone; the wider set of allowed contents matters only after
  // a loss.
  if (found != model_.Current(key)) {
    Fault("Get(" + key + ") read content " + std::to_string(found) + ", expected " +
              std::to_string(model_.Current(key)),
          &figures_.wrong_reads);
  }
}

// Leaves the model alone: a sweep must not change what a key reads as.
void Harness::Sweep() {
  uint64_t removed = 0;
  call_ = "sweep";
  rocksdb::Status s = store_->Sweep(&removed);
  if (!s.ok()) Failed("Sweep", s);
}

// Evicts about half of what the store holds, then asks which keys lost
// their value.
void Harness::Evict() {
  uint64_t total = 0;
  call_ = "evict";
  rocksdb::Status s = store_->RecountTotalBytes(&total);
  uint64_t evicted = 0;
  if (s.ok()) s = store_->EvictLRU(total / 2, &evicted);
  if (!s.ok()) Failed("EvictLRU", s);
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = KeyName(i);
    if (model_.Current(key) == kAbsent) continue;
    std::string value;
    // When the eviction itself failed, its error stands in for the read, so keys the model holds
    // become possibly absent without being read.
    rocksdb::Status read = s.ok() ? store_->Get(key, &value) : s;
    if (read.IsNotFound()) {
      model_.Set(key, kAbsent);
    } else if (!read.ok()) {
      model_.MaybeSet(key, kAbsent);
    }
  }
  if (s.ok()) Acknowledged();
}

// Without sync_writes the write stays pending until a flush or close succeeds.
void Harness::Acknowledged() {
  if (options_.sync_writes) model_.Durable();
}

void Harness::Compact() {
  call_ = "compact";
  rocksdb::Status s = store_->Compact();
  if (!s.ok()) Failed("Compact", s);
}

void Harness::Flush() {
  call_ = "flush";
  rocksdb::Status s = store_->Flush();
  if (s.ok()) {
    model_.Durable();
  } else {
    Failed("Flush", s);
  }
}

void Harness::CloseAndReopen() {
  call_ = "close";
  rocksdb::Status s = store_->CloseWithStatus();
  // Dropped whatever the status, so after a loss during the close store_ is null and the cycle's
  // loop ends.
  store_.reset();
  if (s.ok()) {
    model_.Durable();
  } else {
    Failed("Close", s);
  }
  if (!fs_->power_lost()) Open();
}

void Harness::RandomOperation() {
  ++figures_.operations;
  // The limits are cumulative: puts get 34 in 100, PutMany, Delete and Get 12 each, and a close
  // with reopen the last 7.
  const uint64_t pick = rng_() % 100;
  if (pick < 34) return Put();
  if (pick < 46) return PutMany();
  if (pick < 58) return Delete();
  if (pick < 70) return Get();
  if (pick < 75) return Sweep();
  if (pick < 79) return Evict();
  if (pick < 83) return Compact();
  if (pick < 93) return Flush();
  return CloseAndReopen();
}

void Harness::CloseAfterLoss() {
  if (store_ != nullptr) store_->Close();
  store_.reset();
}

bool Harness::CheckRecovery() {
  // Calls OpenStore and not Open, so that a failure is counted under failed_opens.
  rocksdb::Status s = OpenStore();
  if (!s.ok()) {
    Fault("the store does not open after the loss: " + s.ToString(),
          &figures_.failed_opens);
    return false;
  }
  CheckReport report;
  s = store_->Check(&report, /*verify_content=*/true);
  if (!s.ok() || report.faults() != 0) {
    std::string what = "Check after the loss: " + s.ToString() + ", " +
                       std::to_string(report.faults()) + " faults";
    for (const std::string& problem : report.problems) what += "\n  " + problem;
    Fault(what, &figures_.inconsistent_stores);
  }
  std::map<std::string, int> recovered;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = KeyName(i);
    std::string value;
    s = store_->Get(key, &value);
    // -3 marks a read that failed, apart from absent (-1) and unknown bytes (-2).
    const int found = s.ok() ? ContentOf(value) : s.IsNotFound() ? kAbsent : -3;
    ++figures_.keys_checked;
    // If the last durable point left content 5 and 9 was written since, both 5 and 9 pass, while 7
    // is a loss.
    if (!model_.Allows(key, found)) {
      Fault(key + " holds content " + std::to_string(found) +
                " after the loss (" + s.ToString() + "); promised " +
                std::to_string(model_.Promised(key)) + " or a later write",
            &figures_.losses_found);
    }
    if (found != kAbsent) recovered[key] = found;
  }
  // What was recovered becomes the baseline of the next cycle, which goes on with this open store
  // unless it starts fresh.
  model_.Reset(recovered);
  return true;
}

bool Harness::RunCycle() {
  faulty_cycle_ = false;
  const bool fresh = figures_.cycles == 0 || rng_() % 25 == 0;
  if (fresh) {
    CloseAfterLoss();
    std::filesystem::remove_all(directory_);
    // The old contents went with the directory; without this each of them would be reported as
    // lost.
    model_.Clear();
    ++figures_.fresh_stores;
  }
  // Three cycles in four lose power inside a call: at a file operation of
  // the call numbered `doomed` (or of a later one, when that call makes
  // fewer), one of its first few, tens or hundreds (a large put makes
  // tens, a close hundreds: a table file for each family). The others
  // lose it after the last call.
  const uint64_t calls = 1 + rng_() % 30;
  // One time in four this equals calls, a number the loop never reaches, so the power stays on
  // until the calls are done.
  const uint64_t doomed = rng_() % 4 == 0 ? calls : rng_() % calls;
  const uint64_t spans[] = {8, 40, 300};
  const uint64_t within = 1 + rng_() % spans[rng_() % 3];
  if (store_ == nullptr) {
    // A store made or opened afresh: the open is call 0.
    if (doomed == 0) fs_->LosePowerAfter(within);
    Open();
  } else if (doomed == 0) {
    fs_->LosePowerAfter(within);
  }
  for (uint64_t i = 0; i < calls && store_ != nullptr && !fs_->power_lost(); ++i) {
    // Call 0 was armed above already and must not be armed twice.
    if (i == doomed && i != 0) fs_->LosePowerAfter(within);
    RandomOperation();
  }
  if (fs_->power_lost()) {
    ++figures_.losses_inside_calls;
    ++figures_.losses_by_call[call_];
  } else {
    // Also reached when the loss was armed but the calls made too few file operations to trigger
    // it.
    fs_->LosePower();
  }
  // The order matters: the old store must be gone before the disk is restored, and the disk
  // restored before the store is opened again.
  CloseAfterLoss();
  rocksdb::IOStatus restored = fs_->RestorePower();
  if (!restored.ok()) {
    Fault("restoring the disk: " + restored.ToString(), &figures_.unexpected_errors);
  }
  // The result can be dropped, since each fault found there has set faulty_cycle_.
  CheckRecovery();
  // Counted after the check, so that faults found during recovery carry this cycle's number.
  ++figures_.cycles;
  figures_.writes_acknowledged = model_.acknowledged();
  figures_.writes_promised = model_.promised();
  return !faulty_cycle_;
}

}  // namespace corvane::powerloss
