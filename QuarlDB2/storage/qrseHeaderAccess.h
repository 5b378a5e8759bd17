// The two table-file header formats: "QR!2", made for every new file, and the
// older "QR!1", which is opened but never created.
//
// Block 0 of a file is its header: geometry, block count, engine names, the
// free-block bookkeeping and named sections in which the storage engines keep
// their own header data.  In "QR!2" every block also carries, in the 4 bytes
// after its usable part, the id of the table that owns it, and each nested
// table has a header block of its own, found through the "SubHeaders"
// section and its chain of overflow blocks.
//
// Owns: nothing; a header access works on images the block source pins.
//
// Invariants ("QR!2"):
//   1. Sections are carved downwards from the top of the section area; the
//      directory grows upwards from 258 and ends at an entry with an empty
//      name or where the lowest section begins, whichever comes first (a
//      section that fits exactly leaves no room for the empty entry).
//   2. The free-number cache holds 0 to 20 numbers; allocation refills it from
//      the free-block map up to 15, freeing spills it to the map down to 5.
//   3. Nested-table entries are sorted by owner id across the directory and
//      then the overflow chain: each overflow block's entries are greater
//      than everything before it.
//   4. Every length, offset and count read from an image is checked before
//      use; a bad one raises `qrErrCorruptHeader` (8961) (header) or `qrErrCorruptFile` (8962) (other blocks).
//
// The block source below is the seam between a header access and the blocks
// it reads and changes inside the calling transaction.  A header access made
// with a block access (TqrBlockAccess::OpenHeader) reads and changes the
// cached blocks of that transaction through TqrBlockAccessHeaderSource;
// image-level callers (and tests) may supply their own source.
#pragma once

#include "storage/block_access.h"
#include "storage/qrsrBufferManager.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qr {

constexpr uint32_t qrHeaderSignature2 = qrSignature("QR!2");
constexpr uint32_t qrHeaderSignature1 = qrSignature("QR!1");
constexpr uint32_t qrOverflowSignature = qrSignature("CHOF");
constexpr uint32_t qrFreeMapSignature = qrSignature("FBMH");
constexpr uint32_t qrFreedBlockSignature = qrSignature("DEAD");
constexpr int32_t qrFreeMapOwnerId = 2147483647;
constexpr int32_t qrOverflowOwnerId = 2147483646;
constexpr uint32_t qrMaxCachedFreeBlocks = 20;
constexpr uint32_t qrSectionTopOffset = 256;
constexpr uint32_t qrSectionDirectoryOffset = 258;
constexpr uint8_t qrSubHeadersSectionSize = 253;
constexpr uint32_t qrSubHeadersDirectoryEntries = 31;

// The blocks a header access reads and changes, inside one transaction.
class IqrHeaderBlockSource {
 public:
  // An existing block's image for reading or for writing (a private version
  // of the transaction).  Owner checks are the caller's.
  virtual uint8_t* GetBlock(uint32_t blockNumber, bool forWrite) = 0;
  // A block that becomes new in the transaction (appended or reused): a
  // zeroed image for writing.  Its pin goes to token, which the caller
  // releases (a source that keeps images itself leaves it empty).
  virtual uint8_t* GetNewBlock(uint32_t blockNumber, TqrReleaseToken& token) = 0;
  // A freed block: the transaction need not write its image.
  virtual void DiscardBlock(uint32_t blockNumber) = 0;
  // The transaction's view of the file's block count, grown by an append.
  virtual void SetTransactionBlockCount(uint32_t count) = 0;

 protected:
  ~IqrHeaderBlockSource() = default;
};

// The blocks of one table file in one transaction, through the block cache.
// Images from GetBlock stay pinned until the source goes (with the header
// access that owns it); writing needs a transaction.
class TqrBlockAccessHeaderSource final : public IqrHeaderBlockSource {
 public:
  TqrBlockAccessHeaderSource(TqrBlockAccess* access, TqrBaseTransaction* transaction)
      : Access(access), Transaction(transaction) {}
  uint8_t* GetBlock(uint32_t blockNumber, bool forWrite) override;
  uint8_t* GetNewBlock(uint32_t blockNumber, TqrReleaseToken& token) override;
  void DiscardBlock(uint32_t blockNumber) override;
  void SetTransactionBlockCount(uint32_t count) override;
  // Gives back every image taken so far.
  void ReleasePins();

  TqrBlockAccess* Access;
  TqrBaseTransaction* Transaction;

 private:
  std::vector<PinnedBlock> pins_;
};

class Tqr2xFileHeaderAccessFactory : public TqrBaseFileHeaderAccessFactory {
  QR_CLASS(Tqr2xFileHeaderAccessFactory, TqrBaseFileHeaderAccessFactory)
 public:
  // Creation mode (signature != 0) formats headerImage from the file's size
  // code and engine names and gives the file its usable size and a block
  // count of 1.
  Tqr2xFileHeaderAccessFactory(uint32_t signature, TqrBaseFile* file, uint8_t* headerImage);

  static uint32_t ClassBlockOverhead() { return 4; }
  const ClassInfo& GetAccessClass() const override;
  // With a block access: an opened access over the transaction's blocks (for
  // a nested table, with its main table's access in the same mode).  Without
  // one: an unopened access; the caller sets Source and calls Create.
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* transaction, bool forWrite,
                                        TqrBlockAccess* blockAccess) override;
  void VerifyBlock(const uint8_t* image, uint32_t blockNumber, int32_t expectedOwner) override;
  void VerifyImage(const uint8_t* image, uint32_t blockNumber) override;
  int32_t GetOwner(const uint8_t* image) const override;
  uint8_t* GetEncryptionSection(uint8_t* headerImage) const override;
  uint32_t GetBlockOverhead() const override { return ClassBlockOverhead(); }
};

class Tqr1xFileHeaderAccessFactory : public TqrBaseFileHeaderAccessFactory {
  QR_CLASS(Tqr1xFileHeaderAccessFactory, TqrBaseFileHeaderAccessFactory)
 public:
  using TqrBaseFileHeaderAccessFactory::TqrBaseFileHeaderAccessFactory;
  // Creation raises `qrErrNotSupported` (12289) "Can't create new files with v1 header".
  static void CheckCreate(bool creating);
  static uint32_t ClassBlockOverhead() { return 0; }
  const ClassInfo& GetAccessClass() const override;
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* transaction, bool forWrite,
                                        TqrBlockAccess* blockAccess) override;
  void VerifyBlock(const uint8_t* image, uint32_t blockNumber, int32_t expectedOwner) override;
  void VerifyImage(const uint8_t* image, uint32_t blockNumber) override;
  int32_t GetOwner(const uint8_t*) const override { return 0; }
  uint8_t* GetEncryptionSection(uint8_t*) const override { return nullptr; }
  uint32_t GetBlockOverhead() const override { return 0; }
};

// A header access of either format over a block source: its own over the
// cache when made with a block access, else the one the caller sets.  A
// nested table's access ("QR!2") finds its header block through the main
// table's directory; inside a writing transaction it makes it when missing,
// otherwise a missing one raises `qrErrCorruptHeader` (8961).
class Tqr2xFileHeaderAccess : public TqrCommonFileHeaderAccess {
  QR_CLASS(Tqr2xFileHeaderAccess, TqrCommonFileHeaderAccess)
 public:
  using TqrCommonFileHeaderAccess::TqrCommonFileHeaderAccess;
  // Gives the pinned blocks back before the header image goes.
  void BeforeDestruction() override;
  void OpenImage(TqrBaseTransaction* transaction) override;
  // Allocates a block for ownerId (`qrErrTableFull` (9479) when the file is at its maximum
  // block count); the image is for writing, its owner id and number set.
  uint8_t* AllocateBlock(TqrBaseTransaction* transaction, int32_t ownerId, TqrReleaseToken& token) override;
  void FreeBlock(TqrBaseTransaction* transaction, uint8_t* image) override;
  // The cached numbers, and each free-block map with the numbers it holds
  // (a map block is itself free: it is handed out once it empties).
  uint32_t CountFreeBlocks() override;
  uint32_t GetSection(std::string_view name, uint8_t size, bool forWrite, bool allowExisting) override;
  // Re-seals the encryption section under newKey; data blocks keep their
  // block key and stay as they are.  `qrErrNotSupported` (12289) for a file without encryption.
  void ChangeKey(const std::string& newKey) override;
  // The header block of nested table ownerId; made (with its directory
  // entry) when missing and create is set, else `qrErrCorruptHeader` (8961).
  uint32_t GetChildHeaderBlock(int32_t ownerId, bool create) { return ChildHeaderBlock(ownerId, create, false); }
  // The header block of nested table ownerId, or 0 when the file has none
  // for it (a damaged directory still raises).
  uint32_t FindChildHeaderBlock(int32_t ownerId) { return ChildHeaderBlock(ownerId, false, true); }

  IqrHeaderBlockSource* Source = nullptr;
  std::unique_ptr<TqrBlockAccessHeaderSource> OwnSource;
  // The block number of the last block AllocateBlock handed out.
  uint32_t LastAllocated = 0;

 private:
  uint32_t ChildHeaderBlock(int32_t ownerId, bool create, bool mayBeAbsent);
};

class Tqr1xFileHeaderAccess : public TqrCommonFileHeaderAccess {
  QR_CLASS(Tqr1xFileHeaderAccess, TqrCommonFileHeaderAccess)
 public:
  using TqrCommonFileHeaderAccess::TqrCommonFileHeaderAccess;
  void OpenImage(TqrBaseTransaction* transaction) override;
  uint8_t* AllocateBlock(TqrBaseTransaction* transaction, int32_t ownerId, TqrReleaseToken& token) override;
  void FreeBlock(TqrBaseTransaction* transaction, uint8_t* image) override;
  // The blocks of the free chain, walked.
  uint32_t CountFreeBlocks() override;
  // Only the fixed sections: "Encryption" 256, "Stream" 512, "AutoInc" 768,
  // "Record" 1024, "Blob" 1280, "Indices" 1536; others raise `qrErrNotSupported` (12289).
  uint32_t GetSection(std::string_view name, uint8_t size, bool forWrite, bool allowExisting) override;
  void BeforeDestruction() override;

  IqrHeaderBlockSource* Source = nullptr;
  std::unique_ptr<TqrBlockAccessHeaderSource> OwnSource;
  uint32_t LastAllocated = 0;
};

// A header access a table engine keeps for its writes: the object is made
// once, its image taken when a call opens it and given back when the call
// ends, so no pin outlives the call (a transaction may end between two) and
// no object is made per call.  A nested table, the older format, or a second
// caller while the access is in use get an access of their own.
class TqrKeptHeaderAccess {
 public:
  class Scope {
   public:
    Scope(Scope&& other) noexcept
        : header_(other.header_), own_(std::move(other.own_)), kept_(other.kept_) {
      other.header_ = nullptr;
      other.kept_ = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope();
    TqrBaseFileHeaderAccess* operator->() const { return header_; }
    TqrBaseFileHeaderAccess& operator*() const { return *header_; }

   private:
    friend class TqrKeptHeaderAccess;
    Scope() = default;
    TqrBaseFileHeaderAccess* header_ = nullptr;
    qrOwned<TqrBaseFileHeaderAccess> own_;
    TqrKeptHeaderAccess* kept_ = nullptr;
  };

  TqrKeptHeaderAccess() = default;
  TqrKeptHeaderAccess(const TqrKeptHeaderAccess&) = delete;
  TqrKeptHeaderAccess& operator=(const TqrKeptHeaderAccess&) = delete;
  // The header of access's table, as TqrBlockAccess::OpenHeader gives it.
  [[nodiscard]] Scope Open(TqrBlockAccess& access, TqrBaseTransaction* transaction, bool forWrite);
  // Whether the last Open used the kept object (for tests).
  [[nodiscard]] bool LastOpenKept() const { return lastKept_; }

 private:
  void Close();
  qrOwned<Tqr2xFileHeaderAccess> access_;
  std::atomic<bool> busy_{false};
  bool lastKept_ = false;
};

// Registered at engine start: "QR!2" and "QR!1".
void qrRegisterHeaderFormats();
void qrUnregisterHeaderFormats();

}  // namespace qr
