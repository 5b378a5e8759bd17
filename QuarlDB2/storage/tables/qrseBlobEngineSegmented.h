// The segmented BLOB engine ("ux0pPdsccau", the default): each BLOB is a
// tree of items in a heap of the table's file.  The BLOB number is the heap
// address of the root item, which never moves: it is only resized inside
// its own block, so the number stays valid for the BLOB's whole life.
//
// Items start with a tag byte:
//   0 empty BLOB (13 bytes)          3 small BLOB: up to 11 bytes, length in byte 12 (13 bytes)
//   1 file BLOB: the name, zero-padded to at least 12 characters
//   2 link BLOB: value 1, value 2, the name (zero-padded to 12 bytes in all)
//   4 data item: the bytes (a root holds at least 12)
//   5 list item: entries {segment, block, end offset} of 12 bytes each
// A list entry names a child (tag 4 or 5) and the BLOB offset at which the
// child's data ends; a child covers the range from the previous entry's end
// (or its parent's start) to its own.
//
// Owns: its heap (with this engine's header handler); the 4-byte header
// section holds the heap's first management block.
//
// Invariants:
//   1. Lengths stay below 2^31 (`qrErrBlobTooLarge` (15490) before anything is written).
//   2. End offsets of a list increase strictly; a data child holds exactly
//      the bytes of its range; the last entry of a list ends where its range
//      ends.  New data goes to the end of the tree's rightmost path.
//   3. A change that needs new items stores them before the root shows them.
//   4. Items read from the file are checked (tags, sizes, offsets, depth)
//      before use: a bad one is `qrErrBlobError` (11896), never an over-read.
#pragma once

#include "storage/tables/qrseHeapEngineCached.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrSegmentedBlobEngineException, EqrBaseBlobEngineException);

constexpr uint8_t qrBlobTagEmpty = 0;
constexpr uint8_t qrBlobTagFile = 1;
constexpr uint8_t qrBlobTagLink = 2;
constexpr uint8_t qrBlobTagSmall = 3;
constexpr uint8_t qrBlobTagData = 4;
constexpr uint8_t qrBlobTagList = 5;
constexpr uint8_t qrSegmentedBlobSectionSize = 4;

class TqrSegmentedBlobEngine;

// Keeps the heap's first management block in the engine's section and adds
// nothing to the heap's data blocks.
class TqrSegmentedBlobHeapHeaderHandler : public TqrHeapHeaderHandler {
  QR_CLASS(TqrSegmentedBlobHeapHeaderHandler, TqrHeapHeaderHandler)
 public:
  explicit TqrSegmentedBlobHeapHeaderHandler(TqrSegmentedBlobEngine* engine) : engine_(engine) {}
  uint32_t GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) override;
  void SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) override;

 private:
  TqrSegmentedBlobEngine* engine_;
};

class TqrSegmentedBlobEngine : public TqrBaseBlobEngine {
  QR_CLASS_WITH_FACTORY(TqrSegmentedBlobEngine, TqrBaseBlobEngine,
                        []() -> TqrObject* { return qr::create<TqrSegmentedBlobEngine>(); })
 public:
  using ExceptionType = EqrSegmentedBlobEngineException;

  // `qrErrInvalidDescriptor` (10004) for another BLOB descriptor or one without heap; the heap is
  // checked through its family.
  void CheckDescriptor(TqrDictionaryItem& descriptor) override;
  void Create(TqrBaseBlobDescriptor& descriptor, const TqrBlockAccessList& accesses,
              TqrBaseTransaction* transaction) override;
  void BeforeDestruction() override;

  void CreateBlob(TqrBaseTransaction* t, uint64_t& blobNumber) override;
  void CreateLinkBlob(TqrBaseTransaction* t, const std::string& name, uint64_t& blobNumber, uint32_t value1,
                      uint32_t value2) override;
  void CreateFileBlob(TqrBaseTransaction* t, const std::string& fileName, uint64_t& blobNumber) override;
  void DeleteBlob(TqrBaseTransaction* t, uint64_t blobNumber) override;
  bool FreeBlobIfEmpty(TqrBaseTransaction* t, uint64_t blobNumber) override;
  int32_t GetBlobLength(TqrBaseTransaction* t, int64_t& length, uint64_t blobNumber,
                        TqrBlobLinkLengthCallback linkCallback, void* userData) override;
  bool GetFileBlobName(TqrBaseTransaction* t, std::string& name, uint64_t blobNumber) override;
  bool GetLinkBlobInfo(TqrBaseTransaction* t, std::string& name, uint32_t& value1, uint32_t& value2,
                       uint64_t blobNumber) override;
  [[nodiscard]] int32_t ReadBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, uint32_t count,
                                 TqrBlobLinkReadCallback linkCallback, void* userData, TStream& stream) override;
  void TruncateBlob(TqrBaseTransaction* t, int64_t newLength, uint64_t blobNumber) override;
  void WriteBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, const void* data,
                 uint32_t count) override;
  void DropTransactionCache(TqrBaseTransaction* t) override;

  static const ClassInfo& GetHeapHeaderHandlerClass() { return TqrSegmentedBlobHeapHeaderHandler::StaticClass(); }
  TqrHeapHeaderHandler* CreateHeapHeaderHandler() { return qr::create<TqrSegmentedBlobHeapHeaderHandler>(this); }

  uint32_t SectionOffset() const { return sectionOffset_; }
  TqrCachedHeapEngine& Heap() const { return *heap_; }
  // The root item's tag and size (for checks and tools).
  uint8_t GetRootTag(TqrBaseTransaction* t, uint64_t blobNumber, uint16_t* size = nullptr);
  // Walks the whole tree and checks every rule of the layout; one line per
  // fault (an empty list when the BLOB is sound).  depth: the levels of
  // lists (0 for a root without list).
  // items, when given, receives the address of every item of the tree.
  std::vector<std::string> Verify(TqrBaseTransaction* t, uint64_t blobNumber, int* depth = nullptr,
                                  std::vector<uint64_t>* items = nullptr);
  // Every BLOB's tree as Verify walks it, no item in two trees, and the
  // heap's management chain against the blocks the items lie in.
  std::vector<std::string> VerifyBlobs(TqrBaseTransaction* t, const std::vector<TqrBlobToVerify>& blobs) override;

 private:
  struct Entry {
    uint64_t Address;
    uint32_t End;
  };
  struct Item {
    PinnedBlock Pin;
    uint8_t* Data = nullptr;
    uint16_t Length = 0;
    uint64_t Address = 0;
  };

  uint64_t RootAddress(uint64_t blobNumber) const;
  Item GetItem(TqrBaseTransaction* t, uint64_t address, bool forWrite);
  // The root, its tag and size checked.
  Item GetRoot(TqrBaseTransaction* t, uint64_t blobNumber, bool forWrite);
  // A child item (tag 4 of exactly its range, or a list).
  Item GetChild(TqrBaseTransaction* t, const Entry& entry, uint64_t start, bool forWrite);
  std::vector<Entry> EntriesOf(const Item& list, uint64_t start) const;
  static void PutEntries(uint8_t* at, const std::vector<Entry>& entries);
  uint64_t LengthOf(const Item& root) const;
  std::string NameOf(const Item& root, uint32_t from) const;
  // Copies the bytes of [from, to) that the subtree of the list (its range
  // from start) holds into buffer (buffer[0] is BLOB offset origin), or with
  // `write` from buffer into the items.
  void Transfer(TqrBaseTransaction* t, const Item& list, uint64_t start, uint64_t from, uint64_t to,
                uint8_t* buffer, uint64_t origin, bool write, int depth);
  // Resizes the item in its own block; the new data pointer or nil.
  uint8_t* ResizeInPlace(TqrBaseTransaction* t, Item& item, uint32_t length);
  void FreeItem(TqrBaseTransaction* t, uint64_t address);
  void FreeTree(TqrBaseTransaction* t, uint64_t address, int depth);
  // New data children holding bytes, their ends counted from start.
  void AddDataChildren(TqrBaseTransaction* t, const uint8_t* bytes, uint32_t count, uint64_t start,
                       std::vector<Entry>& entries);
  // Makes the root a list of entries, moving them down into list items
  // while the root's block cannot hold them.
  void SetRootEntries(TqrBaseTransaction* t, uint64_t root, std::vector<Entry> entries);
  // The root holds content (length M) as one small, data or list item.
  void StoreContent(TqrBaseTransaction* t, uint64_t root, const std::vector<uint8_t>& content);
  // Appends bytes to the end of a list root's tree.
  void Append(TqrBaseTransaction* t, uint64_t root, const uint8_t* bytes, uint32_t count, uint64_t length);
  // The lists from the root down the rightmost path; the last data child.
  void RightmostPath(TqrBaseTransaction* t, uint64_t root, std::vector<uint64_t>& lists, uint64_t& lastData);
  void SetPathEnds(TqrBaseTransaction* t, const std::vector<uint64_t>& lists, uint64_t end);
  // Cuts a child list's subtree (range from start) to end at length.
  void TruncateList(TqrBaseTransaction* t, Item& list, uint64_t start, uint64_t length, int depth);
  [[noreturn]] void Damaged(uint64_t address, const char* what) const;
  [[noreturn]] void ReadOnly(uint64_t blobNumber) const;
  void VerifyNode(TqrBaseTransaction* t, uint64_t address, uint64_t start, uint64_t end, int depth, int& deepest,
                  std::vector<uint64_t>* items);

  qrOwned<TqrCachedHeapEngine> heap_;
  uint32_t sectionOffset_ = 0;
};

// Names the table's BLOB engine; the segmented engine gets the heap BLOB
// descriptor it needs (with heap and block heap).
void qrUseBlobEngine(TqrBaseTableDescriptor& table, const std::string& engineName);

}  // namespace qr
