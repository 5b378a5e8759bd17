// The chunked temporary storage: where the buffer manager swaps out images
// of blocks that have no place on disk (temporary tables, versions of a long
// transaction).  The images live in one scratch file that no name reaches
// (unlinked at birth), so nothing is left behind when the process ends or
// crashes.  The file is divided into chunks of 1 MB; each chunk serves one
// block size (size codes 0..4: 256, 128, 64, 32 or 16 blocks).
//
// Block number of a stored image: chunk index * 256 + its slot in 4096-byte
// units inside the chunk; the image lies at block number * 4096.  The
// buffer manager's slots are block number + 1 (its slot 0 means "none").
//
// Owns: the scratch file's handle and the chunk table.
//
// Invariants:
//   1. A chunk with used = 0 is on the empty list; one with 0 < used <
//      capacity on its size code's list; a full one on neither.  The free
//      stack's entries used .. capacity - 1 are its free slots.
//   2. The allocation bit of a slot is set exactly while an image is stored
//      there; reads and releases of any other number (or size code) are
//      refused with `qrErrTempInvalidBlock` (15496), so a slot is never handed out twice.
//   3. The file ends at the last chunk that holds an image: trailing empty
//      chunks are cut off; an empty chunk inside the file has its space given
//      back (hole punching) where the file system can.
//   4. Allocation and release are constant-time.
// No lock of its own: the buffer manager calls it under its padlock.
#pragma once

#include "storage/block_cache.h"
#include "storage/file_system.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseTempStorageException, EqrServerException);
QR_DECLARE_ENGINE_EXCEPTION(EqrChunkedTempStorageException, EqrBaseTempStorageException);

class TqrChunkedTempStorage : public TqrTemporaryStorage {
  QR_CLASS(TqrChunkedTempStorage, TqrTemporaryStorage)
 public:
  static constexpr uint32_t kChunkBytes = 1u << 20;
  static constexpr uint32_t kUnitBytes = 4096;
  static constexpr uint32_t kUnitsPerChunk = kChunkBytes / kUnitBytes;

  // Opens the scratch file in folder (the system's temporary folder when
  // empty); an operating-system error (action "Temporary Storage Manager")
  // when it cannot be made.
  void Create(const std::string& folder);
  void BeforeDestruction() override;

  // Bytes of the scratch file and bytes stored.
  uint64_t GetSize() const { return uint64_t{chunks_.size()} * kChunkBytes; }
  uint64_t GetInUse() override { return inUse_; }
  // Bytes the scratch file occupies on its volume (0 when unknown).
  uint64_t GetAllocatedBytes();
  // Whether released chunks inside the file give their space back.
  bool Sparse() const { return sparse_; }

  // Stores an image of the size code and answers its block number.
  uint32_t WriteBlock(const void* buffer, uint8_t sizeCode);
  // `qrErrTempInvalidBlock` (15496) unless number names an image stored with this size code.
  void ReadBlock(uint32_t number, uint8_t sizeCode, void* buffer);
  void ReleaseBlock(uint32_t number, uint8_t sizeCode);
  void ReadAndReleaseBlock(uint32_t number, uint8_t sizeCode, void* buffer);

  // The buffer manager's view: slots are block numbers + 1.
  bool Accepts(uint8_t sizeCode) override { return sizeCode <= 4; }
  int64_t Write(const void* image, uint8_t sizeCode) override;
  void Read(int64_t slot, void* image, uint8_t sizeCode) override;
  void ReadAndRelease(int64_t slot, void* image, uint8_t sizeCode) override;
  void Release(int64_t slot, uint8_t sizeCode) override;

  // The factory the buffer manager uses (TemporaryStorageClass).
  static TqrTemporaryStorage* CreateInstance(const std::string& folder);

 private:
  struct Chunk {
    uint8_t SizeCode = 0;
    uint16_t Used = 0;
    uint8_t FreeStack[kUnitsPerChunk] = {};
    uint8_t Bits[kUnitsPerChunk / 8] = {};
    int32_t Prev = -1, Next = -1;
  };
  static uint32_t Capacity(uint8_t sizeCode) { return kUnitsPerChunk >> sizeCode; }
  void Unlink(int32_t chunk, int32_t& head);
  void PushFront(int32_t chunk, int32_t& head);
  // The chunk of a stored image (`qrErrTempInvalidBlock` (15496) for any other number).
  Chunk& Validate(uint32_t number, uint8_t sizeCode);
  [[noreturn]] static void RaiseOS(int error);

  std::unique_ptr<FileHandle> file_;
  bool sparse_ = true;
  std::vector<Chunk> chunks_;
  int32_t partial_[5] = {-1, -1, -1, -1, -1};
  int32_t empty_ = -1;
  uint64_t inUse_ = 0;
};

// Start and end of the chunked storage: names it as the buffer managers'
// temporary storage class unless another class is named already.
void qrRegisterChunkedTempStorage();
void qrUnregisterChunkedTempStorage();

}  // namespace qr
