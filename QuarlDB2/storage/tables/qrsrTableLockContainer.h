// The lock container of one open table: a table write lock (exclusive, with a
// count), table read locks (shared, one counted entry per cursor) and record
// locks (exclusive, per record reference), plus the transaction that owns the
// table's uncommitted changes.  A request that conflicts waits in a
// first-in first-out queue until it is granted or the calling thread's
// deadline is nearly reached; a refused request can write a three-part report
// into a TqrLockFailureReason.
//
// Owns: the lock tables and the waiting requests (each lives only during its
// request, on the requesting thread's stack).
// Borrowed: the holders (cursors), their sessions and the transactions.
//
// Invariants:
//   1. Every field but the quiet word (invariant 6) is read and changed
//      under the gate; waiting happens on the request's own condition
//      variable over the gate, so a wake-up given between a request's
//      check and its wait is never lost.
//   2. A request never waits for a lock held by its own session: such a
//      conflict is answered at once.
//   3. Every release, and every request that leaves the queue, grants in one
//      pass, in queue order, each waiting request that can now be granted
//      (a record request only when no earlier one waits for the same
//      record): a request still blocked at the head never holds back one
//      behind it until its deadline.  A request granted so has left the
//      queue when it wakes; any other wake-up is a hint to check again.
//   4. A request that leaves the queue without being granted runs that pass
//      too, so what it held back is served at once.
//   5. Read locks are sorted by holder, record locks by reference; at most
//      one entry per reference.
//   6. A share check (a writer's record lock on a reference no record has,
//      held for one change) is taken without the gate while the table is
//      quiet (no write or read lock, no owner of its changes): the quiet
//      word then names the holder.  Every request under the gate that a
//      share check would block (read and write locks, claims of every
//      record) closes the word before it looks, so it either sees the
//      holder, as it sees a record lock, or the holder comes to the gate;
//      a holder seen gives its check back under the gate, which serves
//      who waited for it.  The word opens again only under the gate, when
//      the table is quiet and nobody holds it so.
// Lock order: the gate alone; nothing else is taken under it except the
// session's description of itself while a report is written.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsrTypes.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qr {

// Outcome of a lock request; the first two mean granted.
enum TqrLockResult : uint8_t {
  lrGrantedNew,
  lrGrantedExisting,
  lrConflictUnknown,
  lrConflictCursorWriteLock,
  lrConflictCursorReadLockSingle,
  lrConflictCursorReadLockMultiple,
  lrConflictCursorRecordLockSingle,
  lrConflictCursorRecordLockMultiple,
  lrConflictTransaction,
};

enum TqrLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };

inline bool qrLockGranted(TqrLockResult r) { return r <= lrGrantedExisting; }
// The enumeration names ("lrConflictTransaction", "lrtRecordLock").
std::string_view qrLockResultName(TqrLockResult r);
std::string_view qrLockRequestTypeName(TqrLockRequestType t);

// The session a lock holder belongs to, as far as a conflict report needs it.
// The server engine's sessions implement it.
class IqrLockSession {
 public:
  // Appends the lines that describe this session to reason.
  virtual void DescribeForLockReport(TqrLockFailureReason& reason) const = 0;

 protected:
  ~IqrLockSession() = default;
};

// Whoever holds locks: the server engine's table cursor.
class IqrLockHolder {
 public:
  // The session the holder belongs to; null when unknown.
  virtual IqrLockSession* GetLockSession() const = 0;

 protected:
  ~IqrLockHolder() = default;
};

// The transaction a request runs in, as far as table ownership needs it.
class IqrLockTransaction {
 public:
  // The session that owns the transaction; null when it is not a session.
  virtual IqrLockSession* GetLockSession() const = 0;
  // False while the transaction's innermost level is corrupt or deadlocked:
  // such a level does not take the table's changes over.
  virtual bool CanOwnTableChanges() const = 0;

 protected:
  ~IqrLockTransaction() = default;
};

// A cursor's share check as the container sees it while the cursor holds
// it without the gate: constant for the cursor's life.
struct TqrShareHolder {
  IqrLockHolder* Cursor = nullptr;
  uint64_t Reference = 0;  // no record has it; unique to the cursor
};

class TqrTableLockContainer : public TqrObject {
  QR_CLASS(TqrTableLockContainer, TqrObject)
 public:
  // Requests.  transaction: the requester's (may be null); noWait: give up
  // without waiting; reason: receives the report of a refusal (may be null).
  TqrLockResult AcquireRecordLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, uint64_t recordReference,
                                  bool noWait, TqrLockFailureReason* reason);
  TqrLockResult AcquireReadLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, bool noWait,
                                TqrLockFailureReason* reason);
  TqrLockResult AcquireWriteLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, bool noWait,
                                 TqrLockFailureReason* reason);
  // A writer's share check: what AcquireRecordLock(transaction,
  // holder.Cursor, holder.Reference, false, reason) answers, granted the
  // same way, refused and waited for the same way and seen by others the
  // same way.  fast: held without the gate (invariant 6); ReleaseShareCheck
  // needs it back with the answer.
  TqrLockResult AcquireShareCheck(IqrLockTransaction* transaction, const TqrShareHolder& holder, bool& fast,
                                  TqrLockFailureReason* reason);
  // Gives back a share check that AcquireShareCheck granted as new.
  void ReleaseShareCheck(const TqrShareHolder& holder, TqrLockResult granted, bool fast);

  // Record locks on references[0..count) for cursor, each granted as
  // AcquireRecordLock would grant it at once, under one hold of the gate:
  // stops at the first that would conflict or wait behind an earlier
  // request, answers how many were granted, answers[i] for each of them.
  size_t AcquireRecordLocksAtOnce(IqrLockTransaction* transaction, IqrLockHolder* cursor, const int64_t* references,
                                  size_t count, TqrLockResult* answers);
  // Gives back cursor's record locks on references[0..count) under one hold
  // of the gate, as ReleaseRecordLock would one by one: the first `passing`
  // to transaction, of the others those answers[i] says were new.
  void ReleaseRecordLocks(IqrLockHolder* cursor, IqrLockTransaction* transaction, const int64_t* references,
                          const TqrLockResult* answers, size_t count, size_t passing);

  // Releases; each wakes the first waiting request when it released something.
  // With a transaction whose innermost level may own changes, the table's
  // changes become that transaction's (it must be the owner already or none).
  void ReleaseRecordLock(IqrLockHolder* cursor, IqrLockTransaction* transaction, uint64_t recordReference);
  void ReleaseReadLock(IqrLockHolder* cursor);
  void ReleaseWriteLock(IqrLockHolder* cursor);
  void ReleaseTableLocks(IqrLockHolder* cursor);
  void ReleaseRecordLocks(IqrLockHolder* cursor);
  void ReleaseAllLocks(IqrLockHolder* cursor);
  // For a change of every record at once: answers false while another
  // cursor holds a record lock or another's write lock, any cursor a read
  // lock, or another transaction owns the table's changes.  Otherwise the
  // cursor's record locks go and the table's changes become transaction's,
  // as a released record lock would make them.
  [[nodiscard]] bool ClaimEveryRecord(IqrLockTransaction* transaction, IqrLockHolder* cursor);
  // Clears the owner when it is transaction.
  void ReleaseTransaction(IqrLockTransaction* transaction);

  // 0 not locked, 1 locked by this cursor, 2 locked by another (read locks:
  // others hold some, this cursor none).
  int GetReadLockState(IqrLockHolder* cursor);
  int GetWriteLockState(IqrLockHolder* cursor);
  int GetRecordLockState(IqrLockHolder* cursor, uint64_t recordReference);

  // Requests now waiting (tests watch the queue fill).
  int WaitingCount();

 private:
  struct ReadEntry {
    IqrLockHolder* cursor;
    uint32_t count;
  };
  struct RecordEntry {
    IqrLockHolder* cursor;
    uint64_t reference;
  };
  struct WaitingRequest {
    WaitingRequest(TqrLockRequestType t, IqrLockTransaction* tr, IqrLockHolder* c, uint64_t r)
        : type(t), transaction(tr), cursor(c), reference(r) {}
    TqrLockRequestType type;
    IqrLockTransaction* transaction;
    IqrLockHolder* cursor;
    uint64_t reference;  // record locks only
    bool woken = false;
    // Set (with result) by the pass that granted the request and took it
    // out of the queue.
    bool granted = false;
    TqrLockResult result = lrConflictUnknown;
    // Made when the request joins the queue: most are granted at once.
    std::optional<std::condition_variable> event;
    WaitingRequest* next = nullptr;
    WaitingRequest* prev = nullptr;
  };

  TqrLockResult Acquire(TqrLockRequestType type, IqrLockTransaction* transaction, IqrLockHolder* cursor,
                        uint64_t recordReference, bool noWait, TqrLockFailureReason* reason);
  // Whether a request queued before self (the whole queue when self is not
  // queued) waits for the same record for another cursor.
  bool EarlierRecordWaiter(const WaitingRequest* self, IqrLockHolder* cursor, uint64_t reference);
  // The conflict check of one request's kind; grants when none.
  TqrLockResult Check(TqrLockRequestType type, IqrLockTransaction* transaction, IqrLockHolder* cursor,
                      uint64_t reference, IqrLockHolder** conflicting);
  // The pass of invariant 3 (the gate held).
  void GrantWaiters();
  // The conflict checks; grants when none.  *conflicting: the cursor in the way.
  TqrLockResult CheckRecordLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, uint64_t reference,
                                IqrLockHolder** conflicting);
  TqrLockResult CheckReadLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, IqrLockHolder** conflicting);
  TqrLockResult CheckWriteLock(IqrLockTransaction* transaction, IqrLockHolder* cursor, IqrLockHolder** conflicting);
  IqrLockSession* ConflictSession(TqrLockResult result, IqrLockHolder* conflicting) const;
  // Under the gate: closes the quiet word and answers the share check held
  // without the gate by another cursor than `except` (null: none), unless
  // its holder has it as a record lock too.
  const TqrShareHolder* SeeQuietHolder(const IqrLockHolder* except);
  // Under the gate, at the end of every change: the quiet word closed while
  // the table is not quiet, opened when it is and nobody holds it.
  void SettleQuietWord();
  // Under the gate: the word no longer names cursor's share check.
  bool DropQuietHold(IqrLockHolder* cursor);
  void WriteReport(TqrLockFailureReason& reason, TqrLockRequestType type, TqrLockResult result,
                   IqrLockSession* requesterSession, IqrLockSession* other) const;
  bool ForeignOwner(IqrLockTransaction* transaction) const { return owner_ && owner_ != transaction; }
  std::vector<ReadEntry>::iterator FindRead(IqrLockHolder* cursor);
  std::vector<RecordEntry>::iterator FindRecord(uint64_t reference);
  bool DropReadLock(IqrLockHolder* cursor, bool entirely);
  bool DropWriteLock(IqrLockHolder* cursor, bool entirely);
  bool DropRecordLocks(IqrLockHolder* cursor);
  void Append(WaitingRequest* w);
  void Unlink(WaitingRequest* w);
  static void Wake(WaitingRequest* w);

  std::mutex gate_;
  // Invariant 6: 0 quiet and free, the holder's TqrShareHolder while one
  // holds a share check without the gate, kQuietClosed or'ed in while the
  // table is not quiet or a request under the gate has seen the holder.
  static constexpr uintptr_t kQuietClosed = 1;
  std::atomic<uintptr_t> quiet_{0};
  IqrLockTransaction* owner_ = nullptr;
  WaitingRequest* head_ = nullptr;
  WaitingRequest* tail_ = nullptr;
  int waiting_ = 0;
  uint32_t writeCount_ = 0;
  IqrLockHolder* writeHolder_ = nullptr;
  std::vector<ReadEntry> reads_;
  std::vector<RecordEntry> records_;
};

}  // namespace qr
