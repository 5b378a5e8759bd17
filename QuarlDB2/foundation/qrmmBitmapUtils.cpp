/*
 * Finds, takes, sets and clears bits in a two-level bitmap that threads share without locks.
 * Searches read the NonEmpty summary to pick data words, from the highest down. Changes go to the
 * data word first, and the old value that the atomic operation returns is then passed to
 * qrBitmapFollowWord, which adjusts the summaries. Clearing and rebuilding store the summaries
 * outright instead.
 */
#include "foundation/qrmmBitmapUtils.h"
#include <bit>

namespace qr::mm {

namespace {
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// w must not be 0: that would give -1, which callers would then use as a shift count.
constexpr int32_t HighestBit(uint32_t w) { return 31 - std::countl_zero(w); }
}  // namespace

uint32_t qrBitmapFollowWord(TqrSlotBitmap& bm, int32_t word, uint32_t before, uint32_t after) {
  const uint32_t bit = 1u << word;
  uint32_t nonEmpty;
  // Only a crossing between zero and non-zero toggles the bit: 0 to 0x10 does, 0x10 to 0x30 does
  // not.
  if ((before != 0) != (after != 0))
    nonEmpty = bm.NonEmpty.fetch_xor(bit);
  else
    nonEmpty = bm.NonEmpty.load();
  if ((before == kAllOnes) != (after == kAllOnes)) bm.Full.fetch_xor(bit);
  return nonEmpty;
}

void qrBitmapClear(TqrSlotBitmap& bm) {
  bm.NonEmpty.store(0, std::memory_order_relaxed);
  bm.Full.store(0, std::memory_order_relaxed);
  for (auto& w : bm.Data) w.store(0, std::memory_order_relaxed);
}

void qrBitmapRebuildSummaries(TqrSlotBitmap& bm) {
  uint32_t nonEmpty = 0, full = 0;
  for (int32_t i = 0; i < qrBitmapWords; ++i) {
    uint32_t w = bm.Data[i].load(std::memory_order_relaxed);
    if (w != 0) nonEmpty |= 1u << i;
    if (w == kAllOnes) full |= 1u << i;
  }
  // A plain store would overwrite a toggle made by another thread since the words were read.
  bm.NonEmpty.store(nonEmpty);
  bm.Full.store(full);
}

int32_t qrBitmapFindHighest(const TqrSlotBitmap& bm) {
  for (;;) {
    const uint32_t summary = bm.NonEmpty.load();
    for (uint32_t s = summary; s != 0;) {
      const int32_t i = HighestBit(s);
      s &= ~(1u << i);
      if (uint32_t w = bm.Data[i].load()) return i * 32 + HighestBit(w);
    }
    // Every word the summary named was empty: settled when the summary
    // stayed the same meanwhile.
    if (bm.NonEmpty.load() == summary) return -1;
  }
}

int32_t qrBitmapTakeHighestEx(TqrSlotBitmap& bm, bool& becameEmpty) {
  becameEmpty = false;
  for (;;) {
    const uint32_t summary = bm.NonEmpty.load();
    if (summary == 0) return -1;
    for (uint32_t s = summary; s != 0;) {
      const int32_t i = HighestBit(s);
      s &= ~(1u << i);
      uint32_t w = bm.Data[i].load();
      while (w != 0) {
        const int32_t b = HighestBit(w);
        const uint32_t after = w & ~(1u << b);
        // On failure w is reloaded, so the loop picks the highest bit again, or leaves for the
        // next word once w is 0.
        if (bm.Data[i].compare_exchange_weak(w, after)) {
          const uint32_t nonEmpty = qrBitmapFollowWord(bm, i, w, after);
          // nonEmpty predates the toggle, so this word's own bit is masked out before looking for
          // other non-empty words.
          becameEmpty = after == 0 && (nonEmpty & ~(1u << i)) == 0;
          return i * 32 + b;
        }
      }
    }
    if (bm.NonEmpty.load() == summary) return -1;
  }
}

int32_t qrBitmapTakeHighest(TqrSlotBitmap& bm) {
  bool becameEmpty;
  return qrBitmapTakeHighestEx(bm, becameEmpty);
}

bool qrBitmapSetEx(TqrSlotBitmap& bm, int32_t bit, bool& wasEmpty) {
  // Bit 70 lies in word 2 under mask 1 << 6.
  const int32_t i = bit >> 5;
  const uint32_t mask = 1u << (bit & 31);
  const uint32_t before = bm.Data[i].fetch_or(mask);
  wasEmpty = false;
  if (before & mask) return false;
  const uint32_t nonEmpty = qrBitmapFollowWord(bm, i, before, before | mask);
  wasEmpty = before == 0 && nonEmpty == 0;
  return true;
}

bool qrBitmapSet(TqrSlotBitmap& bm, int32_t bit) {
  bool wasEmpty;
  return qrBitmapSetEx(bm, bit, wasEmpty);
}

void qrBitmapToggle(TqrSlotBitmap& bm, int32_t bit) {
  const int32_t i = bit >> 5;
  const uint32_t mask = 1u << (bit & 31);
  const uint32_t before = bm.Data[i].fetch_xor(mask);
  qrBitmapFollowWord(bm, i, before, before ^ mask);
}

bool qrBitmapReset(TqrSlotBitmap& bm, int32_t bit) {
  const int32_t i = bit >> 5;
  const uint32_t mask = 1u << (bit & 31);
  const uint32_t before = bm.Data[i].fetch_and(~mask);
  if (!(before & mask)) return false;
  qrBitmapFollowWord(bm, i, before, before & ~mask);
  return true;
}

bool qrBitmapTest(const TqrSlotBitmap& bm, int32_t bit) {
  return (bm.Data[bit >> 5].load() >> (bit & 31)) & 1u;
}

void qrBitmapMoveAll(TqrSlotBitmap& from, TqrSlotBitmap& to) {
  for (int32_t i = 0; i < qrBitmapWords; ++i) {
    // The bits leave `from` before they enter `to`, so for a moment neither bitmap shows them. The
    // move is atomic per word, not as a whole.
    const uint32_t w = from.Data[i].exchange(0);
    if (w == 0) continue;
    qrBitmapFollowWord(from, i, w, 0);
    const uint32_t before = to.Data[i].fetch_or(w);
    qrBitmapFollowWord(to, i, before, before | w);
  }
}

}  // namespace qr::mm
