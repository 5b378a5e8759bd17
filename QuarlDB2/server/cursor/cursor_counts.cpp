// Record counts of a table cursor in modes 0 to 4, at once or as a task.
//
// Mode 0 counts the table's records, 1 the current index's keys, 2 the keys
// within the range, 3 and 4 the records within the range that pass the
// filter chains.  What the engines know (record and key counts) answers at
// once; the rest is a walk over the records, which the asynchronous form
// runs on a task of its own: the task holds the cursor's session for the
// whole walk, so another thread entering the session meanwhile is refused
// with `qrErrIllegalReentry` (8455), and a cancel ends it with `qrErrUpdateAborted` (13062).
#include "contract/object_call.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/consistency_check.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include <algorithm>
#include <optional>

namespace qr {

// The walk of an asynchronous count.  The cursor is borrowed: it refers back
// to the task while the task lives, and a cursor that goes first stops the
// walk and forgets the task.
class TqrServerGetRecCountTaskInfo : public TqrServerTaskInfo {
  QR_CLASS(TqrServerGetRecCountTaskInfo, TqrServerTaskInfo)
 public:
  TqrServerGetRecCountTaskInfo(uint8_t mode, TqrServerTableCursor* cursor, uint32_t total)
      : TqrServerTaskInfo(cursor->Database()->GetSession(), 3, total),
        database_(cursor->Database()),
        cursor_(cursor),
        mode_(mode),
        total_(total) {
    QR_CHECK(cursor->countTask_ == nullptr, "server_table_counts");
    cursor->countTask_ = this;
  }

  // The cursor goes: the walk stops (it reads through the cursor) and the
  // cursor is forgotten.
  void CursorGone() {
    StopThread();
    cursor_ = nullptr;
  }

 protected:
  void BeforeStart() override {
    // Held until the walk ends: the session is the task's meanwhile.  A
    // refused lock ends the task before it starts: the cursor may start
    // another.
    UndoOnRaise forget([this] {
      cursor_->countTask_ = nullptr;
      cursor_ = nullptr;
    });
    session_.emplace(cursor_->GetSessionLock());
  }

  void Execute() override {
    int64_t count = 0;
    int32_t result = 0;
    try {
      const int64_t every = std::max<int64_t>(1, total_ / 100);
      result = cursor_->WalkCount(mode_, count, every, [this](int64_t n, int32_t code) {
        const auto seen = static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX));
        return UpdateProgress(seen, seen, code);
      });
    } catch (...) {
      result = HandleCurrentException();
    }
    const auto seen = static_cast<uint32_t>(std::min<int64_t>(count, UINT32_MAX));
    (void)UpdateProgress(seen, seen, result);
    // The walk is over: the cursor may start another one.  Still under the
    // session, so the cursor cannot be going meanwhile.
    if (cursor_) {
      cursor_->countTask_ = nullptr;
      cursor_ = nullptr;
    }
    // The last thing the task does (finished is marked after it, so a
    // caller that sees the task finished finds its session free): a release
    // deferred until the session's last leave may free the cursor and this
    // task here.
    if (session_) session_->GiveBack();
  }

  void DoDestroy() override {
    StopThread();
    if (cursor_) {
      QR_CHECK(cursor_->countTask_ == this, "server_table_counts");
      cursor_->countTask_ = nullptr;
      cursor_ = nullptr;
    }
    TqrServerTaskInfo::DoDestroy();
  }

 private:
  TqrServerDatabase* database_;
  TqrServerTableCursor* cursor_;
  uint8_t mode_;
  uint32_t total_;
  std::optional<SessionLockGuard> session_;
};

namespace {

// A task whose answer is known when it is made: never started.
class TqrAnsweredCountTask : public TqrServerTaskInfo {
  QR_CLASS(TqrAnsweredCountTask, TqrServerTaskInfo)
 public:
  using TqrServerTaskInfo::TqrServerTaskInfo;

 protected:
  void Execute() override {}
};

}  // namespace

void TqrServerTableCursor::StopCountTask() {
  if (TqrServerGetRecCountTaskInfo* task = countTask_) {
    countTask_ = nullptr;
    task->CursorGone();
  }
}

void TqrServerTableCursor::Shutdown() {
  StopCountTask();
  TqrServerBaseCursor::Shutdown();
}

bool TqrServerTableCursor::CountNeedsWalk(uint8_t kind) const {
  const bool filtered = FilterActive() || KeyFilterActive();
  if (kind == 0 || !index_) return kind > 2 && filtered;
  if (kind == 1) return false;
  const bool ranged = start_.Present || end_.Present;
  // Mode 2 walks without the filters: without a range it is the key count.
  return ranged || (kind > 2 && filtered);
}

int64_t TqrServerTableCursor::FastCount(uint8_t kind, TqrBaseTransaction* t) const {
  qrAssertHeld(table_->EnginePadlock());
  if (kind != 0 && index_) return index_->GetKeyCount(t);
  return Data().Records().GetRecordCount(t);
}

int32_t TqrServerTableCursor::WalkCount(uint8_t kind, int64_t& count,
                                        int64_t stepEvery, const std::function<bool(int64_t, int32_t)>& step) {
  count = 0;
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire()) return r;
  // Mode 2 counts the range alone: both chains are set aside for the walk.
  TqrBaseFilterEngine* filter = nullptr;
  TqrBaseFilterEngine* keyFilter = nullptr;
  if (kind < 3) {
    filter = filter_.release();
    keyFilter = keyFilter_.release();
  }
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved(qr::create<TqrStaticKeyBstarTreeIndexPath>());
  saved->Create(index_);
  saved->Assign(*path_);
  int32_t r = 0;
  try {
    path_->SetToBof();
    const DeadlineScope deadline(*this);
    for (;;) {
      r = GetNextOrPrior(qrltNoLock, oldRecord_.data(), true);
      if (r != 0) break;
      ++count;
      if (step && count % stepEvery == 0 && step(count, 0)) {
        r = qrErrUpdateAborted;
        break;
      }
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  path_->Assign(*saved);
  if (kind < 3) {
    QR_CHECK(!filter_ && !keyFilter_, "server_table_counts");
    filter_.reset(filter);
    keyFilter_.reset(keyFilter);
  }
  return r == qrErrEndOfTable ? 0 : r;
}

int32_t TqrServerTableCursor::InternalGetRecordCountExAsync(const SessionLockHeld&, uint8_t kind,
                                                            TqrServerTaskInfo*& task, bool& start) {
  task = nullptr;
  start = false;
  if (kind > 4) return qrErrOutOfRange;
  int64_t fast = 0;
  bool walk = false;
  {
    TransLockScope scope(*this);
    if (int32_t r = scope.Acquire()) return r;
    PadlockGuard g(table_->EnginePadlock());
    fast = FastCount(kind, StorageTransaction());
    walk = CountNeedsWalk(kind);
  }
  const auto total = static_cast<uint32_t>(std::min<int64_t>(fast, UINT32_MAX));
  if (!walk) {
    // The engines know the count: a task that answers it at once.
    auto* answered = qr::create<TqrAnsweredCountTask>(Database()->GetSession(), 3, total);
    task = answered;  // the frame frees it should anything below fail
    (void)answered->UpdateProgress(total, total, 0);
    answered->MarkFinished();
    return 0;
  }
  // One walk per cursor: it walks with the cursor's place and filters.
  if (countTask_ != nullptr) return qrErrIllegalReentry;
  task = qr::create<TqrServerGetRecCountTaskInfo>(kind, this, total);
  start = true;
  return 0;
}

}  // namespace qr
