// Waits of server transactions across the two lock managers, and the cycles
// they close.
//
// A table link waits in its table's queue and a record lock in the table's
// lock container; neither sees the other, nor the queues of other tables.  A
// transaction that is about to wait registers what it waits for here, and the
// registration looks for a way back to it: from a link wait to the
// transactions whose granted links (or pending upgrade) stand in its way, and
// from a record wait on a table to the transactions waiting to upgrade or
// take that table exclusively, since the record's holder (when it is a
// transaction holding a shared link) ends only by such an upgrade, and the
// upgrade waits for the record waiter's own shared link.  The transaction
// that closes a cycle is the one refused; the others go on waiting.
//
// Owns: the registry of current waits (one entry per waiting transaction).
// Borrowed: the transactions (compared by address only, never followed) and
// the tables (read under their lock padlock while the entry naming them is
// registered: its transaction is inside a call on that table, which keeps it
// open).
// Invariants:
//   1. The registry's mutex is never taken while a table's lock padlock is
//      held; the search takes one table's padlock at a time under it.
//   2. Registration and the search are one step under the mutex, so of two
//      waits that close a cycle the later one always sees the earlier.
//   3. An answer may be too cautious (a wait that was about to be granted
//      still counts): the refused side rolls back and tries again, which
//      costs time but never loses a change.
#pragma once

#include "server/server_transaction.h"

namespace qr {

enum class TqrLockWaitKind : uint8_t { SharedLink, ExclusiveLink, Record };

// One wait, registered for the lifetime of the object.
class TqrLockWait {
 public:
  // Registers that transaction waits on table for what kind says, and looks
  // for a cycle through the waits already registered.  The caller holds no
  // table's lock padlock.
  TqrLockWait(const TqrServerTransaction* transaction, TqrTableLinkLists* table, TqrLockWaitKind kind);
  ~TqrLockWait();
  TqrLockWait(const TqrLockWait&) = delete;
  TqrLockWait& operator=(const TqrLockWait&) = delete;

  // The wait would close a cycle: the caller must not wait.
  bool Deadlocked() const { return deadlocked_; }

 private:
  const TqrBaseTransaction* transaction_;
  bool deadlocked_ = false;
};

// How many waits of this kind are registered now, across every table: what a
// test polls to know that another thread has reached its wait.
size_t qrLockWaitsRegistered(TqrLockWaitKind kind);

}  // namespace qr
