// Server transactions and their table links.
//
// A server transaction is a storage transaction (levels, nesting, the buffer
// manager's commit) that also holds table links: a link gives one level of a
// transaction shared or exclusive use of a root table.  Links that conflict
// wait in the table's queue, a shared link can be upgraded to exclusive by a
// later level of the same transaction, and links are released at commit and
// rollback in a fixed order around the buffer manager's commit.
//
// Owns: a level owns its links (freed when released); a table's link lists
// only point at links.
// Invariants (each guarded by the table's lock padlock):
//   1. A link is in at most one of its table's lists: the pending upgrade
//      (at most one), the waiting queue (first in, first out), the granted
//      links or the snapshot links.
//   2. A shared request waits only for a granted exclusive link; queued
//      requests do not hold it back.
//   3. An exclusive request that conflicts with a link of a transaction of
//      the same owning session fails at once (it would wait for itself).
//   4. A waiter sleeps on its link's event outside the padlock; GrantLink and
//      FailLink wake it.
#pragma once

#include "contract/server_contract.h"
#include "foundation/qrllSync.h"
#include "foundation/shared_gate.h"
#include "storage/storage_transaction.h"
#include "storage/tables/qrsrTableLockContainer.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrServerTransaction;
class TqrServerTransactionLevelTableLink;
using TqrTableLink = TqrServerTransactionLevelTableLink;

// The lock side of a root table: its link lists, the padlock over them and
// the commit gate.  Root tables derive from it; tests use it alone.
class TqrTableLinkLists {
 public:
  explicit TqrTableLinkLists(TqrTableScope scope = tsPersistent);
  virtual ~TqrTableLinkLists();
  TqrTableLinkLists(const TqrTableLinkLists&) = delete;
  TqrTableLinkLists& operator=(const TqrTableLinkLists&) = delete;

  // 0 grant, 1 wait, 2 fail (the table's lock padlock held).
  int TryGrant(TqrTableLink* link);
  void GrantLink(TqrTableLink* link);
  void FailLink(TqrTableLink* link);
  // TryGrant and its consequence; false when the link must still wait.
  bool TryLink(TqrTableLink* link);
  // The pending upgrade first, then the queue in order; once a request must
  // still wait, only shared requests behind it are tried.
  void ProcessWaiters();
  // Takes the link out of whichever list holds it.
  void RemoveLink(TqrTableLink* link);

  // What a root table does for a transaction that ends; nothing here.
  virtual void NotifyRollback(TqrBaseTransaction*) {}
  virtual void ReleaseTransactionLocks(TqrBaseTransaction*) {}
  // Closes the table to readers while an exclusive commit writes it.
  void LockCommitGate() { commitGate_->EnterWrite(); }
  void UnlockCommitGate() { commitGate_->LeaveWrite(); }
  // Readers outside transactions pass the gate together; a commit that
  // closes it waits for them to leave.
  void EnterCommitGate() { commitGate_->EnterRead(); }
  void LeaveCommitGate() { commitGate_->LeaveRead(); }

  TqrPadlock& LockPadlock() { return *lockPadlock_; }
  TqrTableScope Scope() const { return scope_; }
  bool HasLinks() const { return pending_ || !waiting_.empty() || !granted_.empty() || !snapshots_.empty(); }
  TqrTableLink* Pending() const { return pending_; }
  const std::vector<TqrTableLink*>& Waiting() const { return waiting_; }
  const std::vector<TqrTableLink*>& Granted() const { return granted_; }
  const std::vector<TqrTableLink*>& Snapshots() const { return snapshots_; }

 private:
  friend class TqrServerTransactionLevelTableLink;
  friend class TqrServerTransaction;
  TqrTableScope scope_;
  qrOwned<TqrPadlock> lockPadlock_;
  std::unique_ptr<TqrSharedGate> commitGate_;
  TqrTableLink* pending_ = nullptr;
  std::vector<TqrTableLink*> waiting_;
  std::vector<TqrTableLink*> granted_;
  std::vector<TqrTableLink*> snapshots_;
};

class TqrServerTransactionLevel : public TqrBaseTransactionLevel {
  QR_CLASS(TqrServerTransactionLevel, TqrBaseTransactionLevel)
 public:
  using TqrBaseTransactionLevel::TqrBaseTransactionLevel;
  std::vector<TqrTableLink*> Links;
};

class TqrServerTransactionLevelTableLink : public TqrObject {
  QR_CLASS(TqrServerTransactionLevelTableLink, TqrObject)
 public:
  enum : uint8_t { Waiting = 0, PendingUpgrade = 1, Granted = 2, Failed = 3 };

  // Makes a link of the transaction's innermost level on the table (taking
  // the table's lock padlock): granted at once, queued, or failed.  With
  // convertFrom an earlier link of the same transaction on the same table is
  // upgraded.
  static TqrTableLink* Request(TqrServerTransaction* transaction, TqrTableLinkLists* table, bool exclusive,
                               TqrTableLink* convertFrom = nullptr);
  // 0 once granted; `qrErrLockTimeout` (10249) when not granted before the thread's deadline (at
  // once without a deadline or with 5 ms or less left).
  [[nodiscard]] int32_t WaitForGrant();
  void BeforeDestruction() override;

  TqrServerTransactionLevel* Level = nullptr;
  TqrTableLinkLists* Table = nullptr;
  bool Exclusive = false;
  bool Snapshot = false;
  uint8_t State = Waiting;
  TqrTableLink* ConvertFrom = nullptr;
  TqrTableLink* ConvertTo = nullptr;
  // Why the link waits or failed: the conflicting link's holder.
  std::string FailureReason;
  // The conflict the last grant check met, for the requester's report:
  // whether one was met, its kind, whether several links were in the way,
  // whether the conflicting transaction is the requester's own session's,
  // and the lines that session writes about itself.
  bool ConflictKnown = false;
  bool ConflictExclusive = false;
  bool ConflictMultiple = false;
  bool ConflictSameSession = false;
  bool ConflictSessionKnown = false;
  std::vector<std::string> ConflictSession;

 private:
  friend class TqrTableLinkLists;
  friend class TqrServerTransaction;
  TqrServerTransaction* Transaction() const;
  qrOwned<TqrEvent> event_;
};

class TqrServerTransaction : public TqrBaseTransaction, public IqrLockTransaction {
  QR_CLASS(TqrServerTransaction, TqrBaseTransaction)
 public:
  // IqrLockTransaction: the owning session, and whether the innermost level
  // is sound enough to own a table's changes.
  IqrLockSession* GetLockSession() const override;
  bool CanOwnTableChanges() const override;
  TqrServerTransaction(TqrBufferManager* bufferManager, TqrObject* owningSession, bool snapshot);
  void BeforeDestruction() override;

  TqrBaseTransactionLevel* CreateLevel(TqrBaseTransactionLevel* previous) override;
  // Ends the innermost level (or one nesting count of it); the outermost
  // commit releases the links around the buffer manager's commit.  The
  // transaction is over when LevelCount() is 0.
  void Commit() override;
  // Ends the innermost level's changes and links (a nesting count only marks
  // the level corrupt).
  void Rollback() override;

  TqrServerTransactionLevel* Innermost() const { return static_cast<TqrServerTransactionLevel*>(InnermostLevel()); }
  // Granted and waiting links of the transaction, in the order made.
  const std::vector<TqrTableLink*>& Links() const { return links_; }
  // Moves (to a value no transaction had before) whenever a link of the
  // transaction is made, granted, failed, converted, forgotten or freed: an
  // answer found in Links() holds while it stays.
  uint64_t LinksStamp() const { return linksStamp_.load(std::memory_order_acquire); }
  void TouchLinks();

 private:
  friend class TqrServerTransactionLevelTableLink;
  friend class TqrTableLinkLists;
  void CompleteConversion(TqrTableLink* link);
  void ReleaseLevelLinks(TqrServerTransactionLevel* level);
  void Forget(TqrTableLink* link);
  std::vector<TqrTableLink*> links_;
  std::atomic<uint64_t> linksStamp_{0};
};

}  // namespace qr
