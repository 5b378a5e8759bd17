// Reads of the static record engine for readers that walk a table in record
// order (a cursor on the sequential access index, a batch filled from it):
// the data block in hand is kept as a private copy in the reader's hint,
// and the records that follow in the block are served from that copy, the
// deleted slots skipped in the bitmap, without a fetch per record.
//
// Invariants:
//   1. A copy serves only while nothing could have changed what the reader's
//      transaction sees: the same engine, transaction and levels, no block
//      taken for writing anywhere, no commit, no rollback (the buffer
//      manager's counters, read before the copy's fetch).  Otherwise the
//      block is fetched again and copied anew.
//   2. A failed folder refuses reads from the copy as from the cache.
//   3. Every slot number comes from the bitmap of a block that ReadBlock
//      checked, and stays within RecordsPerBlock.
//   4. A batch of references in another order (a walk on a key) is read
//      block by block: each block fetched once, its records taken in the
//      batch's order, each copied to its reference's own place in the output.
#include "foundation/kept_scratch.h"
#include "foundation/large_buffer.h"
#include "foundation/little_endian.h"
#include "storage/block_access.h"
#include "storage/failed_folders.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/record_hint_steps.h"
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

namespace qr {

namespace {

// A batch's grouping words and the radix pass's second array, kept from one
// batch to the next: a copy reads its source in runs of up to a million
// records, and arrays of that size made afresh are pages to fault in again
// on every run.
struct BatchOrder {
  TqrLargeVector<uint64_t> Order, Spare;
  size_t Bytes() const { return (Order.capacity() + Spare.capacity()) * sizeof(uint64_t); }
};

TqrKeptScratch<BatchOrder>& KeptBatchOrders() {
  static TqrKeptScratch<BatchOrder> kept(size_t{32} << 20, 2);
  return kept;
}

}  // namespace

bool TqrStaticRecordEngine::HintCurrent(TqrBaseTransaction* t, const TqrRecordReadHint& hint, uint32_t block,
                                        uint64_t commits, uint64_t changes) const {
  return hint.Block == block && hint.Engine == AsHintOwner() && hint.Transaction == t && hint.Commits == commits &&
         hint.Changes == changes &&
         (!t || (hint.TransactionNumber == t->TransactionNumber && hint.LevelEpoch == t->LevelEpoch &&
                 hint.UndoEpoch == t->UndoEpoch));
}

void TqrStaticRecordEngine::TakeHintCopy(TqrBaseTransaction* t, const uint8_t* image, uint32_t block,
                                         uint64_t commits, uint64_t changes, TqrRecordReadHint& hint) const {
  const size_t length = geometry_.FirstSlotOffset + size_t{geometry_.RecordsPerBlock} * geometry_.SlotSize;
  hint.Image.assign(image, image + length);
  hint.Engine = AsHintOwner();
  hint.LastBlock = block;
  hint.Block = block;
  hint.Transaction = t;
  hint.TransactionNumber = t ? t->TransactionNumber : 0;
  hint.LevelEpoch = t ? t->LevelEpoch : 0;
  hint.UndoEpoch = t ? t->UndoEpoch : 0;
  hint.Commits = commits;
  hint.Changes = changes;
  hint.Manager = access_->File->BufferManager;
  hint.SlotsOffset = geometry_.FirstSlotOffset;
  hint.SlotSize = geometry_.SlotSize;
  hint.Slots = geometry_.RecordsPerBlock;
  hint.RecordLength = recordLength_;
}

uint32_t TqrStaticRecordEngine::ReadOnInBlock(TqrBaseTransaction* t, int64_t& refNr, uint8_t* out, size_t stride,
                                              int64_t* refs, uint32_t max, bool forward, TqrRecordReadHint& hint) {
  const uint32_t rpb = geometry_.RecordsPerBlock;
  const uint32_t block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  const uint32_t from = static_cast<uint32_t>(refNr);
  if (max == 0 || block == 0 || from < 1 || from > rpb) return 0;
  TqrBaseFile* file = access_->File;
  TqrBufferManager* bm = file->BufferManager;
  const uint64_t commits = bm ? bm->CommitCount() : 0;
  const uint64_t changes = bm ? bm->ChangeCount() : 0;
  if (HintCurrent(t, hint, block, commits, changes)) {
    if (bm && qrAnyFolderFailed()) bm->CheckFolder(file);
  } else {
    hint.Clear();
    PinnedBlock pin = ReadBlock(t, block, false);
    TakeHintCopy(t, pin.Image(), block, commits, changes, hint);
  }
  const uint8_t* image = hint.Image.data();
  const uint8_t* bitmap = image + qrDataBlockHeaderSize;
  // 0-based slot indexes: from - 1 is the record in hand.
  int64_t next = forward ? int64_t{from} : int64_t{from} - 2;
  uint32_t got = 0;
  while (got < max) {
    const uint32_t slot = qrNextUsedSlot(bitmap, next, rpb, forward);
    if (slot == 0) break;
    // The output's lines are asked for a few records ahead: a batch of
    // half a megabyte leaves the nearest caches, and each line written would
    // otherwise wait for its own read.
    __builtin_prefetch(out + (got + 4) * stride, 1);
    __builtin_prefetch(out + (got + 4) * stride + 64, 1);
    std::memcpy(out + got * stride, image + geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize,
                recordLength_);
    refNr = static_cast<int64_t>((uint64_t{block} << 32) | slot);
    if (refs) refs[got] = refNr;
    ++got;
    next = forward ? int64_t{slot} : int64_t{slot} - 2;
  }
  return got;
}

bool TqrStaticRecordEngine::ReadRecords(TqrBaseTransaction* t, const int64_t* refs, uint32_t n, uint8_t* out,
                                        size_t stride, const std::function<bool()>* pause) {
  const uint32_t rpb = geometry_.RecordsPerBlock;
  // Taken as one word each: block and place in the batch; the slot is read
  // back from the reference.
  TqrBorrowedScratch<BatchOrder> scratch(KeptBatchOrders());
  TqrLargeVector<uint64_t>& order = scratch.Value().Order;
  TqrLargeVector<uint64_t>& spare = scratch.Value().Spare;
  order.clear();
  qrReservePrefaulted(order, n);
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t ref = refs[i];
    const auto slot = static_cast<uint32_t>(ref);
    const auto block = static_cast<uint32_t>(static_cast<uint64_t>(ref) >> 32);
    // Anything odd gets the single read's checks and errors.
    if (block == 0 || slot < 1 || slot > rpb) {
      ReadRecord(t, out + size_t{i} * stride, ref);
      continue;
    }
    order.push_back(uint64_t{block} << 32 | i);
  }
  // Grouped by block, a byte of the block number at a time; stable, so a
  // block's records keep the batch's order.
  uint32_t highest = 0;
  for (const uint64_t word : order) highest = std::max(highest, static_cast<uint32_t>(word >> 32));
  qrResizePrefaulted(spare, order.size());
  for (uint32_t shift = 32; shift < 64 && (highest >> (shift - 32)) != 0; shift += 8) {
    uint32_t counts[257] = {};
    for (const uint64_t word : order) ++counts[((word >> shift) & 0xFF) + 1];
    for (uint32_t d = 1; d <= 256; ++d) counts[d] += counts[d - 1];
    for (const uint64_t word : order) spare[counts[(word >> shift) & 0xFF]++] = word;
    order.swap(spare);
  }
  // The blocks of a walk on a key lie anywhere in the cache: a few are
  // pinned ahead, and the lines holding their wanted slots (and where those
  // records go) are asked for, so their misses overlap the copies in hand.
  constexpr size_t kAhead = 4;
  struct Group {
    PinnedBlock Pin;
    size_t From = 0, To = 0;
  };
  Group ring[kAhead];
  const size_t total = order.size();
  size_t next = 0;  // where the next group to pin starts
  auto pinNext = [&](Group& g) {
    g.Pin = PinnedBlock();
    g.From = g.To = next;
    if (next == total) return;
    const auto block = static_cast<uint32_t>(order[next] >> 32);
    size_t to = next + 1;
    while (to < total && static_cast<uint32_t>(order[to] >> 32) == block) ++to;
    g.Pin = ReadBlock(t, block, false);
    const uint8_t* image = g.Pin.Image();
    __builtin_prefetch(image + qrDataBlockHeaderSize);
    for (size_t k = next; k < to; ++k) {
      const auto i = static_cast<uint32_t>(order[k]);
      __builtin_prefetch(SlotOf(g.Pin.Image(), static_cast<uint32_t>(refs[i])));
      __builtin_prefetch(out + size_t{i} * stride, 1);
    }
    g.From = next;
    g.To = to;
    next = to;
  };
  for (Group& g : ring) pinNext(g);
  constexpr size_t kPauseEvery = 64;  // blocks
  size_t blocks = 0;
  for (size_t at = 0; ring[at].From != ring[at].To; at = (at + 1) % kAhead) {
    Group& g = ring[at];
    uint8_t* image = g.Pin.Image();
    for (size_t k = g.From; k < g.To; ++k) {
      const auto i = static_cast<uint32_t>(order[k]);
      const auto slot = static_cast<uint32_t>(refs[i]);
      if (!Used(image, slot)) RaiseDeleted(refs[i]);
      std::memcpy(out + size_t{i} * stride, SlotOf(image, slot), recordLength_);
    }
    if (!pause || ++blocks % kPauseEvery != 0) {
      pinNext(g);
      continue;
    }
    // The blocks pinned ahead are let go and pinned again after the pause.
    const Group& following = ring[(at + 1) % kAhead];
    next = following.From != following.To ? following.From : total;
    for (Group& each : ring) each.Pin = PinnedBlock();
    if (!(*pause)()) return false;
    for (size_t k = 1; k <= kAhead; ++k) pinNext(ring[(at + k) % kAhead]);
  }
  return true;
}

}  // namespace qr
