// Two-level slot bitmap: 1024 bits in 32 data words with two summary words,
// the structure behind every lock-free set of the memory manager (free slots,
// a pool's slots with free blocks, a slot's free blocks).
//
// Invariants:
//   1. Bit i of NonEmpty is set exactly when data word i is not 0, bit i of
//      Full exactly when it is 0xFFFFFFFF, after every completed operation.
//   2. Data words change only by compare-exchange (or fetch-or/fetch-xor);
//      a summary bit is changed only by a locked toggle that follows one
//      word's transition, so toggles from racing threads commute and the
//      summaries settle.  A reader may briefly see a summary bit for an
//      empty word (searches skip it) but a non-empty word is never lost.
#pragma once

#include <atomic>
#include <cstdint>

namespace qr::mm {

constexpr int32_t qrBitmapBits = 1024;
constexpr int32_t qrBitmapWords = 32;

struct TqrSlotBitmap {
  std::atomic<uint32_t> NonEmpty{0};
  std::atomic<uint32_t> Full{0};
  std::atomic<uint32_t> Data[qrBitmapWords]{};
};
static_assert(sizeof(TqrSlotBitmap) == 136);

// Clears every word (only before the bitmap is shared).
void qrBitmapClear(TqrSlotBitmap& bm);
// Sets NonEmpty and Full from the data words (only before it is shared).
void qrBitmapRebuildSummaries(TqrSlotBitmap& bm);
// The highest set bit, or -1; changes nothing.
int32_t qrBitmapFindHighest(const TqrSlotBitmap& bm);
// Clears the highest set bit and answers it, or -1 when the bitmap is empty.
int32_t qrBitmapTakeHighest(TqrSlotBitmap& bm);
// As take-highest; becameEmpty tells whether the bitmap is empty after it.
int32_t qrBitmapTakeHighestEx(TqrSlotBitmap& bm, bool& becameEmpty);
// Sets a bit; false when it was set already.
bool qrBitmapSet(TqrSlotBitmap& bm, int32_t bit);
// As set; wasEmpty tells whether the bitmap was empty before.
bool qrBitmapSetEx(TqrSlotBitmap& bm, int32_t bit, bool& wasEmpty);
// Complements a bit and its summaries (clears a bit known to be set).
void qrBitmapToggle(TqrSlotBitmap& bm, int32_t bit);
// Clears a bit; false when it was clear already.
bool qrBitmapReset(TqrSlotBitmap& bm, int32_t bit);
// True when the bit is set.
bool qrBitmapTest(const TqrSlotBitmap& bm, int32_t bit);
// Moves every data word of `from` into `to`.
void qrBitmapMoveAll(TqrSlotBitmap& from, TqrSlotBitmap& to);

// Keeps word i's summary bits in step with its change from `before` to
// `after`; answers NonEmpty as it was before the toggle (or now, when it did
// not change).
uint32_t qrBitmapFollowWord(TqrSlotBitmap& bm, int32_t word, uint32_t before, uint32_t after);

}  // namespace qr::mm
