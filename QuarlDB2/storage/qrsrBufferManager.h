// The file side of the block cache: the abstract file object every table file,
// journal and temporary file is reached through, the hand-over of pending
// blocks between cache and file, and the header-format contract (factories
// chosen by the 4-character signature of block 0, header accesses, and the
// registry of formats).
//
// Owns: a file owns its encryption engine and its header factory (freed in
// that order); a header access owns its main table's access and releases its
// header image.
// Borrowed: the buffer manager and the temporary storage of a file.
//
// Invariants:
//   1. Block n of a file lies at byte n << (12 + size code); block 0 is the
//      file header and is never encrypted.
//   2. The format registry exists only while it holds at least one format;
//      any lookup without it fails with `qrErrNoHeaderAccessFactories` (15414).
//   3. Every block image starts with its signature (bytes 0-3), its own block
//      number (4-7) and the number of the last transaction that changed it
//      (8-15), all little-endian.
// The block cache itself (cached versions, transactions, snapshots) joins this
// module with the buffer manager.
#pragma once

#include "foundation/little_endian.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsdConst.h"
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qr {

class FileSystem;
class TqrBaseEncryptionEngine;
class TqrBaseFileHeaderAccess;
class TqrBaseFileHeaderAccessFactory;
class TqrBaseTransaction;
class TqrBlockAccess;
class TqrBufferManager;
class TqrTemporaryStorage;
struct TqrFileBlocks;

// Frees a file's cache structures and every block version in them
// (block_access.cpp).
struct FileBlocksDeleter {
  void operator()(TqrFileBlocks* blocks) const;
};

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseFileException, EqrServerOSException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseFileHeaderAccessFactoryException, EqrServerException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseFileHeaderAccessException, EqrServerException);

// --- block geometry -------------------------------------------------------------------

// Block size codes 0..4: 4096 to 65536 bytes.
constexpr uint8_t qrMaxBlockSizeCode = 4;
constexpr uint32_t qrBlockShift(uint8_t sizeCode) { return 12u + sizeCode; }
constexpr uint32_t qrBlockSize(uint8_t sizeCode) { return 4096u << sizeCode; }

// A 4-character signature as the 32-bit value of its bytes (first byte low).
constexpr uint32_t qrSignature(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
std::string qrSignatureText(uint32_t signature);
// The signature value of a 4-character text (a table's description keeps its
// header signature as text); shorter texts are padded with zero bytes.
uint32_t qrSignatureFromText(std::string_view text);

// File flags.
constexpr uint8_t qrffTemporary = 1;          // no operating-system file at all
constexpr uint8_t qrffPreserveSnapshots = 2;  // a temporary file that keeps images for snapshots
constexpr uint8_t qrffNoFlushQueue = 4;       // never queued for flushing

// --- pending blocks ----------------------------------------------------------------

// A block a commit hands to its file for writing.  The cache's committed block
// versions implement it.
class PendingBlock {
 public:
  virtual uint32_t PendingBlockNumber() const = 0;
  // Marks the block as waiting to be written (true) or as written (false).
  virtual void SetPendingWrite(bool pending) = 0;
  // Makes the image addressable and counts it as written; the image stays
  // valid until SetPendingWrite(false).
  virtual const uint8_t* ImageForWrite() = 0;
  // Whether the image is in memory now (a hint for the order of writes: the
  // answer may change at once).
  virtual bool ImageInMemory() const { return true; }
  // Gives the block back its image from before the failed commit (or drops it
  // from the cache) and clears the pending mark.
  virtual void DiscardPendingWrite() = 0;

 protected:
  ~PendingBlock() = default;
};

// --- the file object -----------------------------------------------------------------

class TqrBaseFile : public TqrObject {
  QR_CLASS(TqrBaseFile, TqrObject)
 public:
  TqrBaseFile();
  ~TqrBaseFile() override;
  // Frees the encryption engine, then the header factory.
  void BeforeDestruction() override;

  // A relative name is taken inside the file's folder; an absolute one as it
  // is.  Blanks and control characters around the name are dropped.
  virtual std::string GetFullFileName(const std::string& name) const;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Sorts the pending blocks into write order and grows the file for them.
  virtual void PrepareWrite() = 0;
  // Writes the pending blocks; flushes now or queues the file for flushing.
  virtual void WritePending(bool flushNow) = 0;
  // access 0 read, 1 write, 2 both; share 0 exclusive, 2 others may read,
  // other values others may read and write; create makes a new empty file.
  virtual void Open(uint8_t access, uint8_t share, bool create, bool writeThrough) = 0;
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetSizeDirect() = 0;
  // Sequential reads and writes at the current position, which every
  // transfer leaves after its last byte.
  virtual uint32_t Read(uint32_t count, void* buffer) = 0;
  virtual void ReadExact(uint32_t count, void* buffer) = 0;
  virtual uint32_t ReadAt(uint32_t count, void* buffer, uint64_t offset) = 0;
  virtual void ReadAtExact(uint32_t count, void* buffer, uint64_t offset) = 0;
  virtual void WriteExact(uint32_t count, const void* buffer) = 0;
  virtual void WriteAtExact(uint32_t count, const void* buffer, uint64_t offset) = 0;
  virtual uint64_t GetMaxFileSize() = 0;
  // Whole blocks, decrypted on the way in and encrypted on the way out
  // (never at offset 0).
  virtual void ReadBlock(uint32_t count, void* buffer, uint64_t offset) = 0;
  virtual void WriteBlock(uint32_t count, const void* buffer, uint64_t offset) = 0;
  // Blocks that follow one another in the file from offset, each of the
  // file's block size, as WriteBlock writes them; the base writes them one
  // at a time.
  virtual void WriteBlocks(const uint8_t* const* images, uint32_t count, uint64_t offset);
  // Reads one cached block's image from disk (decrypted).
  virtual void LoadCacheBlock(uint32_t blockNumber, void* image) = 0;
  // A whole-table walk is about to load blocks mostly in ascending order:
  // until switched off again (calls nest), a file may read the blocks that
  // follow with one call.  Files that cannot ignore it.
  virtual void SetReadAhead(bool) {}
  virtual void AddPendingBlock(PendingBlock* block) = 0;
  virtual void DiscardPending() = 0;

  uint32_t GetBlockSize() const { return qrBlockSize(BlockSizeCode); }
  uint32_t GetBlockShift() const { return qrBlockShift(BlockSizeCode); }
  bool IsTemporary() const { return (Flags & qrffTemporary) != 0; }

  // Identity.
  std::string FileName;  // full path
  std::string Folder;    // with a trailing "/"
  uint8_t OpenAccess = 0;
  uint8_t OpenShare = 0;
  bool OpenWriteThrough = false;
  uint32_t HeaderSignature = 0;
  // From the header.
  std::string EncryptionEngineName;
  std::string StreamEngineName;
  int32_t EngineVersion = qrEngineVersion;
  uint8_t Flags = 0;
  // A file no crash needs (a work table only its maker reaches, removed
  // when the folder next opens): a commit that changes no other file is
  // not journalled, and its blocks are written without a sync.
  bool Scratch = false;
  uint8_t EncryptionKind = 0;  // 0 engines keyed by the user, 1 by the server
  // Owned.
  qrOwned<TqrBaseEncryptionEngine> EncryptionEngine;
  qrOwned<TqrBaseFileHeaderAccessFactory> HeaderFactory;
  // Borrowed.
  TqrBufferManager* BufferManager = nullptr;
  std::shared_ptr<FileSystem> Fs;
  // Geometry.
  uint8_t BlockSizeCode = 0;
  uint32_t UsableBlockSize = 4096;
  uint32_t MaxBlockCount = 0;
  uint32_t CommittedBlockCount = 0;
  uint32_t TransactionBlockCount = 0;
  uint32_t MinimumSize = 1;  // blocks
  uint32_t GrowthStep = 1;   // blocks
  std::atomic<int32_t>* SnapshotBlockCounter = nullptr;
  // Moves on (under the manager's padlock, after the new image is in place)
  // each time a transaction makes a block image of this file the committed
  // one: what was read from the committed images before stays true while it
  // has not moved.
  std::atomic<uint64_t> CommitGeneration{0};
  // Moved (before the change) by whatever writes, allocates or frees an
  // index page of this file (every page; inner nodes only) or changes one of
  // its index header pages: the copies of them kept between operations know
  // themselves stale, while the work on other files leaves them valid.
  std::atomic<uint64_t> IndexPageWrites{0};
  std::atomic<uint64_t> IndexNodeWrites{0};
  std::atomic<uint64_t> IndexHeaderWrites{0};
  int32_t LargestOwnerId = 2147483647;
  // The block cache's versions, radix tree, transaction membership and
  // snapshot links of this file; made on first use, freed first.
  std::unique_ptr<TqrFileBlocks, FileBlocksDeleter> Blocks;
};

// A whole-table walk's read-ahead on a file (none for a null file), switched
// off again when the scope ends.
class TqrReadAheadScope {
 public:
  explicit TqrReadAheadScope(TqrBaseFile* file) : file_(file) {
    if (file_) file_->SetReadAhead(true);
  }
  ~TqrReadAheadScope() {
    if (file_) file_->SetReadAhead(false);
  }
  TqrReadAheadScope(const TqrReadAheadScope&) = delete;
  TqrReadAheadScope& operator=(const TqrReadAheadScope&) = delete;

 private:
  TqrBaseFile* file_;
};

// --- header formats ------------------------------------------------------------------

// A release token: calling it gives a pinned image back.  Releasing sets the
// caller's image pointer to null; a second release does nothing.
struct TqrReleaseToken {
  using Routine = void (*)(uint8_t** image, void* version);
  Routine Release = nullptr;
  void* Version = nullptr;

  void ReleaseImage(uint8_t*& image) {
    Routine r = Release;
    Release = nullptr;
    if (r) r(&image, Version);
    image = nullptr;
  }
};

// What the format registry keeps for a factory class: its class info and its
// class-level operations.  Made by qrHeaderFormatClassOf<F>().
struct TqrHeaderFormatClass {
  const ClassInfo* Info;
  TqrBaseFileHeaderAccessFactory* (*Create)(uint32_t signature, TqrBaseFile* file, uint8_t* headerImage);
  void (*CheckCreate)(bool creating);
  uint32_t (*BlockOverhead)();
};

class TqrBaseFileHeaderAccessFactory : public TqrObject {
  QR_CLASS(TqrBaseFileHeaderAccessFactory, TqrObject)
 public:
  // signature != 0 (creation): the format's constructor formats headerImage.
  // signature == 0 (open): copies the geometry and names from headerImage
  // (at least 4096 bytes) into the file; a header that cannot be a table
  // header raises `qrErrCannotOpenFile` (9992).
  TqrBaseFileHeaderAccessFactory(uint32_t signature, TqrBaseFile* file, uint8_t* headerImage);

  // Class-level: whether files of the format may be created (creating) or
  // opened; the base allows both.
  static void CheckCreate(bool creating) {}

  virtual const ClassInfo& GetAccessClass() const = 0;
  // A header access for one table of the file; blockAccess belongs to it.
  virtual TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* transaction, bool forWrite,
                                                TqrBlockAccess* blockAccess) = 0;
  // Image checks; failures raise `qrErrCorruptFile` (8962).
  virtual void VerifyBlock(const uint8_t* image, uint32_t blockNumber, int32_t expectedOwner) = 0;
  virtual void VerifyImage(const uint8_t* image, uint32_t blockNumber) = 0;
  virtual int32_t GetOwner(const uint8_t* image) const = 0;
  virtual uint32_t GetBlockCount(const uint8_t* headerImage) const { return qrGetLE32(headerImage + 32); }
  virtual uint8_t* GetEncryptionSection(uint8_t* headerImage) const = 0;
  virtual uint32_t GetBlockOverhead() const = 0;

  TqrBaseFile* File;
};

template <class F>
const TqrHeaderFormatClass& qrHeaderFormatClassOf() {
  static const TqrHeaderFormatClass c{
      &F::StaticClass(),
      [](uint32_t signature, TqrBaseFile* file, uint8_t* image) -> TqrBaseFileHeaderAccessFactory* {
        return qr::create<F>(signature, file, image);
      },
      &F::CheckCreate, &F::ClassBlockOverhead};
  return c;
}

class TqrBaseFileHeaderAccess : public TqrObject {
  QR_CLASS(TqrBaseFileHeaderAccess, TqrObject)
 public:
  explicit TqrBaseFileHeaderAccess(TqrBaseFile* file) : File(file) {}
  // Releases the header image, then frees the main table's access.
  void BeforeDestruction() override;

  // The main table's block count for a nested table, else offset 32.
  virtual uint32_t GetBlockCount() const;
  // Takes the mode, the table's block access and, for a nested table, the
  // main table's access (made by the caller in the same mode), then opens the
  // header image.
  virtual void Create(TqrBaseTransaction* transaction, bool forWrite, TqrBlockAccess* blockAccess,
                      qrOwned<TqrBaseFileHeaderAccess> mainAccess);
  virtual void OpenImage(TqrBaseTransaction* transaction) = 0;
  virtual uint8_t* AllocateBlock(TqrBaseTransaction* transaction, int32_t ownerId, TqrReleaseToken& token) = 0;
  virtual void FreeBlock(TqrBaseTransaction* transaction, uint8_t* image) = 0;
  // The blocks the file keeps for reuse (a nested table's: its main
  // table's); a damaged free list raises `qrErrCorruptHeader` (8961) or `qrErrCorruptFile` (8962), never loops.
  // Formats that keep no free list answer `qrErrNotSupported` (12289).
  virtual uint32_t CountFreeBlocks();
  // Offset of the named section (size 1..255) in the header image.
  virtual uint32_t GetSection(std::string_view name, uint8_t size, bool forWrite, bool allowExisting) = 0;
  // Formats that cannot re-key answer `qrErrNotSupported` (12289).
  virtual void ChangeKey(const std::string& newKey);
  // A read-only access gives its image back and takes it again for writing.
  void MakeWritable(TqrBaseTransaction* transaction);

  TqrBaseFile* File;
  bool ForWrite = false;
  TqrReleaseToken HeaderToken;
  TqrBlockAccess* BlockAccess = nullptr;
  qrOwned<TqrBaseFileHeaderAccess> MainAccess;
  uint8_t* HeaderImage = nullptr;
  // Whether the image AllocateBlock answered last is zero from byte 16 to
  // the usable end (a block new to the file, or reused through a clean
  // image), so that its new owner need not clear it again.  A block taken
  // back from a version-1 free chain keeps its old bytes.
  bool LastAllocatedZeroed = false;
};

class TqrCommonFileHeaderAccess : public TqrBaseFileHeaderAccess {
  QR_CLASS(TqrCommonFileHeaderAccess, TqrBaseFileHeaderAccess)
 public:
  using TqrBaseFileHeaderAccess::TqrBaseFileHeaderAccess;
};

// The registry of header formats, by signature.  Registering a signature twice
// is refused; the registry is freed with its last format.
void RegisterHeaderFormat(const TqrHeaderFormatClass& factoryClass, uint32_t signature);
void UnregisterHeaderFormat(const TqrHeaderFormatClass& factoryClass);
// signature 0 takes the signature from the header image (open mode); a file
// whose signature has no format raises `qrErrCannotOpenFile` (9992) naming the file.
TqrBaseFileHeaderAccessFactory* CreateHeaderFactory(uint32_t signature, uint8_t* headerImage, TqrBaseFile* file);
// The header signature a table asks for must name a registered format
// (`qrErrUnsupportedHeaderAccess` (15504)), whose CheckCreate then decides.
void CheckHeaderFormat(uint32_t signature, bool creating);
uint32_t GetHeaderBlockOverhead(uint32_t signature);

}  // namespace qr
