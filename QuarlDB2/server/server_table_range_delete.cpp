// Deleting a cursor's range in one call: the rows a range holds are taken
// in key order, a run at a time, each with what a record delete gives it
// (its record lock, both delete notices, its BLOBs released) but without
// the delete's own transaction level, position refresh and second read.
#include "foundation/qrllErrors.h"
#include "foundation/qrllSync.h"
#include "foundation/thread_deadline.h"
#include "server/server_cursor.h"
#include <vector>

namespace qr {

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
    for (;;) {
      refs.clear();
      {
        // Every row seen before is gone: each run starts at the range's
        // beginning again.
        PadlockGuard g(table_->EnginePadlock());
        TqrBaseTransaction* t = StorageTransaction();
        path_->SetToBof();
        while (refs.size() < kRangeRun && StepAndRead(t, nullptr, true) == 0) refs.push_back(path_->RefNr);
      }
      if (refs.empty()) break;
      for (size_t i = 0; i < refs.size() && r == 0; ++i) {
        r = DeleteOneOfARun(refs[i], changed);
        if (r == 0 && ++deleted % 500 == 1) qrCheckTimeout();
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

}  // namespace qr
