// The variable record engine ("Variable"): each record is one heap item,
// packed by the table's record-compression engine, so records take only the
// space they need.  A record keeps its RefNr (the address of its first item)
// for life: when an update no longer fits the record's block, the record
// moves into a new item (flag 1) and the first item becomes a 9-byte
// forwarding item (flag 4) naming it.
//
// Owns: the heap (with this engine's header handler) and the compression
// engine; the file holds everything else: a 24-byte header section (record
// count, first and last data block, first management block) and the heap's
// data blocks, doubly linked in allocation order through their bytes 16..23.
//
// Record item: flag byte, then the payload.  Flag 2: the record as it is;
// 8: payload padded to 9 bytes (compressed: its last byte counts the
// padding); 4: forwarding item {segment, block}; 1: moved record, reached
// only through its forwarding item.  Every item is at least 10 bytes.
//
// Invariants:
//   1. Each record is seen once: under its first item's address, either
//      holding it or forwarding (once, never further) to a moved item.
//   2. An update stores the new item before it frees or rewrites the old
//      one, so a failure leaves the record as it was.
//   3. The dictionary check raises the file's block size until an empty
//      heap block holds the largest stored form (flag plus max(record, 9)
//      bytes), or refuses the table with `qrErrRecordTooLarge` (15495): an insert never finds its
//      record too large.
#pragma once

#include "storage/block_access.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/tables/qrseHeapEngineCached.h"
#include "storage/tables/qrseRecordCompressionEngine.h"
#include "storage/tables/qrsrRecordEngineBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrVariableRecordEngineException, EqrBaseRecordEngineException);

constexpr uint8_t qrVariableRecordSectionSize = 24;

class TqrVariableRecordEngine;

// Links the heap's data blocks into the section's chain and keeps the first
// management block at section offset 12.
class TqrVariableRecordHeapHeaderHandler : public TqrHeapHeaderHandler {
  QR_CLASS(TqrVariableRecordHeapHeaderHandler, TqrHeapHeaderHandler)
 public:
  explicit TqrVariableRecordHeapHeaderHandler(TqrVariableRecordEngine* engine) : engine_(engine) {}
  void InitDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block) override;
  void ReleaseDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block) override;
  uint32_t GetHeaderSize() override { return 24; }
  uint32_t GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) override;
  void SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) override;

 private:
  TqrVariableRecordEngine* engine_;
};

class TqrVariableRecordEngine : public TqrBaseRecordEngine {
  QR_CLASS_WITH_FACTORY(TqrVariableRecordEngine, TqrBaseRecordEngine,
                        []() -> TqrObject* { return qr::create<TqrVariableRecordEngine>(); })
 public:
  // `qrErrInvalidDescriptor` (10004) for another record descriptor or one without heap; checks the heap
  // and compression descriptors; raises the file's block size (`qrErrRecordTooLarge` (15495) when
  // no size holds the largest stored record).
  void CheckDescriptor(TqrDictionaryItem& descriptor) override;
  void Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
              TqrBaseTransaction* transaction) override;
  void BeforeDestruction() override;

  void InsertRecord(TqrBaseTransaction* t, int64_t& refNr, const uint8_t* record) override;
  void DeleteRecord(TqrBaseTransaction* t, int64_t refNr) override;
  void GetNextRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) override;
  void GetPriorRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) override;
  void ReadRecord(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr) override;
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
  uint32_t GetBlockOwnerID() const override { return heap_ ? heap_->BlockOwnerID : 0; }
  [[nodiscard]] int32_t ScanBlockImage(const uint8_t* image, uint32_t blockNumber, uint8_t** record,
                                       TqrRecordCallback callback, void* userData, intptr_t context) override;
  [[nodiscard]] int32_t ProcessRecord(TqrBaseTransaction* t, uint8_t** record, int64_t refNr,
                                      TqrRecordCallback callback, void* userData, intptr_t context,
                                      TqrBaseFilterEngine* filter) override;
  // `qrErrNotSupported` (12289): records are not kept in place.
  void UpdateAllRecords(TqrBaseTransaction* t, TqrRecordFunction function, void* userData) override;
  void DropTransactionCache(TqrBaseTransaction* t) override;

  static const ClassInfo& GetHeapHeaderHandlerClass() { return TqrVariableRecordHeapHeaderHandler::StaticClass(); }
  TqrHeapHeaderHandler* CreateHeapHeaderHandler() { return qr::create<TqrVariableRecordHeapHeaderHandler>(this); }

  uint32_t SectionOffset() const { return sectionOffset_; }
  TqrCachedHeapEngine& Heap() const { return *heap_; }
  // The file's record structures: the block chain both ways, every item a
  // record, forwarding items naming moved items (each named once), the
  // count, and the heap's free-space table.  One line per fault.
  std::vector<std::string> Verify(TqrBaseTransaction* t, uint32_t* dataBlocks = nullptr) override {
    return VerifyWithCounts(t, dataBlocks, nullptr);
  }
  std::vector<std::string> VerifyWithCounts(TqrBaseTransaction* t, uint32_t* dataBlocks,
                                            uint32_t* managementBlocks);

 private:
  friend class TqrVariableRecordHeapHeaderHandler;
  struct Section;
  uint32_t Encode(const uint8_t* record);
  void Decode(TqrBaseTransaction* t, const uint8_t* item, uint32_t length, uint8_t* buffer);
  void DecodePayload(const uint8_t* item, uint32_t length, uint8_t* buffer);
  [[noreturn]] void Damaged(int64_t refNr) const;
  [[noreturn]] void NotARecord(int64_t refNr) const;
  void FreeAt(TqrBaseTransaction* t, uint64_t address);
  uint64_t ForwardOf(const uint8_t* item, uint32_t length, int64_t refNr) const;
  // Visits the records in chain order after (before) `from` (0: from the
  // start); visit(refNr, decoded record) answers true to stop.  Answers
  // whether a visit stopped the walk.
  template <class F>
  bool Walk(TqrBaseTransaction* t, int64_t from, bool backwards, F visit);
  void Scan(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback, void* userData,
            intptr_t context, TqrBaseFilterEngine* filter, bool backwards);
  void Step(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer, bool backwards);

  qrOwned<TqrCachedHeapEngine> heap_;
  qrOwned<TqrBaseRecordCompressionEngine> compression_;
  uint32_t sectionOffset_ = 0;
  // Inserts and deletes open the header through it.
  TqrKeptHeaderAccess keptHeader_;
  std::vector<uint8_t> item_;     // flag byte and payload of the record being stored
  std::vector<uint8_t> decoded_;  // the record a scan hands out in pointing mode
};

// Names the table's record engine; an engine that keeps records in a heap
// gets the heap record descriptor it needs (with heap and block heap).
void qrUseRecordEngine(TqrBaseTableDescriptor& table, const std::string& engineName);
// Names the compression engine of a table whose records are kept in a heap;
// false (nothing changed) for other tables.
bool qrUseRecordCompression(TqrBaseTableDescriptor& table, const std::string& engineName);

}  // namespace qr
