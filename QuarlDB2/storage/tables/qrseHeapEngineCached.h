// Heaps: variable-length items in the blocks of a table file, each addressed
// by its data block and its segment number there (the block heap lays
// segments out inside a block).  The cached heap keeps the free space of its
// data blocks in a chain of management blocks and a copy of that table in
// memory, ordered by block number and by free space, so that finding a block
// for new data is one look at the largest entry.
//
// Owns: the block heap and the heap user's header handler (which knows where
// the user keeps the first management block and what the user adds to each
// data block's header); the free-space cache.
//
// Management block: "QRHM", own number, transaction stamp, next (16), entry
// count (20, 16 bits), entries of {data block (32), free space (16)} at 22.
// Data block: "QRHD", own number, stamp, the user's header up to the
// handler's size, then the block heap's layout.
//
// Invariants:
//   1. A data block is listed exactly once while it holds live items and at
//      least ListThreshold bytes of free space, with the free space the block
//      heap reports; a block without live items is given back to the file.
//   2. The cache is the management blocks as the transaction that loaded it
//      sees them; it is reloaded when the transaction, its number or its
//      level epoch (a commit or rollback of any level) differs.
//   3. Item lengths are summed in 32 bits and refused above MaxSegmentSpace;
//      management indexes stay below 0xFFFF (`qrErrTableFull` (9479) beyond).
#pragma once

#include "storage/block_access.h"
#include "storage/tables/qrseBlockHeapEngineNonfragmenting.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qr {

// A heap item's address: its block number in the high 32 bits, its segment
// number in the low 32.
inline uint64_t qrHeapItemAddress(uint32_t block, uint32_t segment) { return uint64_t{block} << 32 | segment; }
inline uint32_t qrHeapItemBlock(uint64_t address) { return static_cast<uint32_t>(address >> 32); }
inline uint32_t qrHeapItemSegment(uint64_t address) { return static_cast<uint32_t>(address); }

QR_DECLARE_ENGINE_EXCEPTION(EqrCachedHeapEngineException, EqrBaseHeapEngineException);

constexpr uint32_t qrHeapDataBlockSignature = 0x44485251;        // "QRHD"
constexpr uint32_t qrHeapManagementBlockSignature = 0x4D485251;  // "QRHM"

// What the heap's user supplies: where the first management block number
// lives, and what happens to the user's part of a data block's header.
class TqrHeapHeaderHandler : public TqrObject {
  QR_CLASS(TqrHeapHeaderHandler, TqrObject)
 public:
  // After the heap set up a new data block (signature, number, empty layout).
  virtual void InitDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block) {
    (void)t, (void)header, (void)block;
  }
  // Before the heap gives a data block back to the file.
  virtual void ReleaseDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block) {
    (void)t, (void)header, (void)block;
  }
  // Bytes of block header the user wants in each data block (at least 16).
  virtual uint32_t GetHeaderSize() { return 16; }
  virtual uint32_t GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) = 0;
  virtual void SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) = 0;

  TqrBaseHeapEngine* HeapEngine = nullptr;
};

class TqrCachedHeapEngine : public TqrBaseHeapEngine {
  QR_CLASS_WITH_FACTORY(TqrCachedHeapEngine, TqrBaseHeapEngine,
                        []() -> TqrObject* { return qr::create<TqrCachedHeapEngine>(); })
 public:
  using ExceptionType = EqrCachedHeapEngineException;
  static constexpr uint16_t ListThreshold = 40;
  static constexpr uint16_t NoManagementWithRoom = 0xFFFF;

  // `qrErrInvalidDescriptor` (10004) without a block-heap descriptor; the block heap's engine is checked
  // through its family.
  void CheckDescriptor(TqrDictionaryItem& descriptor) override;
  void Create(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access, TqrObject* headerHandler) override;
  void BeforeDestruction() override;

  uint64_t AddItem(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces) override;
  uint64_t AddItemPart(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces, bool wholeOrNothing, uint32_t unit,
                       uint32_t base, uint32_t& size, uint32_t minimum) override;
  uint64_t ResizeItem(TqrBaseTransaction* t, uint8_t* block, bool wholeOrNothing, uint32_t unit, uint32_t base,
                      uint32_t& size, uint32_t minimum, std::span<const TqrHeapPiece> pieces,
                      uint32_t segment) override;
  uint8_t* GetItem(TqrBaseTransaction* t, bool forWrite, uint64_t address, uint16_t& length,
                   PinnedBlock& pin) override;
  PinnedBlock ReadDataBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) override;
  void DropTransactionCache(TqrBaseTransaction* t) override;
  TqrBaseBlockHeapEngine& GetBlockHeap() const override { return *blockHeap_; }
  uint32_t GetHeaderSize() const override { return headerSize_; }

  // Frees item `segment` of a data block held for writing (the block goes
  // back to the file with its last item).
  void FreeItem(TqrBaseTransaction* t, uint8_t* block, uint32_t segment);
  // Resizes the item in its own block only; nil when it does not fit there.
  uint8_t* ResizeItemInPlace(TqrBaseTransaction* t, uint8_t* block, uint32_t segment, uint32_t length);

  uint16_t EntriesPerManagementBlock() const { return entriesPerManagement_; }
  // Checks the management chain against the data blocks the user knows:
  // every block listed once with its true free space, none empty, every
  // block with ListThreshold or more listed.  One line per fault.  A user
  // that may not know every block of the heap (items nobody refers to any
  // more) passes allKnown false: listed blocks it does not know are then
  // checked as data blocks instead of being reported.
  std::vector<std::string> Verify(TqrBaseTransaction* t, const std::vector<uint32_t>& dataBlocks,
                                  uint32_t* managementBlocks = nullptr, bool allKnown = true);

 private:
  struct ManagementCache {
    uint32_t Block;
    std::vector<std::pair<uint32_t, uint16_t>> Entries;  // {data block, free space}
  };
  using Position = std::pair<uint32_t, uint32_t>;  // {management index, entry index}

  PinnedBlock ReadHeapBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite, uint32_t signature);
  // Damage found in block: `qrErrCorruptFile` (8962) naming the file and the block.
  [[noreturn]] void Damaged(uint32_t block, const char* what) const;
  // The block heap's error about block e raised again with the file's name
  // and the block's number, its code kept.
  [[noreturn]] void RaiseInBlock(const EqrBaseException& e, uint32_t block) const;
  void Begin(TqrBaseTransaction* t);
  void EnsureCache(TqrBaseTransaction* t);
  void LoadCache(TqrBaseTransaction* t);
  void ClearCache();
  void OnBlockChanged(uint8_t* block, uint16_t liveCount, uint16_t freeChunk, uint16_t fragmented);
  uint32_t NewDataBlock(TqrBaseTransaction* t, PinnedBlock& pin);
  void ReleaseBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block);
  void RemoveEntry(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, Position at);
  void AppendEntry(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t block, uint16_t free);
  uint32_t NewManagementBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header);
  void FreeTrailingManagementBlocks(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header);
  void RecomputeFirstWithRoom();
  // The block with the most free space when it has at least `need`, else 0.
  uint32_t BestListedBlock(uint32_t need) const;
  uint8_t* CopyPieces(uint8_t* to, uint32_t room, std::span<const TqrHeapPiece> pieces, const uint8_t* keep);

  TqrBlockAccess* access_ = nullptr;
  qrOwned<TqrBaseBlockHeapEngine> blockHeap_;
  qrOwned<TqrHeapHeaderHandler> handler_;
  uint32_t headerSize_ = 16;
  uint16_t entriesPerManagement_ = 0;

  bool cacheLoaded_ = false;
  TqrBaseTransaction* cacheTransaction_ = nullptr;
  uint64_t cacheNumber_ = 0;
  uint64_t cacheEpoch_ = 0;
  TqrBaseTransaction* current_ = nullptr;  // the caller of the operation under way
  std::vector<ManagementCache> cache_;
  // Where each listed data block's entry is, by block number: a flat array
  // as long as the highest listed block, which is a block of the file.
  class BlockPositions {
   public:
    static constexpr Position kNone{0xFFFFFFFFu, 0xFFFFFFFFu};
    const Position* Find(uint32_t block) const {
      return block < slots_.size() && slots_[block] != kNone ? &slots_[block] : nullptr;
    }
    // False when the block is listed already.
    bool Insert(uint32_t block, Position at) {
      if (block >= slots_.size()) slots_.resize(std::max<size_t>(size_t{block} + 1, slots_.size() * 3 / 2), kNone);
      if (slots_[block] != kNone) return false;
      slots_[block] = at;
      return true;
    }
    void Set(uint32_t block, Position at) {
      if (!Insert(block, at)) slots_[block] = at;
    }
    void Erase(uint32_t block) {
      if (block < slots_.size()) slots_[block] = kNone;
    }
    void Clear() { slots_.clear(); }
    // Calls f(block, position) for each listed block, in block order.
    template <class F>
    void ForEach(const F& f) const {
      for (size_t b = 0; b < slots_.size(); ++b)
        if (slots_[b] != kNone) f(static_cast<uint32_t>(b), slots_[b]);
    }

   private:
    std::vector<Position> slots_;
  };
  BlockPositions byBlock_;
  std::set<std::pair<uint16_t, uint32_t>> byFree_;  // {free space, data block}
  uint16_t firstWithRoom_ = NoManagementWithRoom;
};

}  // namespace qr
