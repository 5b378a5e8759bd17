// The block heap: variable-length segments inside one block image that the
// caller already holds for writing.  It knows nothing of files, chains or
// transactions; it lays segments out, hands out segment numbers that stay
// valid while a segment lives, resizes and frees segments, compacts the block
// when its free space is scattered, and reports every change of the block's
// free space to its owner (the heap engine).
//
// Block layout (16-bit little-endian fields; E = BlockSize, n = directory size):
//   0 .. HeaderSize-1   the owner's header (never touched)
//   DataStart - 4       live segment count
//   DataStart ..        segments (length word + data, 4-aligned) and the free chunk
//   E-8-2n              free-chunk pointer (0 = none)
//   E-6-2k              directory entry of segment k (k = n .. 1)
//   E-6 / E-4 / E-2     fragmented bytes / reusable-entry chain head / n
// A directory entry is an offset (live), offset + 1 (freed, reclaimed at the
// next compaction) or next << 2 | 2 (reusable, chained in ascending order).
//
// Invariants (every write keeps them; every read checks what it uses):
//   1. The free chunk, when there is one, ends exactly at the pointer word:
//      chunk + size + 4 == E-8-2n (size word plus the two bytes the next
//      directory entry will take).
//   2. A live segment's length word and data end at or before the pointer
//      word; at most one segment (the one right below the pointer, with no
//      free chunk) has a rounded space that reaches past it.
//   3. Reported free space (free-chunk size + fragmented - min(8, fragmented))
//      never exceeds what a compaction recovers, so an allocation of that many
//      bytes succeeds.
// A block whose fields break these is reported as damaged (`qrErrNotAHeapBlock` (15416)), never read
// past; a bad segment number gives `qrErrInvalidSegment` (15492), a freed one `qrErrSegmentDeleted` (15493).
#pragma once

#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrNonfragmentingBlockHeapEngineException, EqrBaseBlockHeapEngineException);

class TqrNonfragmentingBlockHeapEngine : public TqrBaseBlockHeapEngine {
  QR_CLASS_WITH_FACTORY(TqrNonfragmentingBlockHeapEngine, TqrBaseBlockHeapEngine,
                        []() -> TqrObject* { return qr::create<TqrNonfragmentingBlockHeapEngine>(); })
 public:
  using ExceptionType = EqrNonfragmentingBlockHeapEngineException;

  // usableBlockSize: the file's usable block size; headerBytes: the owner's
  // bytes at the start of each block.
  void Create(TqrBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize, uint32_t headerBytes) override;
  void BeforeDestruction() override;

  uint16_t DataStart = 0;

  void NotifyOwner(uint8_t* block, uint16_t liveCount, uint16_t freeChunk, uint16_t fragmented) override;
  void InitBlock(uint8_t* block) override;
  uint8_t* AllocateSegment(uint8_t* block, uint32_t length, uint32_t& segment) override;
  uint8_t* ResizeSegment(uint8_t* block, uint32_t newLength, uint32_t segment) override;
  void FreeSegment(uint8_t* block, uint32_t segment) override;
  using TqrBaseBlockHeapEngine::GetSegment;
  const uint8_t* GetSegment(const uint8_t* block, uint32_t segment, uint16_t& length) override;
  const uint8_t* NextSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) override;
  const uint8_t* PriorSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) override;
  uint32_t GetFreeSpace(const uint8_t* block) override;
  // A compaction of a copy: overlapping segments or a fragmented count above
  // what packing recovers are damage.
  void CheckLayout(const uint8_t* block) override;

  // The block's live segment count, as kept before its data area.
  uint16_t LiveCount(const uint8_t* block) const;

 private:
  struct Header;
  Header ReadHeader(const uint8_t* block) const;
  uint32_t LiveOffset(const uint8_t* block, const Header& h, uint32_t segment, bool forFree) const;
  bool IsPhysicallyLast(const uint8_t* block, const Header& h, uint32_t offset) const;
  // Rebuilds the block with its live segments packed from DataStart (segment
  // `resized` taking newLength); false and the block untouched when they do
  // not fit.
  bool Compact(uint8_t* block, uint32_t resized, uint32_t newLength);
  void Notify(uint8_t* block);
  [[noreturn]] void Damaged(const char* what) const;

  uint8_t* compactBuffer_ = nullptr;
  TqrBlockPoolHandle compactPool_ = 0;
};

}  // namespace qr
