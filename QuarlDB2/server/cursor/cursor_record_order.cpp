// Walks on the sequential access index in record order: the index holds
// every record's reference in ascending order, which is the records' own
// order, block by block and slot by slot.  So the records that follow the
// current one in its record block are exactly the index's next entries, and
// a step among them reads the block the cursor already holds (the read
// hint's copy) instead of an index step and a block fetch per record.
//
// Invariants:
//   1. Only on an index of references without a key filter (it then holds
//      every record the transaction sees) and without an active key filter
//      on the cursor; the range's far bound is still checked by the caller
//      on the key, which is the reference.
//   2. A step leaves the path on the record's key with no leaf: the next
//      step that needs the index (leaving the block) finds the key in the
//      index's leaf copy while no index page, commit or rollback came since
//      that copy, and searches it from the root otherwise (a change made
//      meanwhile).
//   3. The block copy serves only while the transaction sees what it saw
//      (the hint's rules); otherwise the block is fetched again.
#include "foundation/little_endian.h"
#include "server/cursor/server_cursor.h"
#include "storage/tables/record_hint_steps.h"

namespace qr {

void TqrServerTableCursor::NoteIndexOrder() {
  readHint_.InOrder = index_ && index_->IsRefKey() && !index_->KeyEngine().Filter();
  readHint_.Clear();
}

namespace {

// Where the entry should be in the leaf the path last stood on: the index's
// next step tries there first.
void PutPathOn(TqrStaticKeyBstarTreeIndexPath& p, int64_t ref, uint32_t got, bool forward) {
  p.RefNr = ref;
  qrPutLE64(p.Key, static_cast<uint64_t>(ref));
  p.Page = 0;
  p.Slot = forward ? p.Slot + got : (p.Slot > got ? p.Slot - got : 0);
  p.PageStamp = p.PageTransaction = 0;
  p.PlacedValid = false;
}

}  // namespace

bool TqrServerTableCursor::OnRecordInOrder() const {
  const TqrStaticKeyBstarTreeIndexPath& p = *path_;
  return readHint_.InOrder && p.IsOnKey() && p.KeyValid && !p.Deleted && p.RefNr > 0 && !KeyFilterActive();
}

bool TqrServerTableCursor::StepInBlockCopy(TqrBaseTransaction* t, uint8_t* out, bool forward) {
  if (!OnRecordInOrder()) return false;
  TqrStaticKeyBstarTreeIndexPath& p = *path_;
  int64_t ref = p.RefNr;
  if (!qrReadOnInHint(t, &Data().Records(), ref, out, forward, readHint_)) return false;
  PutPathOn(p, ref, 1, forward);
  return true;
}

uint32_t TqrServerTableCursor::ReadOnInRecordBlock(TqrBaseTransaction* t, uint8_t* out, size_t stride, int64_t* refs,
                                                   uint32_t max, bool forward) {
  if (max == 1 && StepInBlockCopy(t, out, forward)) {
    if (refs) refs[0] = path_->RefNr;
    return 1;
  }
  if (!OnRecordInOrder()) return 0;
  TqrStaticKeyBstarTreeIndexPath& p = *path_;
  int64_t ref = p.RefNr;
  const uint32_t got = Data().Records().ReadOnInBlock(t, ref, out, stride, refs, max, forward, readHint_);
  if (got != 0) PutPathOn(p, ref, got, forward);
  return got;
}

}  // namespace qr
