// Copyright (c) corvane developers.
//
// Harness: runs power-loss cycles on one store directory. A cycle runs a
// random workload (put, put_many, overwrite, delete, large values, get,
// sweep, evict, compact, flush, close and reopen; every other open with
// Options::sync_writes) on a PowerLossFileSystem
// armed to lose power at a random write operation, inside a store call or
// between calls; then closes what is left, restores the disk as the power
// loss leaves it, opens the store again and checks it: the open succeeds,
// Check with content verification finds no fault, and every key holds
// what the durability promise allows (Model): what the last flush() or
// close() that returned left, and with sync_writes what every
// acknowledged write left. Now and then a cycle starts
// from an empty directory, so that losses hit the store's creation too.

#ifndef CORVANE_TESTS_POWERLOSS_HARNESS_H_
#define CORVANE_TESTS_POWERLOSS_HARNESS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvane/options.h"
#include "corvane/store.h"
#include "powerloss/model.h"
#include "powerloss/power_loss_fs.h"

namespace corvane::powerloss {

struct Figures {
  uint64_t cycles = 0;
  uint64_t losses_inside_calls = 0;  // power lost while a store call ran
  uint64_t fresh_stores = 0;
  uint64_t operations = 0;           // store calls made
  uint64_t writes_acknowledged = 0;
  uint64_t writes_promised = 0;      // acknowledged before a durable point
  uint64_t keys_checked = 0;         // key reads compared with the model
  uint64_t losses_found = 0;         // keys holding what no promise allows
  uint64_t inconsistent_stores = 0;  // Check found a fault
  uint64_t failed_opens = 0;         // the store did not open after a loss
  uint64_t wrong_reads = 0;          // a read before any loss disagreed
  uint64_t unexpected_errors = 0;    // a call failed with the power on
  // Losses inside a call, by the call ("put (large value)", "close", ...).
  std::map<std::string, uint64_t> losses_by_call;
};

class Harness {
 public:
  // The store lives in `directory` (made empty first); `seed` decides
  // every choice.
  Harness(std::string directory, uint64_t seed);
  ~Harness();

  // Runs one cycle; false when it found a fault (described on stderr).
  bool RunCycle();
  const Figures& figures() const { return figures_; }

 private:
  // The calls of the workload; each updates the model.
  void Put();
  void PutMany();
  void Delete();
  void Get();
  void Sweep();
  void Evict();
  void Compact();
  void Flush();
  void CloseAndReopen();
  // A write call returned OK: with Options::sync_writes it is durable.
  void Acknowledged();
  void RandomOperation();

  // Opens the store with options drawn anew; Open reports a failure with
  // the power on as a fault.
  rocksdb::Status OpenStore();
  void Open();
  void CloseAfterLoss();
  // Opens after a loss and compares with the model; false on a fault.
  bool CheckRecovery();
  // A store call failed: with the power on, that is a fault of its own.
  void Failed(const char* call, const rocksdb::Status& s);
  void Fault(const std::string& what, uint64_t* counter);

  std::string RandomKey();
  int RandomContent();

  const std::string directory_;
  const uint64_t seed_;
  const char* call_ = "";  // the call running, for losses_by_call
  std::mt19937_64 rng_;
  std::shared_ptr<PowerLossFileSystem> fs_;
  std::unique_ptr<Store> store_;
  Options options_;
  Model model_;
  Figures figures_;
  bool faulty_cycle_ = false;
};

// The bytes of content `content`: small ones and, for every fourth, one
// over the large-value threshold the harness opens stores with.
const std::string& Contents(int content);
inline constexpr int kContents = 24;
inline constexpr int kKeys = 40;
inline constexpr uint64_t kLargeValueThreshold = 4096;

}  // namespace corvane::powerloss

#endif  // CORVANE_TESTS_POWERLOSS_HARNESS_H_
