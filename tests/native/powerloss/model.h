// Copyright (c) corvane developers.
//
// Model: what each key of a power-loss run may hold after a power loss.
// A key's content is a small number (Contents names the bytes), or kAbsent.
// Since the last durable point (a flush or close that returned OK) a key
// may hold its content from that point or any content written to it since,
// acknowledged or not: a write that failed may still have committed. After
// a loss, Allows tells whether what the store holds is one of them.

#ifndef CORVANE_TESTS_POWERLOSS_MODEL_H_
#define CORVANE_TESTS_POWERLOSS_MODEL_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace corvane::powerloss {

inline constexpr int kAbsent = -1;

class Model {
 public:
  // The content the store answers with now, as far as acknowledged writes
  // tell (kAbsent for a key never written).
  int Current(const std::string& key) const {
    auto it = current_.find(key);
    return it == current_.end() ? kAbsent : it->second;
  }
  // An acknowledged write.
  void Set(const std::string& key, int content) {
    current_[key] = content;
    possible_[key].insert(content);
    ++acknowledged_;
    ++pending_;
  }
  // A write whose call failed: it may have committed or not.
  void MaybeSet(const std::string& key, int content) {
    possible_[key].insert(content);
  }
  // A flush or close returned OK: every acknowledged write is promised.
  void Durable() {
    durable_ = current_;
    possible_.clear();
    promised_ += pending_;
    pending_ = 0;
  }
  // The content the last durable point left.
  int Promised(const std::string& key) const { return DurableOf(key); }
  bool Allows(const std::string& key, int content) const {
    if (content == DurableOf(key)) return true;
    auto it = possible_.find(key);
    return it != possible_.end() && it->second.count(content) != 0;
  }
  // After a loss: what the store holds is the truth from here on.
  void Reset(const std::map<std::string, int>& recovered) {
    current_ = recovered;
    durable_ = recovered;
    possible_.clear();
    pending_ = 0;
  }
  void Clear() { Reset({}); }

  uint64_t acknowledged() const { return acknowledged_; }
  uint64_t promised() const { return promised_; }

 private:
  int DurableOf(const std::string& key) const {
    auto it = durable_.find(key);
    return it == durable_.end() ? kAbsent : it->second;
  }

  std::map<std::string, int> current_;
  std::map<std::string, int> durable_;
  std::map<std::string, std::set<int>> possible_;
  uint64_t acknowledged_ = 0;
  uint64_t promised_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace corvane::powerloss

#endif  // CORVANE_TESTS_POWERLOSS_MODEL_H_
