/*
 * Detects deadlocks between transactions that wait for table locks or records. Constructing a
 * TqrLockWait adds an entry to one process-wide registry, then searches from it, wait by wait, for
 * a path back to the same transaction. Destroying it removes the entry, so the object must live as
 * long as the wait. The registry mutex is held throughout the search and is taken before a table's
 * padlock; taking them in the opposite order elsewhere could hang both threads.
 */
#include "server/lock_waits.h"
#include "foundation/qrllSync.h"
#include <algorithm>
#include <mutex>
#include <vector>

namespace qr {
namespace {

struct WaitEntry {
  const TqrBaseTransaction* transaction;
  TqrTableLinkLists* table;
  TqrLockWaitKind kind;
};

struct WaitRegistry {
  std::mutex mutex;
  std::vector<WaitEntry> entries;
};

WaitRegistry& Registry() {
  static WaitRegistry registry;
  return registry;
}

const WaitEntry* Find(const std::vector<WaitEntry>& entries, const TqrBaseTransaction* t) {
  for (const WaitEntry& e : entries)
    if (e.transaction == t) return &e;
  return nullptr;
}

// The transactions the wait of `e` waits for (registry mutex held).
void Successors(const std::vector<WaitEntry>& entries, const WaitEntry& e,
                std::vector<const TqrBaseTransaction*>& out) {
  // A record wait depends on registered exclusive-link waits for the same table, not on granted
  // links, so no padlock is needed.
  if (e.kind == TqrLockWaitKind::Record) {
    for (const WaitEntry& other : entries)
      if (other.transaction != e.transaction && other.table == e.table && other.kind == TqrLockWaitKind::ExclusiveLink)
        out.push_back(other.transaction);
    return;
  }
  const bool exclusive = e.kind == TqrLockWaitKind::ExclusiveLink;
  PadlockGuard g(e.table->LockPadlock());
  for (const TqrTableLink* link : e.table->Granted()) {
    const TqrBaseTransaction* holder = link->Level ? link->Level->Transaction : nullptr;
    // A shared request is held up only by exclusive links, an exclusive one by every other holder.
    if (holder && holder != e.transaction && (exclusive || link->Exclusive)) out.push_back(holder);
  }
  if (const TqrTableLink* pending = e.table->Pending(); exclusive && pending && pending->Level) {
    const TqrBaseTransaction* holder = pending->Level->Transaction;
    if (holder != e.transaction) out.push_back(holder);
  }
}

}  // namespace

TqrLockWait::TqrLockWait(const TqrServerTransaction* transaction, TqrTableLinkLists* table, TqrLockWaitKind kind)
    : transaction_(transaction) {
  WaitRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.entries.push_back({transaction_, table, kind});
  try {
    // Depth-first from the new wait; a transaction seen once is not followed again.
    std::vector<const TqrBaseTransaction*> stack, seen;
    Successors(r.entries, r.entries.back(), stack);
    while (!stack.empty()) {
      const TqrBaseTransaction* t = stack.back();
      stack.pop_back();
      // If T1 waits for T2 and T2 for T1, the stack yields T2, then T1, which closes the cycle.
      if (t == transaction_) {
        deadlocked_ = true;
        break;
      }
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      if (const WaitEntry* e = Find(r.entries, t)) Successors(r.entries, *e, stack);
    }
  } catch (...) {
    // A constructor that throws has no destructor run: the entry goes here.
    r.entries.pop_back();
    throw;
  }
}

size_t qrLockWaitsRegistered(TqrLockWaitKind kind) {
  WaitRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mutex);
  return static_cast<size_t>(
      std::count_if(r.entries.begin(), r.entries.end(), [kind](const WaitEntry& e) { return e.kind == kind; }));
}

TqrLockWait::~TqrLockWait() {
  WaitRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it)
    if (it->transaction == transaction_) {
      r.entries.erase(it);
      break;
    }
}

}  // namespace qr
