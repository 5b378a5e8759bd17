// The indices engine of every table: the base's key maintenance plus one
// index header block per file that holds indices, recording for each index
// its key length, entry count, root page and page count.
//
// Header block (after the common index block header of 40 bytes), arrays
// indexed by index number, 256 entries each: key lengths (u16) at 40, entry
// counts (i32) at 552, roots (i32, -1 empty) at 1576, page counts (i32) at
// 2600.  The file header's indices section (4 bytes) holds the block's
// number, -1 until the file's first index is added.
//
// Invariants:
//   1. SectionOffsets()[i] is the indices section of index i's file header.
//   2. Entries of removed indices never linger: removal shifts the arrays of
//      every file down and clears entry 255.
//   3. An opened table's stored key lengths match its dictionary (`qrErrCorruptHeader` (8961)).
#pragma once

#include "storage/block_access.h"
#include "storage/qrsrBufferManager.h"
#include "storage/tables/qrsrIndexEngineBase.h"
#include <cstdint>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrSimpleIndicesEngineException, EqrBaseIndicesEngineException);

constexpr uint32_t qrIndexHeaderKeyLengths = 40;
constexpr uint32_t qrIndexHeaderKeyCounts = 552;
constexpr uint32_t qrIndexHeaderRoots = 1576;
constexpr uint32_t qrIndexHeaderBlockCounts = 2600;
constexpr uint32_t qrIndexHeaderEntries = 256;

class TqrSimpleIndicesEngine : public TqrBaseIndicesEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleIndicesEngine, TqrBaseIndicesEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrSimpleIndicesEngine>(); })
 public:
  // With a transaction the table is being made: every file gets an indices
  // section (an existing one only when allowExisting) and each index its
  // header entry.  Without one the table is opened and checked (`qrErrCorruptHeader` (8961)).
  void Create(TqrBaseIndicesDescriptor& descriptor, IqrIndexTransaction* t,
              std::vector<TqrBlockAccess*> blockAccesses = {}) override;
  void IndexAdded(IqrIndexTransaction& t, int32_t number) override;
  void IndexRemoved(IqrIndexTransaction& t, int32_t number) override;
  void IndexForgotten(int32_t number) override;
  TqrBaseIndexHeaderAccess* NewHeaderAccess() override;

  const std::vector<uint16_t>& SectionOffsets() const { return sectionOffsets_; }
  // The number of index `number`'s header block as `access` sees it (its
  // file header opened through the accessor).  Every key operation needs it:
  // it is kept for the transaction state and the commit count it was read
  // under and read afresh once either moved (a level committed or rolled
  // back, another transaction committed); a nil transaction always reads.
  uint32_t HeaderBlock(TqrBaseIndexHeaderAccess& access);
  // Set before Create: a table being made may find its sections there.
  bool AllowExistingSections = false;
  // Inside the bracket, the first header page an index takes for writing
  // stays pinned, and the indices whose entries lie on it take that image
  // instead of fetching it again.
  void HoldHeaderPages(bool on) noexcept override;
  // The image of header page `block` of `file` for writing in transaction
  // t: the held one, or fetched (and held while a bracket is open and none
  // is).  Null when nothing is held and none can be: the caller fetches.
  uint8_t* HeldHeaderImage(TqrBaseTransaction* t, TqrBlockAccess& access, uint32_t block);

 private:
  void CheckOpened();
  struct HeldHeader {
    int Depth = 0;
    TqrBaseTransaction* Transaction = nullptr;
    const TqrBaseFile* File = nullptr;
    uint32_t Block = 0;
    PinnedBlock Pin;
  };
  HeldHeader held_;
  std::vector<uint16_t> sectionOffsets_;
  struct HeaderBlockCache {
    TqrBaseTransaction* Transaction = nullptr;  // nil: nothing kept
    uint64_t TransactionNumber = 0;
    uint64_t UndoEpoch = 0;
    uint64_t Commits = 0;
    uint64_t Moves = 0;
    uint32_t Block = 0;
  };
  std::vector<HeaderBlockCache> headerBlocks_;  // by index number
};

class TqrSimpleIndicesHeaderAccess : public TqrBaseIndexHeaderAccess {
  QR_CLASS(TqrSimpleIndicesHeaderAccess, TqrBaseIndexHeaderAccess)
 public:
  int32_t GetRoot() override { return Get(qrIndexHeaderRoots); }
  void SetRoot(int32_t root) override { Set(qrIndexHeaderRoots, root); }
  int32_t GetBlockCount() override { return Get(qrIndexHeaderBlockCounts); }
  void SetBlockCount(int32_t count) override { Set(qrIndexHeaderBlockCounts, count); }
  int32_t GetKeyCount() override { return Get(qrIndexHeaderKeyCounts); }
  void SetKeyCount(int32_t count) override { Set(qrIndexHeaderKeyCounts, count); }
  uint64_t GetLastTransaction() override;
  void BeforeDestruction() override;
  void Reset() override;

  // The header block's image, read on first use.
  uint8_t* Image();

 private:
  int32_t Get(uint32_t array);
  void Set(uint32_t array, int32_t value);
  uint8_t* image_ = nullptr;
  TqrReleaseToken token_;
  bool borrowed_ = false;  // image_ is the engine's held page, not pinned here
};

// The header block number stored in a file header's indices section, and
// a new header block for a file (its number stored in the section).
uint32_t qrCreateIndexHeaderBlock(TqrBaseTransaction* transaction, TqrBaseFileHeaderAccess& header,
                                  uint32_t sectionOffset, int32_t ownerId);

// Registers the simple indices engine and the B*-tree under the default
// engine name; counted.
void qrRegisterIndexEngines();
void qrUnregisterIndexEngines();

}  // namespace qr
