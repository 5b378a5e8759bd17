// The simple stream engine ("ux0pPdsccau"): named byte streams in chains of
// stream blocks of the table's main file.  "DICT" (any case) is the table's
// dictionary, found through the first field of the 8-byte header section;
// every other name is a user stream listed in the stream map, itself a
// stream ("SMAP") found through the section's second field.
//
// Owns: nothing; the section and the blocks hold everything.
//
// Invariants:
//   1. A chain's first block holds the stream's length; every block of a
//      chain names the first block; the last block's next is 0xFFFFFFFF and
//      its bytes after the stream's end are zero.
//   2. A rewrite keeps the first block, so the section or map entry that
//      names it never changes; the surplus blocks go back to the file.
//   3. Map entries are sorted by name without case, unique, never "DICT",
//      and hold names of 1 to 255 characters (a longer name is refused,
//      never cut).
//   4. Lengths, links and map entries read from the file are checked before
//      use: a bad link is `qrErrInvalidBlockNumber` (15409), a block of another kind `qrErrNotAStreamBlock` (15421), a length or
//      map that runs past its data `qrErrCorruptFile` (8962).
#pragma once

#include "storage/tables/qrsrSubEngineBase.h"
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrBaseFileHeaderAccess;
class PinnedBlock;

QR_DECLARE_ENGINE_EXCEPTION(EqrseStreamEngineExcpetion, EqrStreamEngineException);

constexpr uint32_t qrStreamBlockSignature = 0x48535251;  // "QRSH"
constexpr uint32_t qrStreamKindDict = 0x54434944;        // "DICT"
constexpr uint32_t qrStreamKindMap = 0x50414D53;         // "SMAP"
constexpr uint32_t qrStreamKindUser = 0x52455355;        // "USER"
constexpr uint32_t qrStreamChainEnd = 0xFFFFFFFF;
constexpr uint8_t qrStreamSectionSize = 8;
constexpr uint32_t qrStreamBlockHeaderSize = 32;
constexpr size_t qrMaxStreamNameLength = 255;

class TqrSimpleStreamEngine : public TqrBaseStreamEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleStreamEngine, TqrBaseStreamEngine,
                        []() -> TqrObject* { return qr::create<TqrSimpleStreamEngine>(); })
 public:
  void Create(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access, TqrBaseTransaction* transaction) override;

  void FreeStream(TqrBaseTransaction* t, uint32_t firstBlock) override;
  void ReadStream(TqrBaseTransaction* t, uint32_t firstBlock, TStream& stream) override;
  void WriteStream(TqrBaseTransaction* t, uint32_t& firstBlock, TStream& stream, bool isNew,
                   uint32_t kindTag) override;
  int32_t GetStreamNames(TqrBaseTransaction* t, std::vector<std::string>& names) override;
  [[nodiscard]] int32_t DeleteStreamByName(TqrBaseTransaction* t, std::string_view name) override;
  [[nodiscard]] int32_t ReadStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) override;
  [[nodiscard]] int32_t WriteStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) override;

  uint32_t SectionOffset() const { return sectionOffset_; }
  // The blocks of a chain in order (for checks and tools).
  std::vector<uint32_t> ChainBlocks(TqrBaseTransaction* t, uint32_t firstBlock);

 private:
  using StreamMap = std::vector<std::pair<std::string, uint32_t>>;
  PinnedBlock ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite);
  PinnedBlock NewBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* previous);
  void FreeChain(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t firstBlock);
  void WriteChain(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t& firstBlock, TStream& stream,
                  bool isNew, uint32_t kindTag);
  StreamMap ReadMap(TqrBaseTransaction* t, uint32_t mapBlock);
  void WriteMap(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, const StreamMap& map);
  [[noreturn]] void RaiseCorrupt(uint32_t block, const char* what) const;

  uint32_t sectionOffset_ = 0;
};

}  // namespace qr
