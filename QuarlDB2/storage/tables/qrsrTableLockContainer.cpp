/*
 * Grants and releases record, read and write locks for cursors, and makes blocked requests wait in
 * a queue until a release lets them through or their thread's deadline is near. A request goes
 * through Acquire, whose Check both decides and records the lock; releases call GrantWaiters,
 * which takes the lock for a sleeping request before waking it. The lists, the queue and owner_
 * are guarded by gate_. The atomic quiet_ is a side path that lets a share check in without the
 * gate while no table lock or owner exists. Gate holders that change those conditions must finish
 * with SettleQuietWord.
 */
#include "storage/tables/qrsrTableLockContainer.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <chrono>
#include <functional>

namespace qr {

namespace {

// A request waits only when more than this many milliseconds are left before
// its thread's deadline; with less it makes one last check instead.
constexpr uint32_t kMinimumWaitMs = 5;

// Indexed by the numeric value of TqrLockResult, so the order here must follow the enum.
constexpr std::string_view kResultNames[] = {
    "lrGrantedNew",
    "lrGrantedExisting",
    "lrConflictUnknown",
    "lrConflictCursorWriteLock",
    "lrConflictCursorReadLockSingle",
    "lrConflictCursorReadLockMultiple",
    "lrConflictCursorRecordLockSingle",
    "lrConflictCursorRecordLockMultiple",
    "lrConflictTransaction",
};
constexpr std::string_view kRequestTypeNames[] = {"lrtRecordLock", "lrtReadLock", "lrtWriteLock"};

// The word naming what was in the way: an index into the full lock-kind names
// ("unknown", "record lock", "read lock", "write lock", "transaction").
size_t ConflictWordIndex(TqrLockResult r) {
  switch (r) {
    case lrConflictCursorWriteLock: return 3;
    case lrConflictCursorReadLockSingle:
    case lrConflictCursorReadLockMultiple: return 2;
    case lrConflictCursorRecordLockSingle:
    case lrConflictCursorRecordLockMultiple: return 1;
    case lrConflictTransaction: return 4;
    default: return 0;
  }
}

// std::less gives a total order even for pointers to unrelated objects, which a plain < does not
// promise. The sorted search in reads_ depends on it.
bool Before(const IqrLockHolder* a, const IqrLockHolder* b) { return std::less<const IqrLockHolder*>()(a, b); }

// The entries held by cursors other than cursor; *first: the first of them.
template <class Entries>
size_t CountOthers(const Entries& entries, IqrLockHolder* cursor, IqrLockHolder** first) {
  // With no other cursor in the list, *first keeps whatever the caller put there.
  size_t others = 0;
  for (const auto& e : entries) {
    if (e.cursor == cursor) continue;
    if (!others) *first = e.cursor;
    ++others;
  }
  return others;
}

}  // namespace

std::string_view qrLockResultName(TqrLockResult r) {
  // A value past the table falls back to the unknown name, so a report can still be written. The
  // request type below is checked instead.
  return r < std::size(kResultNames) ? kResultNames[r] : std::string_view("lrConflictUnknown");
}

std::string_view qrLockRequestTypeName(TqrLockRequestType t) {
  QR_CHECK(t < std::size(kRequestTypeNames), "qrsrTableLockContainer");
  return kRequestTypeNames[t];
}

// --- requests --------------------------------------------------------------------------

TqrLockResult TqrTableLockContainer::AcquireRecordLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                       uint64_t recordReference, bool noWait,
                                                       TqrLockFailureReason* reason) {
  return Acquire(lrtRecordLock, transaction, cursor, recordReference, noWait, reason);
}

TqrLockResult TqrTableLockContainer::AcquireReadLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                     bool noWait, TqrLockFailureReason* reason) {
  return Acquire(lrtReadLock, transaction, cursor, 0, noWait, reason);
}

TqrLockResult TqrTableLockContainer::AcquireWriteLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                      bool noWait, TqrLockFailureReason* reason) {
  return Acquire(lrtWriteLock, transaction, cursor, 0, noWait, reason);
}

// Tries to take the lock by swapping the holder's address into an empty quiet_, without the gate.
// The caller must keep holder alive and at the same address until ReleaseShareCheck, and hand back
// both the result and fast, since they tell the release where the lock was recorded.
TqrLockResult TqrTableLockContainer::AcquireShareCheck(IqrLockTransaction* transaction, const TqrShareHolder& holder,
                                                       bool& fast, TqrLockFailureReason* reason) {
  // An open word means nothing such a record lock could meet: no write or
  // read lock and no owner (no other cursor has this reference).
  const auto self = reinterpret_cast<uintptr_t>(&holder);
  uintptr_t seen = 0;
  fast = quiet_.compare_exchange_strong(seen, self, std::memory_order_acq_rel, std::memory_order_relaxed);
  if (fast) return lrGrantedNew;
  // Held already by this cursor, a change inside its own change.
  if ((seen & ~kQuietClosed) == self) return lrGrantedExisting;
  return Acquire(lrtRecordLock, transaction, holder.Cursor, holder.Reference, false, reason);
}

void TqrTableLockContainer::ReleaseShareCheck(const TqrShareHolder& holder, TqrLockResult granted, bool fast) {
  if (granted != lrGrantedNew) return;
  // A slow grant sits in records_ like any other record lock. The null transaction means this
  // release claims no ownership of the table.
  if (!fast) {
    ReleaseRecordLock(holder.Cursor, nullptr, holder.Reference);
    return;
  }
  uintptr_t expected = reinterpret_cast<uintptr_t>(&holder);
  // The swap succeeds only while the word is exactly this holder. If a gate holder has added the
  // closed bit, someone may have been refused because of this hold, so the release must go through
  // the gate and serve the waiters.
  if (quiet_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  // Seen under the gate (or dropped there): whoever waits for it is served
  // there.
  std::lock_guard<std::mutex> g(gate_);
  if ((quiet_.load(std::memory_order_relaxed) & ~kQuietClosed) == reinterpret_cast<uintptr_t>(&holder))
    quiet_.store(kQuietClosed, std::memory_order_release);
  // The word is still closed here, so no new fast check slips in while the waiters are served.
  // SettleQuietWord then opens it if nothing they were granted needs it closed.
  GrantWaiters();
  SettleQuietWord();
}

// Closes the word and returns the share check in it that counts as a separate record lock, or
// null. Needs gate_, and leaves the word closed, so the caller's path has to reach
// SettleQuietWord.
const TqrShareHolder* TqrTableLockContainer::SeeQuietHolder(const IqrLockHolder* except) {
  const uintptr_t word = quiet_.fetch_or(kQuietClosed, std::memory_order_acq_rel);
  const auto* holder = reinterpret_cast<const TqrShareHolder*>(word & ~kQuietClosed);
  if (!holder || holder->Cursor == except) return nullptr;
  // A check taken inside the cursor's own change while it held the record
  // lock already is that one lock.
  auto it = FindRecord(holder->Reference);
  if (it != records_.end() && it->reference == holder->Reference) return nullptr;
  return holder;
}

// Brings the word in line with the lists; needs gate_. It is kept closed while there is a write
// lock, a read lock or an owner, and goes back to 0 only when none of these exist and no holder is
// named.
void TqrTableLockContainer::SettleQuietWord() {
  uintptr_t word = quiet_.load(std::memory_order_relaxed);
  if (writeCount_ || !reads_.empty() || owner_) {
    if (!(word & kQuietClosed)) quiet_.fetch_or(kQuietClosed, std::memory_order_acq_rel);
    return;
  }
  // A holder still named keeps it closed: its release comes here.
  if (word == kQuietClosed) quiet_.compare_exchange_strong(word, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Removes the cursor's fast hold, if it has one, and tells whether it did. The word is left closed
// either way, so callers settle it afterwards.
bool TqrTableLockContainer::DropQuietHold(IqrLockHolder* cursor) {
  // Closed first: a holder named then cannot leave (nor its cursor go)
  // without the gate, so it may be read; and nothing but the gate's holder
  // changes the word after.
  const uintptr_t word = quiet_.fetch_or(kQuietClosed, std::memory_order_acq_rel);
  const auto* holder = reinterpret_cast<const TqrShareHolder*>(word & ~kQuietClosed);
  if (!holder || holder->Cursor != cursor) return false;
  quiet_.store(kQuietClosed, std::memory_order_release);
  return true;
}

// Loops over check, queue and sleep until the request is granted or may no longer wait. The
// request lives on this stack frame and is linked into the queue by address, so it must be
// unlinked before every return; a grant by GrantWaiters has unlinked it already.
TqrLockResult TqrTableLockContainer::Acquire(TqrLockRequestType type, IqrLockTransaction* transaction,
                                             IqrLockHolder* cursor, uint64_t recordReference, bool noWait,
                                             TqrLockFailureReason* reason) {
  QR_CHECK(cursor != nullptr, "qrsrTableLockContainer");
  IqrLockSession* const ownSession = cursor->GetLockSession();
  WaitingRequest request(type, transaction, cursor, recordReference);
  bool queued = false;
  std::unique_lock<std::mutex> g(gate_);
  // Declared after the lock guard, so it is destroyed first: the word is settled on every way out
  // while gate_ is still held.
  struct Settle {
    TqrTableLockContainer& c;
    ~Settle() { c.SettleQuietWord(); }
  } settle{*this};
  for (;;) {
    // A release granted it while it slept.
    if (request.granted) return request.result;
    // Arrival order: a later request for a record must not take it from an
    // earlier waiter.
    const bool behind = type == lrtRecordLock && !noWait &&
                        EarlierRecordWaiter(queued ? &request : nullptr, cursor, recordReference);
    // A noWait request skips the arrival-order test and is judged only against the locks held.
    // That also covers the last check after a timeout.
    if (!behind) {
      IqrLockHolder* conflicting = nullptr;
      const TqrLockResult result = Check(type, transaction, cursor, recordReference, &conflicting);
      const bool granted = qrLockGranted(result);
      IqrLockSession* other = granted ? nullptr : ConflictSession(result, conflicting);
      // Waiting for a lock of the same session could last until the deadline, as the session that
      // should release it is the one asleep. Setting noWait ends the request in this same pass.
      if (!granted && other && other == ownSession) noWait = true;
      if (granted || noWait) {
        if (queued) {
          // Leaving the queue may free what waited behind (invariant 4).
          Unlink(&request);
          // Requests for the same record may have been held back only by this one's place in the
          // queue. After a grant there is no need, since the new lock stands in their way instead.
          if (!granted) GrantWaiters();
        }
        if (!granted && reason) WriteReport(*reason, type, result, ownSession, other);
        return result;
      }
    }
    if (!queued) {
      Append(&request);
      queued = true;
    }
    const uint32_t remaining = qrGetRemainingTimeout();
    // With 5 ms left the request does not sleep but checks once more; with 6 ms it sleeps for up
    // to 6 ms.
    if (remaining <= kMinimumWaitMs) {
      noWait = true;  // one last check, then the report
      continue;
    }
    // The wait gives up gate_ while asleep and holds it again on return. The predicate keeps
    // spurious wakeups from ending the wait early.
    const bool woken =
        request.event->wait_for(g, std::chrono::milliseconds(remaining), [&] { return request.woken; });
    // Reset so that a later Wake is noticed if this pass finds a conflict again and goes back to
    // sleep.
    request.woken = false;
    if (!woken && !request.granted) noWait = true;
  }
}

// Not a pure test: a granted result has already entered the lock or raised its count. A caller
// that gets a grant must therefore pass it on, or the lock stays held.
TqrLockResult TqrTableLockContainer::Check(TqrLockRequestType type, IqrLockTransaction* transaction,
                                           IqrLockHolder* cursor, uint64_t reference, IqrLockHolder** conflicting) {
  switch (type) {
    case lrtRecordLock: return CheckRecordLock(transaction, cursor, reference, conflicting);
    case lrtReadLock: return CheckReadLock(transaction, cursor, conflicting);
    default: return CheckWriteLock(transaction, cursor, conflicting);
  }
}

// Walks the queue from oldest to newest with gate_ held. Each grant is entered at once, so later
// waiters are checked against it: if the first gets a write lock, a record request of another
// cursor behind it stays queued.
void TqrTableLockContainer::GrantWaiters() {
  for (WaitingRequest* w = head_; w;) {
    // Read before Unlink, which clears the request's links.
    WaitingRequest* next = w->next;
    if (w->type != lrtRecordLock || !EarlierRecordWaiter(w, w->cursor, w->reference)) {
      IqrLockHolder* conflicting = nullptr;
      const TqrLockResult result = Check(w->type, w->transaction, w->cursor, w->reference, &conflicting);
      if (qrLockGranted(result)) {
        Unlink(w);
        // The sleeper finds granted set and returns result without checking again; a second check
        // would count a read or write lock twice.
        w->granted = true;
        w->result = result;
        Wake(w);
      } else if (IqrLockSession* other = ConflictSession(result, conflicting);
                 other && other == w->cursor->GetLockSession()) {
        // Now in its own session's way: it answers at once when it checks.
        Wake(w);
      }
    }
    w = next;
  }
}

TqrLockResult TqrTableLockContainer::CheckRecordLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                     uint64_t reference, IqrLockHolder** conflicting) {
  // The holder of the write lock may still take record locks of its own.
  if (writeCount_ && writeHolder_ != cursor) {
    *conflicting = writeHolder_;
    return lrConflictCursorWriteLock;
  }
  // Read locks keep the table as it is: they block every record lock, the
  // holder's own included.
  if (!reads_.empty()) {
    *conflicting = reads_.front().cursor;
    return reads_.size() == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
  }
  auto it = FindRecord(reference);
  // Tested before the owner, so a record the cursor already holds is answered as existing even
  // when another transaction owns the table.
  if (it != records_.end() && it->reference == reference) {
    if (it->cursor == cursor) return lrGrantedExisting;
    *conflicting = it->cursor;
    return lrConflictCursorRecordLockSingle;
  }
  if (ForeignOwner(transaction)) return lrConflictTransaction;
  // FindRecord returned the first entry not below reference, so inserting there keeps records_
  // sorted.
  records_.insert(it, RecordEntry{cursor, reference});
  return lrGrantedNew;
}

TqrLockResult TqrTableLockContainer::CheckReadLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                   IqrLockHolder** conflicting) {
  if (ForeignOwner(transaction)) return lrConflictTransaction;
  // Counts every record lock, the requesting cursor's own included: a cursor cannot take a read
  // lock while it holds records.
  size_t held = records_.size();
  if (held) *conflicting = records_.front().cursor;
  if (const TqrShareHolder* quiet = SeeQuietHolder(nullptr)) {
    // The lowest reference is the one reported. With a first entry of 7 and a share check on 3,
    // the share check's cursor is named, held becomes 2 and the result is the multiple conflict.
    if (!held || quiet->Reference < records_.front().reference) *conflicting = quiet->Cursor;
    ++held;
  }
  if (held) return held == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
  if (writeCount_ && writeHolder_ != cursor) {
    *conflicting = writeHolder_;
    return lrConflictCursorWriteLock;
  }
  auto it = FindRead(cursor);
  if (it != reads_.end() && it->cursor == cursor) {
    // Read locks nest: each further grant needs its own ReleaseReadLock, unless the lock is
    // dropped entirely.
    ++it->count;
    return lrGrantedExisting;
  }
  reads_.insert(it, ReadEntry{cursor, 1});
  return lrGrantedNew;
}

TqrLockResult TqrTableLockContainer::CheckWriteLock(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                    IqrLockHolder** conflicting) {
  if (ForeignOwner(transaction)) return lrConflictTransaction;
  if (writeCount_) {
    if (writeHolder_ == cursor) {
      ++writeCount_;
      return lrGrantedExisting;
    }
    *conflicting = writeHolder_;
    return lrConflictCursorWriteLock;
  }
  // A cursor that is the only reader may add a write lock. If it reads along with one other
  // cursor, the list has two entries but just one is in the way, so the single conflict is
  // returned.
  if (!reads_.empty() && !(reads_.size() == 1 && reads_.front().cursor == cursor)) {
    const size_t others = CountOthers(reads_, cursor, conflicting);
    return others == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
  }
  size_t others = 0;
  uint64_t firstReference = 0;
  for (const RecordEntry& e : records_) {
    if (e.cursor == cursor) continue;
    // Counts records, not cursors: two records held by one other cursor make a multiple conflict.
    if (!others++) {
      *conflicting = e.cursor;
      firstReference = e.reference;
    }
  }
  if (const TqrShareHolder* quiet = SeeQuietHolder(cursor)) {
    // With other cursors' records 12 and 30 and a share check on 5, others goes from 2 to 3 and
    // the share check's cursor is reported, as 5 is below 12.
    if (!others++ || quiet->Reference < firstReference) *conflicting = quiet->Cursor;
  }
  if (others) return others == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
  writeCount_ = 1;
  writeHolder_ = cursor;
  return lrGrantedNew;
}

// Null means the session is unknown. Such a conflict is never taken for one with the requester's
// own session, so the request may still wait.
IqrLockSession* TqrTableLockContainer::ConflictSession(TqrLockResult result, IqrLockHolder* conflicting) const {
  if (result == lrConflictTransaction) return owner_ ? owner_->GetLockSession() : nullptr;
  return conflicting ? conflicting->GetLockSession() : nullptr;
}

void TqrTableLockContainer::WriteReport(TqrLockFailureReason& reason, TqrLockRequestType type, TqrLockResult result,
                                        IqrLockSession* requesterSession, IqrLockSession* other) const {
  reason.Clear();
  const bool multiple = result == lrConflictCursorReadLockMultiple || result == lrConflictCursorRecordLockMultiple;
  // For lrConflictCursorRecordLockMultiple the index is 1 and the line ends in "multiple record
  // lock conflicts."
  const std::string_view conflictWord = qrLockKindNamesFull[ConflictWordIndex(result)];
  std::string line = Format("The requested content %s could not be granted due to ", {qrLockKindNames[type]});
  line += Format(multiple ? "multiple %s conflicts." : "a %s conflict.", {conflictWord});
  line += qrErrorDetail("LockError.Type", "content");
  line += qrErrorDetail("LockError.Request", qrLockRequestTypeName(type));
  line += qrErrorDetail("LockError.Result", qrLockResultName(result));
  reason.Add(line);
  reason.Add("");
  if (!other) {
    reason.Add("The conflict occured with an unknown session." + qrErrorDetail("LockError.UnknownSession", "1"));
  } else if (other == requesterSession) {
    reason.Add(qrErrorDetail("LockError.SameSession", "1"));
    reason.SameSession = true;
  } else {
    reason.Add("The conflict occured with the following session:");
    // Called with gate_ held. The mutex is not recursive, so the description must not call back
    // into this container.
    other->DescribeForLockReport(reason);
  }
}

// --- releases --------------------------------------------------------------------------

void TqrTableLockContainer::ReleaseRecordLock(IqrLockHolder* cursor, IqrLockTransaction* transaction,
                                              uint64_t recordReference) {
  std::lock_guard<std::mutex> g(gate_);
  // The owner is set before the record is freed, so waiters of other transactions are checked
  // against it in GrantWaiters. It is set even if the cursor does not hold this record.
  if (transaction && transaction->CanOwnTableChanges()) {
    QR_CHECK(owner_ == nullptr || owner_ == transaction, "qrsrTableLockContainer");
    owner_ = transaction;
  }
  auto it = FindRecord(recordReference);
  if (it != records_.end() && it->reference == recordReference && it->cursor == cursor) {
    records_.erase(it);
    GrantWaiters();
  }
  SettleQuietWord();
}

// Takes record locks in the given order under one hold of the gate and stops at the first that
// cannot be had at once. The return value is the length of the granted prefix; answers beyond it
// are not written, and the locks before it stay held.
size_t TqrTableLockContainer::AcquireRecordLocksAtOnce(IqrLockTransaction* transaction, IqrLockHolder* cursor,
                                                      const int64_t* references, size_t count,
                                                      TqrLockResult* answers) {
  QR_CHECK(cursor != nullptr, "qrsrTableLockContainer");
  std::lock_guard<std::mutex> g(gate_);
  size_t granted = 0;
  for (; granted < count; ++granted) {
    // Negative references become large unsigned values, so -1 sorts after every other. The release
    // converts them in the same way, or it would not find the entries.
    const auto reference = static_cast<uint64_t>(references[granted]);
    if (EarlierRecordWaiter(nullptr, cursor, reference)) break;
    IqrLockHolder* conflicting = nullptr;
    const TqrLockResult r = CheckRecordLock(transaction, cursor, reference, &conflicting);
    if (!qrLockGranted(r)) break;
    answers[granted] = r;
  }
  return granted;
}

// Releases the first passing references whatever their answer, and from the rest only the newly
// granted ones. With count 5 and passing 3, entries 0 to 2 go, while 3 and 4 go only if their
// answer was lrGrantedNew; a lock that existed before the run is kept.
void TqrTableLockContainer::ReleaseRecordLocks(IqrLockHolder* cursor, IqrLockTransaction* transaction,
                                               const int64_t* references, const TqrLockResult* answers,
                                               size_t count, size_t passing) {
  std::lock_guard<std::mutex> g(gate_);
  if (std::min(passing, count) > 0 && transaction && transaction->CanOwnTableChanges()) {
    QR_CHECK(owner_ == nullptr || owner_ == transaction, "qrsrTableLockContainer");
    owner_ = transaction;
  }
  // Marked first and taken out in one sweep: the entries stay sorted.  A
  // run comes in key order, mostly in reference order too: each search
  // starts where the last one ended while the references rise.
  bool dropped = false;
  auto from = records_.begin();
  uint64_t last = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i >= passing && answers[i] != lrGrantedNew) continue;
    const auto reference = static_cast<uint64_t>(references[i]);
    // For references 10, 20, 15 the third search starts over from the front, because 15 may lie
    // before the place where 20 was found.
    if (reference < last) from = records_.begin();
    last = reference;
    auto it = std::lower_bound(from, records_.end(), reference,
                               [](const RecordEntry& e, uint64_t r) { return e.reference < r; });
    from = it;
    if (it != records_.end() && it->reference == reference && it->cursor == cursor) {
      // Only the cursor is cleared. The reference stays so the searches still work, and no entry
      // moves, so from remains valid. A repeated reference no longer matches and is skipped.
      it->cursor = nullptr;
      dropped = true;
    }
  }
  if (dropped) {
    std::erase_if(records_, [](const RecordEntry& r) { return r.cursor == nullptr; });
    GrantWaiters();
  }
  SettleQuietWord();
}

void TqrTableLockContainer::ReleaseReadLock(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  if (DropReadLock(cursor, false)) GrantWaiters();
  SettleQuietWord();
}

void TqrTableLockContainer::ReleaseWriteLock(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  if (DropWriteLock(cursor, false)) GrantWaiters();
  SettleQuietWord();
}

// Drops the read and write locks whatever their counts, and leaves record locks alone. Both are
// dropped before the waiters are served, so these see the final state once.
void TqrTableLockContainer::ReleaseTableLocks(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  const bool read = DropReadLock(cursor, true);
  const bool write = DropWriteLock(cursor, true);
  if (read || write) GrantWaiters();
  SettleQuietWord();
}

void TqrTableLockContainer::ReleaseRecordLocks(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  if (DropRecordLocks(cursor)) GrantWaiters();
  SettleQuietWord();
}

void TqrTableLockContainer::ReleaseAllLocks(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  const bool read = DropReadLock(cursor, true);
  const bool write = DropWriteLock(cursor, true);
  const bool records = DropRecordLocks(cursor);
  if (read || write || records) GrantWaiters();
  SettleQuietWord();
}

// Swaps the cursor's single record locks for ownership of the whole table by its transaction, if
// that can own changes. Returns false without waiting, and with no lock changed, when another
// cursor or owner is in the way.
bool TqrTableLockContainer::ClaimEveryRecord(IqrLockTransaction* transaction, IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  if ((writeCount_ && writeHolder_ != cursor) || !reads_.empty() || ForeignOwner(transaction)) return false;
  for (const RecordEntry& e : records_)
    if (e.cursor != cursor) return false;
  if (SeeQuietHolder(cursor)) {
    SettleQuietWord();
    return false;
  }
  if (transaction && transaction->CanOwnTableChanges()) owner_ = transaction;
  // Ownership is already set here, so freeing the records does not let another transaction's
  // waiter take them.
  if (DropRecordLocks(cursor)) GrantWaiters();
  SettleQuietWord();
  return true;
}

// Ends the ownership left by releases or by ClaimEveryRecord. A transaction that is not the owner,
// or null, changes nothing.
void TqrTableLockContainer::ReleaseTransaction(IqrLockTransaction* transaction) {
  std::lock_guard<std::mutex> g(gate_);
  if (owner_ && owner_ == transaction) {
    owner_ = nullptr;
    GrantWaiters();
  }
  SettleQuietWord();
}

bool TqrTableLockContainer::DropReadLock(IqrLockHolder* cursor, bool entirely) {
  auto it = FindRead(cursor);
  if (it == reads_.end() || it->cursor != cursor) return false;
  // A count of 2 drops to 1 and the entry stays, yet the result is still true. Callers then run
  // GrantWaiters, which simply finds the lock still in place.
  if (entirely || --it->count == 0) reads_.erase(it);
  return true;
}

bool TqrTableLockContainer::DropWriteLock(IqrLockHolder* cursor, bool entirely) {
  if (!writeCount_ || writeHolder_ != cursor) return false;
  if (entirely || --writeCount_ == 0) {
    writeCount_ = 0;
    writeHolder_ = nullptr;
  }
  return true;
}

bool TqrTableLockContainer::DropRecordLocks(IqrLockHolder* cursor) {
  const size_t before = records_.size();
  std::erase_if(records_, [&](const RecordEntry& r) { return r.cursor == cursor; });
  // Called even when records were erased, since the cursor's hold may be in the quiet word and not
  // in records_.
  const bool quiet = DropQuietHold(cursor);
  return records_.size() != before || quiet;
}

// --- queries ---------------------------------------------------------------------------

int TqrTableLockContainer::GetReadLockState(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  auto it = FindRead(cursor);
  if (it != reads_.end() && it->cursor == cursor) return 1;
  // Returns 0 when nobody reads, 1 when this cursor does, whoever else reads too, and 2 when only
  // others do.
  return reads_.empty() ? 0 : 2;
}

int TqrTableLockContainer::GetWriteLockState(IqrLockHolder* cursor) {
  std::lock_guard<std::mutex> g(gate_);
  if (!writeCount_) return 0;
  return writeHolder_ == cursor ? 1 : 2;
}

// Returns 0 for free, 1 for held by this cursor and 2 for held by another. It looks in records_
// alone, so a share check held in the quiet word gives 0.
int TqrTableLockContainer::GetRecordLockState(IqrLockHolder* cursor, uint64_t recordReference) {
  std::lock_guard<std::mutex> g(gate_);
  auto it = FindRecord(recordReference);
  if (it == records_.end() || it->reference != recordReference) return 0;
  return it->cursor == cursor ? 1 : 2;
}

int TqrTableLockContainer::WaitingCount() {
  std::lock_guard<std::mutex> g(gate_);
  return waiting_;
}

// --- helpers ---------------------------------------------------------------------------

std::vector<TqrTableLockContainer::ReadEntry>::iterator TqrTableLockContainer::FindRead(IqrLockHolder* cursor) {
  return std::lower_bound(reads_.begin(), reads_.end(), cursor,
                          [](const ReadEntry& e, IqrLockHolder* c) { return Before(e.cursor, c); });
}

std::vector<TqrTableLockContainer::RecordEntry>::iterator TqrTableLockContainer::FindRecord(uint64_t reference) {
  return std::lower_bound(records_.begin(), records_.end(), reference,
                          [](const RecordEntry& e, uint64_t r) { return e.reference < r; });
}

// Tells whether another cursor queued for this record before self; a null self means the request
// is not queued yet, so the whole queue counts. Needs gate_.
bool TqrTableLockContainer::EarlierRecordWaiter(const WaitingRequest* self, IqrLockHolder* cursor,
                                                uint64_t reference) {
  if (!head_) return false;
  auto held = FindRecord(reference);
  // A cursor that holds the record already is never put behind those waiting for it, as they in
  // turn wait for its release.
  if (held != records_.end() && held->reference == reference && held->cursor == cursor) return false;
  for (const WaitingRequest* w = head_; w && w != self; w = w->next)
    if (w->type == lrtRecordLock && w->reference == reference && w->cursor != cursor) return true;
  return false;
}

void TqrTableLockContainer::Append(WaitingRequest* w) {
  // The event is built only when a request must queue, so one answered at once does not pay for
  // it.
  if (!w->event) w->event.emplace();
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) tail_->next = w;
  else head_ = w;
  tail_ = w;
  ++waiting_;
}

void TqrTableLockContainer::Unlink(WaitingRequest* w) {
  if (w->prev) w->prev->next = w->next;
  else head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  else tail_ = w->prev;
  // Cleared so the request keeps no pointers to neighbours that may be gone before it returns.
  w->next = w->prev = nullptr;
  --waiting_;
}

// Needs gate_: the sleeper tests woken under it. The sleeper also cannot return and destroy the
// event until the gate is free, so the notify must come before that.
void TqrTableLockContainer::Wake(WaitingRequest* w) {
  w->woken = true;
  w->event->notify_one();
}

}  // namespace qr
