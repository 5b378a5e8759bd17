// Scope guards of the server cursor's operations.  Each gives back, on every
// path out of its scope (returns and exceptions alike), what the operation
// took, unless the operation said it keeps it:
//   TransLockScope  the table's transaction lock (a read portal, or the
//                   table's link in the running transaction);
//   OwnLevel        a transaction level the operation opened for itself,
//                   rolled back unless committed;
//   RecordLockHold  a record lock the operation took, released unless kept
//                   (RecordLockRun: the locks of a run of records);
//   DeadlineScope   the cursor's deadline scope (filters time out by the
//                   call's deadline meanwhile);
//   UndoOnRaise     what an operation takes back only when it raises (a
//                   code it returns is its caller's to act on).
// Owns nothing but the right to give back; none of them raises from its
// destructor.  Guards go in the order the operation takes things, so that
// they give back in the reverse order.
#pragma once

#include "contract/object_call.h"
#include "server/cursor/server_cursor.h"
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace qr {

class TransLockScope {
 public:
  explicit TransLockScope(TqrServerBaseCursor& cursor) : cursor_(cursor) {}
  ~TransLockScope() { Release(); }
  TransLockScope(const TransLockScope&) = delete;
  TransLockScope& operator=(const TransLockScope&) = delete;

  // 0 with the lock held, or the refusal with nothing held.
  [[nodiscard]] int32_t Acquire(bool exclusive = false) {
    const int32_t r = cursor_.AcquireTableTransLock(exclusive, false);
    held_ = r == 0;
    return r;
  }
  // Gives the lock back now (once).
  void Release() {
    if (!held_) return;
    held_ = false;
    cursor_.ReleaseTableTransLock();
  }
  bool Held() const { return held_; }

 private:
  TqrServerBaseCursor& cursor_;
  bool held_ = false;
};

// The cursor's deadline scope: filters meanwhile time out by the call's
// deadline rather than their own.
class DeadlineScope {
 public:
  explicit DeadlineScope(TqrServerBaseCursor& cursor) : cursor_(cursor) { cursor_.EnterDeadlineScope(); }
  ~DeadlineScope() { cursor_.LeaveDeadlineScope(); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  TqrServerBaseCursor& cursor_;
};

// Runs `undo` when its scope is left by an exception: the exception goes on
// to the operation frame, which converts it.  `undo` must not raise.
template <class F>
class UndoOnRaise {
 public:
  explicit UndoOnRaise(F undo) : undo_(std::move(undo)), raising_(std::uncaught_exceptions()) {}
  ~UndoOnRaise() {
    if (std::uncaught_exceptions() > raising_) undo_();
  }
  UndoOnRaise(const UndoOnRaise&) = delete;
  UndoOnRaise& operator=(const UndoOnRaise&) = delete;

 private:
  F undo_;
  int raising_;
};

class OwnLevel {
 public:
  explicit OwnLevel(TqrServerTransContext* context) : context_(context) {}
  ~OwnLevel() { Rollback(); }
  OwnLevel(const OwnLevel&) = delete;
  OwnLevel& operator=(const OwnLevel&) = delete;

  // Opens a level of the operation's own, inside a running transaction too.
  [[nodiscard]] int32_t Start(const SessionLockHeld& inSession) {
    const int32_t r = context_->InternalStartTransaction(inSession, false, false);
    open_ = r == 0;
    return r;
  }
  // Opens one only when no transaction runs (0 either way).
  [[nodiscard]] int32_t StartIfNone(const SessionLockHeld& inSession) {
    return context_->InTransaction() ? 0 : Start(inSession);
  }
  // Commits the level; once it has, nothing is left to roll back.
  [[nodiscard]] int32_t Commit() {
    const int32_t r = context_->CommitTransaction();
    if (r == 0) open_ = false;
    return r;
  }
  // Rolls the level back now when it is still open (the answer is not
  // needed: a failed rollback leaves the transaction failed).
  void Rollback() noexcept {
    if (!open_) return;
    open_ = false;
    try {
      (void)context_->RollbackTransaction();
    } catch (...) {
      (void)qrConvertException();
    }
  }
  bool Open() const { return open_; }

 private:
  TqrServerTransContext* context_;
  bool open_ = false;
};

class RecordLockHold {
 public:
  RecordLockHold(TqrServerTableCursor& cursor, uint64_t reference) : cursor_(cursor), reference_(reference) {}
  ~RecordLockHold() { Release(); }
  RecordLockHold(const RecordLockHold&) = delete;
  RecordLockHold& operator=(const RecordLockHold&) = delete;

  // Asks for the record lock (without waiting when `noWait`): the answer, with
  // the conflict's reason in the cursor's failure reason.  A new lock is
  // this hold's to give back.
  TqrLockResult Acquire(bool noWait);
  bool Granted() const { return taken_ && qrLockGranted(granted_); }
  bool TookNew() const { return taken_ && granted_ == lrGrantedNew; }
  // At the end the lock goes to `transaction` (null: it is let go), whether
  // this hold took it or found it held.
  void PassTo(IqrLockTransaction* transaction) {
    passTo_ = transaction;
    passing_ = Granted();
  }
  // A lock this hold took stays with the cursor.
  void Keep() { kept_ = true; }
  // Gives the lock back now (once), as PassTo and Keep said.
  void Release();

 private:
  TqrServerTableCursor& cursor_;
  uint64_t reference_;
  IqrLockTransaction* passTo_ = nullptr;
  TqrLockResult granted_ = lrConflictUnknown;
  bool taken_ = false;
  bool passing_ = false;
  bool kept_ = false;
};

inline TqrLockResult RecordLockHold::Acquire(bool noWait) {
  granted_ = cursor_.Locks().AcquireRecordLock(cursor_.CurrentTransaction(), &cursor_, reference_, noWait,
                                                            &cursor_.FailureReason());
  taken_ = true;
  return granted_;
}

inline void RecordLockHold::Release() {
  const bool pass = std::exchange(passing_, false);
  const bool own = TookNew() && !kept_;
  taken_ = false;
  if (pass || own) cursor_.Locks().ReleaseRecordLock(&cursor_, pass ? passTo_ : nullptr, reference_);
}

// The record locks of a run of records, refs[i] answered by answers[i] (a
// vector the cursor keeps between runs): at the end the first `count` pass
// to the transaction given, and the new ones among the rest are let go.
class RecordLockRun {
 public:
  RecordLockRun(TqrServerTableCursor& cursor, const int64_t* refs, std::vector<TqrLockResult>& answers)
      : cursor_(cursor), refs_(refs), answers_(answers) {
    answers_.clear();
  }
  ~RecordLockRun() { Release(); }
  RecordLockRun(const RecordLockRun&) = delete;
  RecordLockRun& operator=(const RecordLockRun&) = delete;

  // Asks for the lock of the next record of the run (without waiting when
  // `noWait`); a refused one is not kept in the run.
  TqrLockResult AcquireNext(bool noWait) {
    const uint64_t ref = static_cast<uint64_t>(refs_[answers_.size()]);
    const TqrLockResult r = cursor_.Locks().AcquireRecordLock(cursor_.CurrentTransaction(), &cursor_, ref,
                                                                           noWait, &cursor_.FailureReason());
    if (qrLockGranted(r)) answers_.push_back(r);
    return r;
  }
  // Asks for the locks of the run's records up to `count` in order, as
  // AcquireNext(false) would one by one: those granted at once under one
  // hold of the container's gate, a record that needs a wait on its own.
  // The first refusal's answer, or lrGrantedExisting when all are held.
  TqrLockResult AcquireUpTo(size_t count) {
    TqrTableLockContainer& locks = cursor_.Locks();
    IqrLockTransaction* transaction = cursor_.CurrentTransaction();
    while (answers_.size() < count) {
      const size_t held = answers_.size();
      answers_.resize(count);
      const size_t got =
          locks.AcquireRecordLocksAtOnce(transaction, &cursor_, refs_ + held, count - held, answers_.data() + held);
      answers_.resize(held + got);
      if (answers_.size() == count) break;
      const TqrLockResult r = AcquireNext(false);
      if (!qrLockGranted(r)) return r;
    }
    return lrGrantedExisting;
  }
  // The run's records whose locks are held, from the first on.
  size_t Granted() const { return answers_.size(); }
  void PassTo(IqrLockTransaction* transaction, size_t count) {
    passTo_ = transaction;
    passing_ = count;
  }
  // Gives the run's locks back now (once), as PassTo said.
  void Release() {
    if (!answers_.empty())
      cursor_.Locks().ReleaseRecordLocks(&cursor_, passTo_, refs_, answers_.data(), answers_.size(), passing_);
    answers_.clear();
    passing_ = 0;
  }

 private:
  TqrServerTableCursor& cursor_;
  const int64_t* refs_;
  std::vector<TqrLockResult>& answers_;
  IqrLockTransaction* passTo_ = nullptr;
  size_t passing_ = 0;
};

}  // namespace qr
