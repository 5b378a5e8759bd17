// The static record engine ("ux0pPdsccau" and "Static"): every record is a
// fixed-length copy of the table's record buffer in a slot of a data block.
//
// Owns: nothing but its geometry; everything else lives in the file: a
// 20-byte header section (record count, first and last data block, free-slot
// count, free-chain head) and the data blocks ("QRDH": next, previous and
// next-free links, first free slot, used count, used-slot bitmap, slots).
//
// Invariants:
//   1. Data blocks form one doubly linked chain in allocation order and are
//      never given back to the file; blocks with a free slot also form a
//      singly linked free chain, a stack: a block joins it at the head when
//      it stops being full, and inserts use the head block.
//   2. Within a block the free slots form a chain through the first 4 bytes
//      of each free slot, newest first, so a deleted RefNr is the next one
//      handed out.
//   3. The free-slot count is 0 exactly when the free-chain head is 0.
//   4. RefNr = block << 32 | slot, slot 1..RecordsPerBlock; 0 is no record.
//   5. Every number read from a block or the section (links, slots, counts)
//      is checked before use: a bad link is `qrErrInvalidBlockNumber` (15409), a block of another kind
//      `qrErrNotADataBlock` (15413), a slot or count out of range or a chain that loops `qrErrCorruptFile` (8962).
#pragma once

#include "storage/qrseHeaderAccess.h"
#include "storage/tables/qrsrRecordEngineBase.h"

namespace qr {

class TqrBaseFileHeaderAccess;
class PinnedBlock;

QR_DECLARE_ENGINE_EXCEPTION(EqrStaticRecordEngineException, EqrBaseRecordEngineException);

constexpr uint32_t qrDataBlockSignature = 0x48445251;  // "QRDH"
constexpr uint8_t qrRecordSectionSize = 20;
constexpr uint32_t qrDataBlockHeaderSize = 32;

// Slot layout of a data block for records of one length.
struct TqrStaticRecordGeometry {
  uint32_t RecordsPerBlock = 0;
  uint32_t BitmapBytes = 0;
  uint32_t SlotSize = 0;
  uint32_t FirstSlotOffset = 0;
};

// The layout for a usable block size; RecordsPerBlock 0 when the record does
// not fit (it needs usableBlockSize >= recordLength + 33).  A free slot keeps
// a 4-byte link, so slots are never below 4 bytes.
TqrStaticRecordGeometry qrStaticRecordGeometry(uint32_t usableBlockSize, uint32_t recordLength);

// The smallest block-size code 0..4 whose usable size (as the dictionary
// reports it) holds a record of the length, or -1.
[[nodiscard]] int32_t qrStaticRecordSizeCode(const TqrDataDictionary& dictionary, uint32_t recordLength);

class TqrStaticRecordEngine : public TqrBaseRecordEngine {
  QR_CLASS_WITH_FACTORY(TqrStaticRecordEngine, TqrBaseRecordEngine,
                        []() -> TqrObject* { return qr::create<TqrStaticRecordEngine>(); })
 public:
  // Raises the record descriptor's file to the smallest block size that
  // holds a record; `qrErrRecordTooLarge` (15495) when none does.
  void CheckDescriptor(TqrDictionaryItem& descriptor) override;
  void Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
              TqrBaseTransaction* transaction) override;

  void InsertRecord(TqrBaseTransaction* t, int64_t& refNr, const uint8_t* record) override;
  void DeleteRecord(TqrBaseTransaction* t, int64_t refNr) override;
  // A run keeps the header (opened for writing) and the data block being
  // filled; the section's counters go into the held header with each record.
  std::unique_ptr<TqrRecordAppendHold> NewAppendHold() override;
  void AppendRecord(TqrBaseTransaction* t, TqrRecordAppendHold& hold, int64_t& refNr, const uint8_t* record) override;
  void GetNextRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) override;
  void GetPriorRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) override;
  void ReadRecord(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr) override;
  void ReadRecordHinted(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr, TqrRecordReadHint& hint) override;
  // A read touches the caller's hint and buffer and pinned cache pages
  // only; the header and the counters it reads are changed by writers.
  bool ReadsConcurrently() const override { return true; }
  bool ReadRecords(TqrBaseTransaction* t, const int64_t* refs, uint32_t n, uint8_t* out, size_t stride,
                   const std::function<bool()>* pause = nullptr) override;
  // Serves the block's next live slots from the hint's copy, the bitmap
  // searched a byte at a time (static_record_runs.cpp).
  uint32_t ReadOnInBlock(TqrBaseTransaction* t, int64_t& refNr, uint8_t* out, size_t stride, int64_t* refs,
                         uint32_t max, bool forward, TqrRecordReadHint& hint) override;
  void UpdateRecord(TqrBaseTransaction* t, const uint8_t* record, int64_t refNr, uint8_t* oldBuffer) override;
  int32_t GetRecordCount(TqrBaseTransaction* t) override;
  void ScanForward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback,
                   void* userData, intptr_t context, TqrBaseFilterEngine* filter) override;
  void ScanBackward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback,
                    void* userData, intptr_t context, TqrBaseFilterEngine* filter) override;
  int32_t GetRecordPosition(TqrBaseTransaction* t, TqrBaseFilterEngine* filter, int64_t refNr, int32_t& position,
                            bool backwards) override;
  int32_t GetRecordAtPosition(TqrBaseTransaction* t, int32_t position, int64_t& refNr, TqrBaseFilterEngine* filter,
                              bool backwards) override;
  [[nodiscard]] int32_t ScanBlockImage(const uint8_t* image, uint32_t blockNumber, uint8_t** record,
                                       TqrRecordCallback callback, void* userData, intptr_t context) override;
  [[nodiscard]] int32_t ProcessRecord(TqrBaseTransaction* t, uint8_t** record, int64_t refNr,
                                      TqrRecordCallback callback, void* userData, intptr_t context,
                                      TqrBaseFilterEngine* filter) override;
  void UpdateAllRecords(TqrBaseTransaction* t, TqrRecordFunction function, void* userData) override;
  bool CanRewriteAllRecords() const override { return true; }
  [[nodiscard]] int32_t RewriteAllRecords(TqrBaseTransaction* t, TqrRecordRewrite function, void* userData) override;
  bool CanEmptyRecords() const override { return true; }
  void EmptyRecords(TqrBaseTransaction* t) override;
  bool InOneBlockAtMost(TqrBaseTransaction* t) override;

  const TqrStaticRecordGeometry& Geometry() const { return geometry_; }
  uint32_t SectionOffset() const { return sectionOffset_; }

  // The section's counts against the blocks', both chains, every block's
  // bitmap and slot chain.
  std::vector<std::string> Verify(TqrBaseTransaction* t, uint32_t* dataBlocks = nullptr) override;

 private:
  struct Section;
  struct AppendHold;
  PinnedBlock ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite);
  uint32_t CheckRef(TqrBaseTransaction* t, int64_t refNr, uint32_t& slot);
  uint32_t NewDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, Section& section);
  // Takes the first free slot of block (the free chain's head, its image
  // held for writing) for the record.
  void PlaceRecord(Section& section, uint32_t block, uint8_t* image, int64_t& refNr, const uint8_t* record);
  uint8_t* SlotOf(uint8_t* image, uint32_t slot) const {
    return image + geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize;
  }
  bool Used(const uint8_t* image, uint32_t slot) const;
  // The engine as a hint names it: the base a reader holds (record_hint_steps.h).
  const void* AsHintOwner() const { return static_cast<const TqrBaseRecordEngine*>(this); }
  // Whether the hint's copy is of block and still what t sees; commits and
  // changes are the counters read before any fetch.
  bool HintCurrent(TqrBaseTransaction* t, const TqrRecordReadHint& hint, uint32_t block, uint64_t commits,
                   uint64_t changes) const;
  // Copies the pinned block into the hint, stamped with the counters read
  // before the fetch (a change made since moved them).
  void TakeHintCopy(TqrBaseTransaction* t, const uint8_t* image, uint32_t block, uint64_t commits,
                    uint64_t changes, TqrRecordReadHint& hint) const;
  void CheckBlockCounts(const uint8_t* image, uint32_t block) const;
  [[noreturn]] void RaiseDeleted(int64_t refNr) const;
  void CountStep(uint32_t& steps, uint32_t block) const;
  // Visits the chain's blocks from block on (read for writing when asked,
  // the deadline checked at each when asked) until visit(block, image)
  // answers true; answers whether it did.
  template <class Visit>
  bool Walk(TqrBaseTransaction* t, uint32_t block, bool backwards, bool forWrite, bool checkDeadline, Visit&& visit);
  // The first (last) block of the chain; the chain's neighbour of a block.
  uint32_t EndBlock(TqrBaseTransaction* t, bool backwards);
  static uint32_t NextBlock(const uint8_t* image, bool backwards);
  void Scan(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback, void* userData,
            intptr_t context, TqrBaseFilterEngine* filter, bool backwards);
  void Step(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer, bool backwards);

  TqrStaticRecordGeometry geometry_;
  uint32_t sectionOffset_ = 0;
  // Inserts and deletes open the header through it; an append run holds it.
  TqrKeptHeaderAccess keptHeader_;
  // Moves when blocks go back to the file (EmptyRecords): what a run holds
  // is fetched again.
  uint64_t blocksFreed_ = 0;
};

}  // namespace qr
