// Copyright (c) corvane developers.
//
// CursorRegistry: the live cursors of an open store, so that closing (or
// destroying) the store first lets go of everything they hold of the
// database: their iterators and snapshots. A cursor that outlives its
// store's close is left detached, and reports the store closed.

#ifndef CORVANE_STORE_CURSOR_REGISTRY_H_
#define CORVANE_STORE_CURSOR_REGISTRY_H_

#include <mutex>
#include <unordered_set>

namespace corvane::internal {

class CursorRegistry {
 public:
  class Member {
   public:
    // Lets go of the member's iterator and snapshot. With `leak` (in a
    // child made by fork(), where the database is the parent's) they are
    // dropped without being destroyed.
    virtual void Detach(bool leak) = 0;

   protected:
    ~Member() = default;
  };

  void Add(Member* member) {
    std::lock_guard<std::mutex> lock(mu_);
    members_.insert(member);
  }

  // Forgets `member` and runs teardown() (its own release of what it
  // holds, unless it was detached) under the registry's lock, so that a
  // cursor destroyed on one thread never overlaps a DetachAll on another.
  template <typename Teardown>
  void Remove(Member* member, Teardown&& teardown) {
    std::lock_guard<std::mutex> lock(mu_);
    members_.erase(member);
    teardown();
  }

  // Detaches every member and forgets them all. Called by Close before
  // the database closes.
  void DetachAll(bool leak) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Member* member : members_) member->Detach(leak);
    members_.clear();
  }

 private:
  std::mutex mu_;
  std::unordered_set<Member*> members_;
};

}  // namespace corvane::internal

#endif  // CORVANE_STORE_CURSOR_REGISTRY_H_
