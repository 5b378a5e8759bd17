// What every parent/child chain of the engine contract shares: the list of
// one kind of child with the padlock it changes under (sessions under the
// engine; databases, transaction contexts and tasks under a session; cursors
// and statements under a database; the databases using a transaction
// context), and a child's place in the engine's live-object counters.
//
// Owns: the padlock; not the children (the parent decides when they go).
// Invariants:
//   1. the list changes only under its padlock; no child is freed while it
//      is held (FreeAll picks under it and frees outside it);
//   2. a child links itself in its DoAfterConstruction and unlinks itself in
//      its DoDestroy; unlinking a child that is not linked does nothing;
//   3. a child that another thread is destroying stays linked until its
//      destruction unlinks it: FreeAll passes over it.
#pragma once

#include "foundation/intrusive_list.h"
#include "foundation/qrllSync.h"
#include <cstddef>
#include <cstdint>

namespace qr {

class TqrBaseServerEngine;

// Live-object counters, in the order of the statistics.
enum TqrServerObjectKind : uint8_t { skSessions, skDatabases, skTransContexts, skCursors, skStatements };

// The tag of a database's second link: in the list of the transaction
// context it uses.
struct TqrInTransContext {};

template <class T, class Tag = void>
class TqrChildList {
 public:
  // The padlock's level comes from the lock table (foundation/lock_levels.h):
  // a parent's list ranks below its children's.
  explicit TqrChildList(TqrLockLevel level) : padlock_(level) {}

  // Held while a parent walks or changes the list itself.
  TqrPadlock& Padlock() const { return padlock_; }
  bool Empty() const {
    PadlockGuard g(padlock_);
    return list_.Empty();
  }
  std::size_t Count() const {
    PadlockGuard g(padlock_);
    return list_.Count();
  }
  // Oldest and newest child, null when there is none.
  T* First() const {
    PadlockGuard g(padlock_);
    return list_.First();
  }
  T* Last() const {
    PadlockGuard g(padlock_);
    return list_.Last();
  }
  // The next newer child; the caller holds the padlock.
  static T* Next(const T* child) { return IntrusiveList<T, Tag>::Next(child); }

  void Link(T* child) {
    PadlockGuard g(padlock_);
    list_.PushBack(child);
  }
  void Unlink(T* child) {
    PadlockGuard g(padlock_);
    if (list_.Contains(child)) list_.Remove(child);
  }

  // Calls f(child) for every child, oldest first, under the padlock.
  template <class F>
  void ForEach(F&& f) const {
    PadlockGuard g(padlock_);
    for (T* child : list_) f(child);
  }

  // Shuts every child down, oldest first; a child that fails is reported
  // through `owner` (a server object) and does not stop the others.
  template <class Owner>
  void ShutdownAll(Owner* owner) {
    ForEach([owner](T* child) {
      try {
        child->Shutdown();
      } catch (...) {
        (void)owner->HandleCurrentException();  // no caller to answer; tear-down goes on
      }
    });
  }

  // Frees the children (server objects), newest first, until none is left
  // that is not already being destroyed elsewhere.  Each child is picked
  // under the padlock and freed after it is let go: a child's destruction
  // may take padlocks that rank below this list's (a task freeing the
  // database it opened takes its session's database list), and it unlinks
  // itself (invariant 2).
  void FreeAll() {
    for (;;) {
      T* child = nullptr;
      {
        PadlockGuard g(padlock_);
        child = list_.Last();
        while (child && child->GetDestroying()) child = IntrusiveList<T, Tag>::Prev(child);
      }
      if (!child) return;
      T::SafeFree(child);
    }
  }

 private:
  mutable TqrPadlock padlock_;
  IntrusiveList<T, Tag> list_;
};

// A child's place in one of its engine's live-object counters: raised when
// the child's construction completes, lowered once when its destruction
// begins, so a child whose construction was refused is never counted.
class TqrLiveObjectCount {
 public:
  TqrLiveObjectCount() = default;
  TqrLiveObjectCount(const TqrLiveObjectCount&) = delete;
  TqrLiveObjectCount& operator=(const TqrLiveObjectCount&) = delete;

  // Until a kind is set, nothing is counted.
  void SetKind(TqrServerObjectKind kind) {
    kind_ = kind;
    counted_ = true;
  }
  // Nothing happens without an engine.
  void Raise(TqrBaseServerEngine* engine);
  void Lower();

 private:
  TqrServerObjectKind kind_ = skSessions;
  bool counted_ = false;
  TqrBaseServerEngine* engine_ = nullptr;
};

}  // namespace qr
