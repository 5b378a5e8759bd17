// Steps of a reader walking in record order inside the copy of a static
// record engine's block that its read hint holds, without a call into the
// engine: one record after (before) the one in hand, while the copy is
// current by the same rules as the engine's own reads from it.
//
// Invariants:
//   1. A step serves only what the engine would: the copy is of the
//      record's block, taken by that engine for the same transaction and
//      levels, and no block was taken for writing, no commit and no rollback
//      happened since (the buffer manager's counters).  Anything else, and a
//      failed folder anywhere, leaves the step to the engine.
//   2. Slot numbers stay within the block's slot count; the bitmap lies in
//      the copy, which the engine checked when it took it.
//   3. The next block's memory (the hint's Ahead) is only prefetched, a few
//      lines per step, never read: its address may be stale by then.
#pragma once

#include "storage/block_cache.h"
#include "storage/failed_folders.h"
#include "storage/storage_transaction.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/qrsrRecordEngineBase.h"
#include <bit>
#include <cstdint>
#include <cstring>

namespace qr {

// The 1-based slot of the first bit set at or after the 0-based slot index
// i (forward), or at or before it (backward); 0 when none within count.
inline uint32_t qrNextUsedSlot(const uint8_t* bitmap, int64_t i, uint32_t count, bool forward) {
  if (forward) {
    while (i < count) {
      const auto bits = static_cast<uint8_t>(bitmap[i / 8] >> (i % 8));
      if (bits != 0) {
        i += std::countr_zero(bits);
        return i < count ? static_cast<uint32_t>(i) + 1 : 0;
      }
      i = (i / 8 + 1) * 8;
    }
    return 0;
  }
  if (i >= count) i = int64_t{count} - 1;
  while (i >= 0) {
    const auto bits = static_cast<uint8_t>(bitmap[i / 8] & (0xFFu >> (7 - i % 8)));
    if (bits != 0) return static_cast<uint32_t>((i / 8) * 8 + (7 - std::countl_zero(bits))) + 1;
    i = (i / 8) * 8 - 1;
  }
  return 0;
}

// The live record that follows refNr (precedes it, backward) in its block,
// copied to out from the hint's copy: true, with refNr its reference.
// False, with nothing changed, when the engine has to answer (no current
// copy, a failed folder, or no such record in the block).
inline bool qrReadOnInHint(const TqrBaseTransaction* t, const TqrBaseRecordEngine* engine, int64_t& refNr, uint8_t* out,
                           bool forward, TqrRecordReadHint& hint) {
  const TqrBufferManager* bm = hint.Manager;
  const auto block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  const auto from = static_cast<uint32_t>(refNr);
  if (!bm || block == 0 || block != hint.Block || hint.Engine != static_cast<const void*>(engine) ||
      hint.Transaction != t || from < 1 || from > hint.Slots)
    return false;
  if (hint.Commits != bm->CommitCount() || hint.Changes != bm->ChangeCount()) return false;
  if (t && (hint.TransactionNumber != t->TransactionNumber || hint.LevelEpoch != t->LevelEpoch ||
            hint.UndoEpoch != t->UndoEpoch))
    return false;
  if (qrAnyFolderFailed()) return false;
  const uint8_t* image = hint.Image.data();
  // 0-based slot indexes: from - 1 is the record in hand.
  const uint32_t slot =
      qrNextUsedSlot(image + qrDataBlockHeaderSize, forward ? int64_t{from} : int64_t{from} - 2, hint.Slots, forward);
  if (slot == 0) return false;
  std::memcpy(out, image + hint.SlotsOffset + size_t{slot - 1} * hint.SlotSize, hint.RecordLength);
  refNr = static_cast<int64_t>((uint64_t{block} << 32) | slot);
  // A few lines of the block the walk goes to next: all at once they would
  // stall the step that asks.  A prefetch never faults, whatever became of
  // the address.
  for (int i = 0; i < 3 && hint.AheadLeft >= 64; ++i) {
    __builtin_prefetch(reinterpret_cast<const void*>(hint.Ahead));
    hint.Ahead += 64;
    hint.AheadLeft -= 64;
  }
  return true;
}

}  // namespace qr
