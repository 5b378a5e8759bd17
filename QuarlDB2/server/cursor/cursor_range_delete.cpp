// Deleting a cursor's range in one call: the rows a range holds are taken
// in key order, a run at a time, each with what a record delete gives it
// (its record lock, both delete notices, its BLOBs released) but without
// the delete's own transaction level, position refresh and second read.
// When nothing hears the delete notices, a run's records and keys go in one
// storage call, so that each index takes out a page's share of keys at once.
#include "foundation/qrllErrors.h"
#include "foundation/qrllSync.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"
#include <algorithm>
#include <vector>

namespace qr {

namespace {

TqrRangeBound AsRangeBound(const auto& bound) {
  TqrRangeBound b;
  b.Key = bound.Key;
  b.FieldCount = bound.FieldCount;
  b.PartialLength = bound.PartialLength;
  b.Exclusive = bound.Exclusive;
  b.Present = bound.Present;
  return b;
}

}  // namespace

bool TqrServerTableCursor::CanDeleteRangeInBulk() const {
  // Levels forced by references whose delete notices only check are
  // covered by the level of the whole delete: a refusal takes it all back.
  const bool levelsCovered = !forceImplicit_ || implicitForcedByRefs_;
  return index_ && (start_.Present || end_.Present) && levelsCovered && !FilterActive() && !KeyFilterActive() &&
         (!refInt_ || !refInt_->DeleteChangesRows());
}

int32_t TqrServerTableCursor::DeleteRangeInBulk(int64_t& deleted) {
  constexpr size_t kRangeRun = 256;
  std::vector<int64_t> refs;
  refs.reserve(kRangeRun);
  bool changed = false;
  int32_t r = 0;
  try {
    const bool together = !DeleteNoticesHeard();
    for (;;) {
      refs.clear();
      {
        // Every row seen before is gone: each run starts at the range's
        // beginning again, and walks a copy of each leaf rather than
        // fetching the leaf again at every step.
        PadlockGuard g(table_->EnginePadlock());
        const TqrRangeBound lower = AsRangeBound(start_), upper = AsRangeBound(end_);
        index_->Iterate(StorageTransaction(), *path_, nullptr, &upper, &lower, [&](const uint8_t*, int64_t ref) {
          refs.push_back(ref);
          return refs.size() < kRangeRun ? 0 : 2;
        });
      }
      if (refs.empty()) break;
      if (together) {
        r = DeleteRunTogether(refs.data(), refs.size(), changed, deleted);
      } else {
        for (size_t i = 0; i < refs.size() && r == 0; ++i) {
          r = DeleteOneOfARun(refs[i], changed);
          if (r == 0 && ++deleted % 500 == 1) qrCheckTimeout();
        }
      }
      if (r != 0 || refs.size() < kRangeRun) break;
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  if (r != 0 && changed) (void)context_->MarkTransactionCorrupted();
  {
    PadlockGuard g(table_->EnginePadlock());
    path_->SetToBof();
  }
  return r;
}

bool TqrServerTableCursor::DeleteNoticesHeard() {
  return (refInt_ && refInt_->HearsDelete()) || FindExtender<TqrBaseEngineExtender>() != nullptr;
}

// Nobody hears the notices, so nothing looks at the table between a record
// going and its keys going, and the run may go stage by stage: every lock,
// every read, every notice before; the records and their keys; every BLOB
// release and notice after.  A stage that fails at a record stops the later
// stages there, as the record-by-record delete would have stopped: the
// records before it are deleted in full, the caller rolls the level back.
int32_t TqrServerTableCursor::DeleteRunTogether(const int64_t* refs, size_t count, bool& changed, int64_t& deleted) {
  const size_t length = oldRecord_.size();
  runRecords_.resize(count * length);
  RecordLockRun locks(*this, refs, runLocks_);
  auto record = [&](size_t i) { return runRecords_.data() + i * length; };
  size_t limit = count, done = 0, stored = 0;
  int32_t r = 0;
  try {
    if (!qrLockGranted(locks.AcquireUpTo(limit))) {
      r = ReturnLockError(qrErrRecordLocked);
      limit = locks.Granted();
    }
    {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      for (size_t i = 0; i < limit; ++i) Data().Records().ReadRecord(t, record(i), refs[i]);
    }
    for (size_t i = 0; i < limit; ++i) {
      TqrNotifyArg before[] = {static_cast<const void*>(record(i)), refs[i]};
      if (int32_t n = Notify(qreaRecordDelete, true, before)) {
        r = n;
        limit = i;
      }
    }
    if (limit > 0) {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      changed = true;
      stored = limit;
      Data().DeleteRecords(t, refs, runRecords_.data(), limit);
      for (size_t i = 0; i < limit; ++i) {
        if (int32_t b = blobHandler_->ReleaseRecordBlobs(t, record(i))) {
          r = b;
          limit = i;
        }
      }
    }
    for (size_t i = 0; i < limit; ++i) {
      TqrNotifyArg after[] = {static_cast<const void*>(record(i)), refs[i]};
      if (int32_t n = Notify(qreaRecordDelete, false, after)) {
        r = n;
        limit = i;
      }
    }
    done = limit;
  } catch (...) {
    r = HandleCurrentException();
    done = 0;
  }
  locks.PassTo(CurrentTransaction(), done);
  locks.Release();
  // After a failure the records handed to the storage count, done in full
  // or not: they may be gone, and a caller's transaction must not commit
  // half a delete.
  deleted += static_cast<int64_t>(r == 0 ? done : std::max(done, stored));
  if (r == 0) qrCheckTimeout();
  return r;
}

}  // namespace qr
