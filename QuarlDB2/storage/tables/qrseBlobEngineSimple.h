// The simple BLOB engine ("qr1xSimple"): each BLOB is a chain of BLOB blocks
// of the table's file; the BLOB number is the chain's first block.
//
// BLOB block: "QRBH", own number, stamp, kind (16: 0 ordinary, 1 file BLOB,
// 2 link BLOB), next block (17, 0xFFFFFFFF = last), BLOB length (21, first
// block only), bytes used in this block (25), data from 27.  A file BLOB's
// block holds a 16-bit name length and the name at 27 (length field N + 1);
// a link BLOB's a 32-bit name length, the name and the two values (length
// field N + 12).
//
// Owns: nothing; the blocks hold everything.
//
// Invariants:
//   1. Every block of an ordinary chain but the last is full (used = the
//      block's data capacity) and the used counts add up to the length, so
//      offset o lies in block o / capacity of the chain.  An empty BLOB's
//      first block has used 0; an overwrite never lowers a used count.
//   2. Lengths stay below 2^31 (`qrErrBlobTooLarge` (15490) before anything is written).
//   3. Everything read from a block is checked before use: kind, used
//      counts, the chain's length against the file's blocks (a cycle), the
//      names' lengths against the block: a bad one is `qrErrBlobError` (11896).
#pragma once

#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class PinnedBlock;
class TqrBaseFileHeaderAccess;

QR_DECLARE_ENGINE_EXCEPTION(EqrSimpleBlobEngineException, EqrBaseBlobEngineException);

constexpr uint32_t qrBlobBlockSignature = 0x48425251;  // "QRBH"
constexpr uint32_t qrBlobBlockHeaderSize = 27;
constexpr uint32_t qrBlobChainEnd = 0xFFFFFFFF;
constexpr uint8_t qrBlobKindOrdinary = 0;
constexpr uint8_t qrBlobKindFile = 1;
constexpr uint8_t qrBlobKindLink = 2;

class TqrSimpleBlobEngine : public TqrBaseBlobEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleBlobEngine, TqrBaseBlobEngine,
                        []() -> TqrObject* { return qr::create<TqrSimpleBlobEngine>(); })
 public:
  using ExceptionType = EqrSimpleBlobEngineException;
  static constexpr const char* kEngineName = "qr1xSimple";

  void Create(TqrBaseBlobDescriptor& descriptor, const TqrBlockAccessList& accesses,
              TqrBaseTransaction* transaction) override;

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

  // Data bytes a block holds.
  uint32_t Capacity() const;
  // The blocks of the BLOB's chain in order (for checks and tools).
  std::vector<uint32_t> ChainBlocks(TqrBaseTransaction* t, uint64_t blobNumber);

 private:
  struct Link {
    std::string Name;
    uint32_t Value1 = 0, Value2 = 0;
  };
  uint32_t FirstBlock(uint64_t blobNumber) const;
  PinnedBlock ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite);
  PinnedBlock NewBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t kind);
  // The first block after its kind and length fields are checked.
  PinnedBlock ReadFirst(TqrBaseTransaction* t, uint64_t blobNumber, bool forWrite);
  std::string FileNameOf(const uint8_t* image) const;
  Link LinkOf(const uint8_t* image) const;
  [[noreturn]] void Damaged(uint32_t block, const char* what) const;
  [[noreturn]] void ReadOnly(uint64_t blobNumber) const;
};

}  // namespace qr
