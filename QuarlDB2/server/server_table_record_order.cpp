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
#include "server/server_cursor.h"
#include "storage/tables/record_hint_steps.h"

namespace qr {

void TqrServerTableCursor::NoteIndexOrder() {
  readHint_.InOrder = index_ && index_->IsRefKey() && !index_->KeyEngine().Filter();
  readHint_.Clear();
}

uint32_t TqrServerTableCursor::ReadOnInRecordBlock(TqrBaseTransaction* t, uint8_t* out, size_t stride,
                                                   int64_t* refs, uint32_t max, bool forward) {
  TqrStaticKeyBstarTreeIndexPath& p = *path_;
  if (!readHint_.InOrder || !p.IsOnKey() || !p.KeyValid || p.Deleted || p.RefNr <= 0 || KeyFilterActive())
    return 0;
  int64_t ref = p.RefNr;
  TqrBaseRecordEngine& records = table_->Harness().Records();
  // A single step goes on in the hint's copy without a call into the engine.
  uint32_t got = 0;
  if (max == 1 && qrReadOnInHint(t, &records, ref, out, forward, readHint_)) {
    got = 1;
    if (refs) refs[0] = ref;
  } else {
    got = records.ReadOnInBlock(t, ref, out, stride, refs, max, forward, readHint_);
  }
  if (got == 0) return 0;
  p.RefNr = ref;
  qrPutLE64(p.Key, static_cast<uint64_t>(ref));
  // Where the entry should be in the leaf the path last stood on: the
  // index's next step tries there first.
  p.Page = 0;
  p.Slot = forward ? p.Slot + got : (p.Slot > got ? p.Slot - got : 0);
  p.PageStamp = p.PageTransaction = 0;
  p.PlacedValid = false;
  return got;
}

}  // namespace qr
