/*
 * Opens, checks and changes the header of a table file in its two formats, and so decides which
 * blocks are free, where named sections lie and where a nested table's own header block is. A
 * factory formats or verifies images and makes an access, which reaches its blocks through a block
 * source bound to one transaction. OpenImage has to set HeaderImage before sections or blocks are
 * asked for. A nested access passes allocation and freeing on to the main table's access, so the
 * free list and the block count live in block 0 alone.
 */
#include "storage/qrseHeaderAccess.h"
#include "foundation/binary_search.h"
#include "foundation/class_info.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <algorithm>
#include <cstring>
#include <string>

namespace qr {

namespace {

// Refilling stops at 15 cached numbers and spilling at 5, not at the limits themselves, so that
// alternating allocations and frees near an empty or a full cache do not have to touch a map block
// each time.
constexpr uint32_t kRefillTo = 15;
constexpr uint32_t kSpillTo = 5;
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;  // -1 in the header's 32-bit fields
// The second short name starts at 72 and takes 32 bytes, so the cache of free numbers begins at
// 104. Entry i is at 104 + 4 * i, which puts the fifteenth at 160.
constexpr uint32_t kCacheOffset = 104;

// A null file yields an empty name in the message instead of a crash while reporting.
[[noreturn]] void RaiseCorruptHeader(const TqrBaseFile* file, const char* what) {
  throw EqrBaseFileHeaderAccessException(qrErrCorruptHeader, "The header of \"%s\" is corrupt: %s",
                                         {file ? file->FileName : std::string(), what});
}

[[noreturn]] void RaiseCorruptBlock(const TqrBaseFile* file, uint32_t block, const char* what) {
  throw EqrBaseFileHeaderAccessException(qrErrCorruptFile, "Block %d of \"%s\" is corrupt: %s",
                                         {block, file ? file->FileName : std::string(), what});
}

// Guards the methods that change the header image, because an image fetched for reading does not
// belong to the transaction's own versions.
void RequireWritable(const TqrBaseFileHeaderAccess& access) {
  if (!access.ForWrite) throw EqrBaseFileHeaderAccessException(qrErrWriteFailure);
}

// Writes a length byte and then at most 31 characters, cutting a longer name, so the field fits in
// 32 bytes. Bytes behind a shorter name are left as they were; the caller has to clear the image
// first.
void PutShortName(uint8_t* at, const std::string& name) {
  const size_t n = std::min<size_t>(name.size(), 31);
  at[0] = static_cast<uint8_t>(n);
  std::memcpy(at + 1, name.data(), n);
}

// Bytes 4 to 7 of a block hold its own number, which catches a block read from or written to the
// wrong place. With zeroPasses a block that has no number yet is accepted too.
void CheckOwnNumber(const TqrBaseFile* file, const uint8_t* image, uint32_t blockNumber, bool zeroPasses) {
  const uint32_t own = qrGetLE32(image + 4);
  if (own == blockNumber || (zeroPasses && own == 0)) return;
  throw EqrBaseFileHeaderAccessFactoryException(
      qrErrCorruptFile, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, own, file ? file->FileName : std::string()});
}

// --- free-block bookkeeping of "QR!2" ---------------------------------------------------

struct FreeMapView {
  // Points into the block itself, while the two counts are copies: whoever changes inUse has to
  // write it back to byte 24.
  uint8_t* image;
  uint32_t capacity;
  uint32_t inUse;
};

// Fetches the map for writing, so use it just for changes; CountFreeBlocks reads the maps without
// it.
FreeMapView OpenFreeMap(const TqrBaseFile* file, IqrHeaderBlockSource& source, uint32_t block,
                        Tqr2xFileHeaderAccessFactory* factory) {
  uint8_t* image = source.GetBlock(block, true);
  if (factory) factory->VerifyBlock(image, block, qrFreeMapOwnerId);
  if (qrGetLE32(image) != qrFreeMapSignature) RaiseCorruptBlock(file, block, "not a free-block map");
  const uint32_t capacity = qrGetLE32(image + 20);
  const uint32_t inUse = qrGetLE32(image + 24);
  // The capacity must be exactly what the usable size gives, for instance (4072 - 28) / 4 = 1011,
  // and inUse may not exceed it. Callers index the entries with these counts without further
  // checks, so a bad count would reach outside the block.
  if (capacity != (file->UsableBlockSize - 28) / 4 || inUse > capacity)
    RaiseCorruptBlock(file, block, "free-block map counts out of range");
  return {image, capacity, inUse};
}

// Makes an empty map: the next map's number at 16, capacity at 20, entries in use at 24 and the
// entries from 28 on. The owner id lies behind the usable part, which the clearing does not reach,
// so it is written separately.
void FormatFreeMap(uint8_t* image, uint32_t block, uint32_t usable, uint32_t next) {
  std::memset(image, 0, usable);
  qrPutLE32(image, qrFreeMapSignature);
  qrPutLE32(image + 4, block);
  qrPutLE32(image + 16, next);
  qrPutLE32(image + 20, (usable - 28) / 4);
  qrPutLE32(image + 24, 0);
  qrPutLE32(image + usable, static_cast<uint32_t>(qrFreeMapOwnerId));
}

// --- nested-table directory ------------------------------------------------------------

struct ChildEntry {
  uint32_t owner;
  uint32_t block;
};

// Inserts e into the sorted array at entries (count in use, capacity cap);
// when it was full, the greatest entry comes back in *carried.
bool InsertSorted(uint8_t* entries, uint32_t count, uint32_t cap, ChildEntry e, ChildEntry* carried) {
  // Works on a copy, so count must not exceed cap. With cap 2 and owners 3 and 7, inserting 5
  // leaves 3 and 5 and carries 7 out; inserting 9 leaves the array as it was and carries 9 out.
  std::vector<ChildEntry> all(count);
  for (uint32_t i = 0; i < count; ++i) all[i] = {qrGetLE32(entries + 8 * i), qrGetLE32(entries + 8 * i + 4)};
  all.insert(std::upper_bound(all.begin(), all.end(), e, [](const ChildEntry& a, const ChildEntry& b) { return a.owner < b.owner; }), e);
  bool overflow = all.size() > cap;
  if (overflow) {
    *carried = all.back();
    all.pop_back();
  }
  // Writes back at most cap entries. The count is kept by the caller, which raises it by one when
  // the result is false and leaves it alone when it is true.
  for (size_t i = 0; i < all.size(); ++i) {
    qrPutLE32(entries + 8 * i, all[i].owner);
    qrPutLE32(entries + 8 * i + 4, all[i].block);
  }
  return overflow;
}

// The block of owner in the sorted array, or 0.
uint32_t FindChild(const uint8_t* entries, uint32_t count, uint32_t owner) {
  // Needs the entries in ascending order of owner. Block 0 is the file header and cannot be a
  // nested table's header, so 0 can stand for "not found".
  const BinarySearchResult r = qrBinarySearch(count, [&](size_t i) {
    const uint32_t o = qrGetLE32(entries + 8 * i);
    return o < owner ? -1 : (o > owner ? 1 : 0);
  });
  return r.found ? qrGetLE32(entries + 8 * r.index + 4) : 0;
}

// Writing goes into a transaction's own versions: without one there is
// nothing to write into.
void RequireTransaction(const TqrBaseFileHeaderAccess& access, TqrBaseTransaction* transaction) {
  // Reading without a transaction is allowed; ForWrite must therefore be set on the access before
  // this is called.
  if (access.ForWrite && !transaction)
    throw EqrBaseFileHeaderAccessException(qrErrWriteFailure, "The header of \"%s\" is changed only inside a transaction",
                                           {access.File ? access.File->FileName : std::string()});
}

// Makes an access of format A over the block access's transaction blocks and
// opens it; a nested table's main access comes first, in the same mode.
template <class A>
TqrBaseFileHeaderAccess* CreateOverBlockAccess(TqrBaseFileHeaderAccessFactory& factory, TqrBaseTransaction* t,
                                               bool forWrite, TqrBlockAccess* blockAccess) {
  QR_CHECK(blockAccess->File == factory.File, "qrseHeaderAccess");
  qrOwned<A> a(qr::create<A>(factory.File));
  a->ForWrite = forWrite;
  RequireTransaction(*a, t);
  // The source has to be in place before the access is opened, since OpenImage refuses to run
  // without one.
  a->OwnSource = std::make_unique<TqrBlockAccessHeaderSource>(blockAccess, t);
  a->Source = a->OwnSource.get();
  qrOwned<TqrBaseFileHeaderAccess> main;
  // The main access gets the same mode because the nested one forwards AllocateBlock and FreeBlock
  // to it, and these demand write mode of the main access itself.
  if (blockAccess->MainAccess) main.reset(factory.CreateAccess(t, forWrite, blockAccess->MainAccess));
  a->Create(t, forWrite, blockAccess, std::move(main));
  return a.release();
}

}  // namespace

// --- the block source over the cache -------------------------------------------------------

uint8_t* TqrBlockAccessHeaderSource::GetBlock(uint32_t blockNumber, bool forWrite) {
  // The pin is kept in pins_, so the returned pointer stays usable through an operation that
  // touches several blocks, until ReleasePins. Asking twice for one block adds two pins.
  QR_CHECK(!forWrite || Transaction, "qrseHeaderAccess");
  if (blockNumber == 0)
    pins_.push_back(qrGetHeaderBlock(Access->File, Transaction, nullptr, forWrite));
  else
    pins_.push_back(Access->GetBlock(Transaction, blockNumber, 0, forWrite));
  return pins_.back().Image();
}

// Unlike GetBlock this adds nothing to pins_: the token carries the duty to release the block, and
// the caller has to hold it as long as it uses the image.
uint8_t* TqrBlockAccessHeaderSource::GetNewBlock(uint32_t blockNumber, TqrReleaseToken& token) {
  QR_CHECK(Transaction != nullptr, "qrseHeaderAccess");
  TqrBaseFile* file = Access->File;
  bool zeroed = false;
  uint8_t* image = qrGetNewBlock(file, Transaction, blockNumber, &zeroed).Detach(token);
  // A reused block keeps its old contents in the cache; the new owner gets
  // it clean (bytes 8-15 carry the transaction's number).
  if (!zeroed) {
    std::memset(image, 0, 8);
    // Clears up to the full block size, beyond the usable part, so the former owner's id goes too.
    std::memset(image + 16, 0, file->GetBlockSize() - 16);
  }
  return image;
}

void TqrBlockAccessHeaderSource::DiscardBlock(uint32_t blockNumber) {
  qrDiscardBlock(Access->File, blockNumber, Transaction);
}

// Call this together with raising the count at byte 32 of the header, as both AllocateBlock
// methods do; the two values describe the same transaction.
void TqrBlockAccessHeaderSource::SetTransactionBlockCount(uint32_t count) {
  TqrBaseFile* file = Access->File;
  PadlockGuard guard(file->BufferManager->Padlock());
  file->TransactionBlockCount = count;
}

// Image pointers obtained from GetBlock must not be used after this.
void TqrBlockAccessHeaderSource::ReleasePins() { pins_.clear(); }

// --- the kept header access ----------------------------------------------------------------

TqrKeptHeaderAccess::Scope::~Scope() {
  // A scope that fell back to an access of its own has no kept_ and must not clear the busy mark,
  // which may belong to another user.
  if (kept_) kept_->Close();
}

// Lends out one access object again and again instead of making a new one for each operation. When
// that object does not suit or is in use, the scope gets a private access, so callers need not
// care which one they hold.
TqrKeptHeaderAccess::Scope TqrKeptHeaderAccess::Open(TqrBlockAccess& access, TqrBaseTransaction* transaction,
                                                     bool forWrite) {
  Scope scope;
  lastKept_ = false;
  TqrBaseFile* file = access.File;
  // The class is compared exactly, so a factory derived from the "QR!2" one does not qualify.
  // Nested tables are excluded because their access also owns a main access that would have to be
  // reopened.
  const bool plain = file->HeaderFactory && !access.MainAccess &&
                     &file->HeaderFactory->ClassType() == &Tqr2xFileHeaderAccessFactory::StaticClass();
  // The exchange runs just when plain holds, so the fallback for an unsuitable file does not leave
  // the busy mark set. Acquire pairs with the release in Close: the new user sees the access as
  // the last one left it.
  if (!plain || busy_.exchange(true, std::memory_order_acquire)) {
    scope.own_ = access.OpenHeader(transaction, forWrite);
    scope.header_ = scope.own_.get();
    return scope;
  }
  try {
    if (!access_ || access_->BlockAccess != &access || access_->File != file || !access_->OwnSource) {
      // The old access is dropped before the new one is made, so a failure in CreateAccess leaves
      // a null pointer, which Close accepts, and not an access for another file.
      access_.reset();
      access_.reset(static_cast<Tqr2xFileHeaderAccess*>(file->HeaderFactory->CreateAccess(transaction, forWrite, &access)));
    } else {
      // Mode and transaction must be renewed before OpenImage, which checks both and fetches the
      // header image with them.
      access_->ForWrite = forWrite;
      access_->LastAllocated = 0;
      access_->OwnSource->Transaction = transaction;
      access_->OpenImage(transaction);
    }
  } catch (...) {
    // Without this the busy mark would stay set after a failure, and later calls would get private
    // accesses from then on.
    Close();
    throw;
  }
  lastKept_ = true;
  scope.header_ = access_.get();
  scope.kept_ = this;
  return scope;
}

// The image and the pins are given back before the busy mark is cleared, because another thread
// may take the access over from that moment.
void TqrKeptHeaderAccess::Close() {
  if (access_) {
    access_->HeaderToken.ReleaseImage(access_->HeaderImage);
    if (access_->OwnSource) access_->OwnSource->ReleasePins();
  }
  busy_.store(false, std::memory_order_release);
}

// --- "QR!2" factory ----------------------------------------------------------------------

Tqr2xFileHeaderAccessFactory::Tqr2xFileHeaderAccessFactory(uint32_t signature, TqrBaseFile* file,
                                                           uint8_t* headerImage)
    : TqrBaseFileHeaderAccessFactory(signature, file, headerImage) {
  if (!file || !headerImage) return;
  const uint32_t blockSize = file->GetBlockSize();
  // A zero signature means an existing file: its image is left as it is. Any other value formats a
  // new header from here on.
  if (!signature) {
    // The owner id must fit behind the usable part.
    if (file->UsableBlockSize + ClassBlockOverhead() > blockSize)
      throw EqrBaseFileHeaderAccessFactoryException(
          qrErrCannotOpenFile, "\"%s\" is not a QuarlDB formatted file, or its file header is corrupt", {file->FileName});
    return;
  }
  const std::string& engine = file->EncryptionEngineName;
  // The block size is shared by the encryption trailer, the owner id area and the usable part.
  // With the Blowfish/RC4 engine the first takes 16 bytes of every block but the header, and its
  // section takes 48 in the header.
  const uint32_t overhead = engine.empty() ? 0 : GetEncryptionBlockOverhead(engine, file->EncryptionKind, file->BlockSizeCode);
  const uint32_t sectionSize = engine.empty() ? 0 : GetEncryptionSectionSize(engine, file->EncryptionKind);
  const uint32_t usable = blockSize - overhead - ClassBlockOverhead();
  std::memset(headerImage, 0, blockSize);
  qrPutLE32(headerImage, signature);
  headerImage[16] = file->BlockSizeCode;
  qrPutLE16(headerImage + 17, static_cast<uint16_t>(sectionSize));
  qrPutLE32(headerImage + 20, usable);
  // A new file has no map block and no cached numbers, and its block count is 1, for the header
  // itself.
  qrPutLE32(headerImage + 24, kNoBlock);
  qrPutLE32(headerImage + 28, 0);
  qrPutLE32(headerImage + 32, 1);
  qrPutLE32(headerImage + 36, static_cast<uint32_t>(file->EngineVersion));
  PutShortName(headerImage + 40, engine);
  PutShortName(headerImage + 72, file->StreamEngineName);
  // Sections are placed downwards from here, below the encryption section. With 4072 usable bytes
  // and a 48-byte section the top is 4023, the same offset that GetEncryptionSection works out;
  // change both together.
  qrPutLE16(headerImage + qrSectionTopOffset, static_cast<uint16_t>(usable - sectionSize - 1));
  // The file object has to agree with the fresh image, because GetOwner and the section checks
  // take the usable size from the file and not from the header.
  file->HeaderSignature = signature;
  file->UsableBlockSize = usable;
  file->CommittedBlockCount = 1;
  file->TransactionBlockCount = 1;
}

const ClassInfo& Tqr2xFileHeaderAccessFactory::GetAccessClass() const { return Tqr2xFileHeaderAccess::StaticClass(); }

TqrBaseFileHeaderAccess* Tqr2xFileHeaderAccessFactory::CreateAccess(TqrBaseTransaction* transaction, bool forWrite,
                                                                    TqrBlockAccess* blockAccess) {
  if (blockAccess) return CreateOverBlockAccess<Tqr2xFileHeaderAccess>(*this, transaction, forWrite, blockAccess);
  // The image is opened when the block source is known (Create with it).
  qrOwned<Tqr2xFileHeaderAccess> a(qr::create<Tqr2xFileHeaderAccess>(File));
  a->ForWrite = forWrite;
  a->BlockAccess = blockAccess;
  return a.release();
}

int32_t Tqr2xFileHeaderAccessFactory::GetOwner(const uint8_t* image) const {
  // The id sits directly behind the usable part and is read as signed, which lets VerifyImage
  // reject negative values.
  return static_cast<int32_t>(qrGetLE32(image + File->UsableBlockSize));
}

uint8_t* Tqr2xFileHeaderAccessFactory::GetEncryptionSection(uint8_t* headerImage) const {
  const uint32_t size = qrGetLE16(headerImage + 17);
  if (!size) return nullptr;
  // The first test comes before the subtraction, which would wrap around for a section larger than
  // the usable part. The second keeps the section from overlapping the directory.
  if (size + 1 > File->UsableBlockSize || File->UsableBlockSize - size - 1 < qrSectionDirectoryOffset)
    RaiseCorruptHeader(File, "encryption section out of range");
  return headerImage + File->UsableBlockSize - size - 1;
}

void Tqr2xFileHeaderAccessFactory::VerifyBlock(const uint8_t* image, uint32_t blockNumber, int32_t expectedOwner) {
  // An expected owner of 0 means that the caller makes no claim about the owner: the id is not
  // compared, and a block still numbered 0 passes.
  CheckOwnNumber(File, image, blockNumber, expectedOwner == 0);
  if (expectedOwner == 0) return;
  const int32_t owner = GetOwner(image);
  if (owner != expectedOwner)
    throw EqrBaseFileHeaderAccessFactoryException(qrErrCorruptFile,
                                                  "Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                                                  {expectedOwner, owner, File->FileName, blockNumber});
}

// For a caller that does not know what the block should be: the kind is derived from the stored
// owner id and then checked against the signature.
void Tqr2xFileHeaderAccessFactory::VerifyImage(const uint8_t* image, uint32_t blockNumber) {
  CheckOwnNumber(File, image, blockNumber, false);
  const uint32_t signature = qrGetLE32(image);
  if (blockNumber == 0) {
    if (signature != qrHeaderSignature2)
      throw EqrBaseFileHeaderAccessFactoryException(qrErrCorruptFile, "Block 0 has not the correct signature");
    return;
  }
  // The two reserved ids are sorted out first, as they demand a signature of their own. Other
  // blocks must have an owner from 0 to LargestOwnerId; 0 is also what FreeBlock leaves in a freed
  // block.
  const int32_t owner = GetOwner(image);
  if (owner == qrOverflowOwnerId) {
    if (signature != qrOverflowSignature)
      throw EqrBaseFileHeaderAccessFactoryException(
          qrErrCorruptFile,
          "Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has a signature of \"%s\"",
          {blockNumber, File->FileName, qrSignatureText(signature)});
  } else if (owner == qrFreeMapOwnerId) {
    if (signature != qrFreeMapSignature)
      throw EqrBaseFileHeaderAccessFactoryException(
          qrErrCorruptFile,
          "Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
          {blockNumber, File->FileName, qrSignatureText(signature)});
  } else if (owner < 0 || owner > File->LargestOwnerId) {
    throw EqrBaseFileHeaderAccessFactoryException(
        qrErrCorruptFile,
        "Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The header signature is "
        "\"%s\"",
        {File->LargestOwnerId, owner, File->FileName, blockNumber, qrSignatureText(signature)});
  }
}

// --- "QR!1" factory ----------------------------------------------------------------------

void Tqr1xFileHeaderAccessFactory::CheckCreate(bool creating) {
  // Existing version-1 files can be opened and changed, but new ones are refused.
  if (creating) throw EqrBaseFileHeaderAccessFactoryException(qrErrNotSupported, "Can't create new files with v1 header");
}

const ClassInfo& Tqr1xFileHeaderAccessFactory::GetAccessClass() const { return Tqr1xFileHeaderAccess::StaticClass(); }

TqrBaseFileHeaderAccess* Tqr1xFileHeaderAccessFactory::CreateAccess(TqrBaseTransaction* transaction, bool forWrite,
                                                                    TqrBlockAccess* blockAccess) {
  if (blockAccess) {
    // Version 1 keeps no nested tables.
    if (blockAccess->MainAccess || blockAccess->OwnerId != 0)
      throw EqrBaseFileHeaderAccessException(qrErrNotSupported, "Nested tables are not supported in a v1 header");
    return CreateOverBlockAccess<Tqr1xFileHeaderAccess>(*this, transaction, forWrite, blockAccess);
  }
  qrOwned<Tqr1xFileHeaderAccess> a(qr::create<Tqr1xFileHeaderAccess>(File));
  a->ForWrite = forWrite;
  a->BlockAccess = blockAccess;
  return a.release();
}

void Tqr1xFileHeaderAccessFactory::VerifyBlock(const uint8_t* image, uint32_t blockNumber, int32_t expectedOwner) {
  // Version 1 stores no owner id, so the expected owner just decides whether a block numbered 0
  // passes.
  CheckOwnNumber(File, image, blockNumber, expectedOwner == 0);
}

void Tqr1xFileHeaderAccessFactory::VerifyImage(const uint8_t* image, uint32_t blockNumber) {
  CheckOwnNumber(File, image, blockNumber, false);
}

// --- "QR!2" access -----------------------------------------------------------------------

void Tqr2xFileHeaderAccess::BeforeDestruction() {
  TqrCommonFileHeaderAccess::BeforeDestruction();
  // Source may point to the object held by OwnSource, so it is cleared before that object is
  // destroyed.
  Source = nullptr;
  OwnSource.reset();
}

// Block 0 is the header of the main table. A nested table first tries the block number remembered
// in its block access, and turns to the main table's directory when that number no longer fits.
void Tqr2xFileHeaderAccess::OpenImage(TqrBaseTransaction* transaction) {
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  if (OwnSource) RequireTransaction(*this, transaction);
  if (MainAccess) {
    // A nested table: its own header block, found (or made) through the
    // main table's directory.
    auto* main = dynamic_cast<Tqr2xFileHeaderAccess*>(MainAccess.get());
    QR_CHECK(main != nullptr && BlockAccess != nullptr && BlockAccess->OwnerId > 0, "qrseHeaderAccess");
    const int32_t owner = BlockAccess->OwnerId;
    uint32_t block = BlockAccess->HeaderBlock;
    // A header block remembered from a transaction that rolled back is gone
    // (or another table's): it is looked up again.
    if (block != 0) {
      // IsValidBlock comes first, so a number that is not valid for this transaction is not
      // fetched. The own number, signature and owner must then all agree, since the block may have
      // been reused.
      const uint8_t* image = BlockAccess->IsValidBlock(block, transaction) ? Source->GetBlock(block, false) : nullptr;
      if (!image || qrGetLE32(image + 4) != block || qrGetLE32(image) != qrHeaderSignature2 ||
          File->HeaderFactory->GetOwner(image) != owner)
        block = 0;
    }
    // A missing nested header is made just when writing inside a transaction; otherwise a missing
    // entry is an error.
    if (block == 0) block = main->GetChildHeaderBlock(owner, transaction != nullptr && ForWrite);
    BlockAccess->HeaderBlock = block;
    HeaderImage = Source->GetBlock(block, ForWrite);
    File->HeaderFactory->VerifyBlock(HeaderImage, block, BlockAccess->OwnerId);
    if (qrGetLE32(HeaderImage) != qrHeaderSignature2) RaiseCorruptBlock(File, block, "not a nested table header");
  } else {
    HeaderImage = Source->GetBlock(0, ForWrite);
  }
  // GetSection starts its search between these limits, and the free-number cache is indexed with
  // the count at byte 28, so both are checked once here before the image is used.
  const uint32_t top = qrGetLE16(HeaderImage + qrSectionTopOffset);
  if (top >= File->UsableBlockSize || top < qrSectionDirectoryOffset) RaiseCorruptHeader(File, "section top out of range");
  if (qrGetLE32(HeaderImage + 28) > qrMaxCachedFreeBlocks) RaiseCorruptHeader(File, "free-number cache count out of range");
}

// The directory grows upwards while the sections grow downwards from the top, which itself stays
// unchanged. A section's size is not stored but follows from its neighbour: with the top at 4023,
// a 16-byte section lies at 4007, and an 8-byte one after it at 3999.
uint32_t Tqr2xFileHeaderAccess::GetSection(std::string_view name, uint8_t size, bool forWrite, bool allowExisting) {
  QR_CHECK(!name.empty() && name.size() <= 255 && size > 0, "qrseHeaderAccess");
  if (forWrite) RequireWritable(*this);
  uint8_t* h = HeaderImage;
  uint32_t boundary = qrGetLE16(h + qrSectionTopOffset);
  uint32_t pos = qrSectionDirectoryOffset;
  // The directory ends at an empty name or where the lowest section begins.
  while (pos < boundary && h[pos] != 0) {
    const uint32_t len = h[pos];
    // An entry is a length byte, the name and a two-byte offset, so a four-letter name takes 7
    // bytes.
    if (pos + len + 3 > boundary) RaiseCorruptHeader(File, "section directory overruns its sections");
    const uint32_t offset = qrGetLE16(h + pos + 1 + len);
    // Offsets may not rise from entry to entry or reach back into the directory; this also keeps
    // the size computed from two neighbours from wrapping around.
    if (offset > boundary || offset < pos + len + 3) RaiseCorruptHeader(File, "section offset out of range");
    if (qrSameText(name, std::string_view(reinterpret_cast<const char*>(h + pos + 1), len))) {
      if (forWrite && !allowExisting) throw EqrBaseFileHeaderAccessException(qrErrNameNotUnique);
      if (boundary - offset != size) throw EqrBaseFileHeaderAccessException(qrErrCorruptHeader);
      return offset;
    }
    boundary = offset;
    pos += len + 3;
  }
  if (!forWrite) throw EqrBaseFileHeaderAccessException(qrErrObjectNotFound);
  const uint32_t len = static_cast<uint32_t>(name.size());
  // Both the new section and its directory entry must fit in the gap that is left. The first test
  // protects the unsigned subtraction.
  if (pos > boundary || boundary - pos < size + len + 3)
    throw EqrBaseFileHeaderAccessException(qrErrOutOfMemory, "File header is full");
  const uint32_t offset = boundary - size;
  h[pos] = static_cast<uint8_t>(len);
  std::memcpy(h + pos + 1, name.data(), len);
  qrPutLE16(h + pos + 1 + len, static_cast<uint16_t>(offset));
  // An end mark is written if there is room for one. If the directory now touches the new section,
  // the search stops at that boundary instead. The section's own bytes are not cleared here.
  if (pos + len + 3 < offset) h[pos + len + 3] = 0;
  return offset;
}

// The engine rewrites the section in place in the header image. A nested table's header has a
// section size of 0, so a call there ends in qrErrNotSupported.
void Tqr2xFileHeaderAccess::ChangeKey(const std::string& newKey) {
  RequireWritable(*this);
  uint8_t* section = File->HeaderFactory ? File->HeaderFactory->GetEncryptionSection(HeaderImage) : nullptr;
  if (!File->EncryptionEngine || !section) throw EqrBaseFileHeaderAccessException(qrErrNotSupported);
  File->EncryptionEngine->ChangeKey(section, newKey);
}

// Takes a block from the cache in the header, then from the map chain, and extends the file when
// both are empty. The result carries its number and owner id, and the token has to be held by the
// caller.
uint8_t* Tqr2xFileHeaderAccess::AllocateBlock(TqrBaseTransaction* transaction, int32_t ownerId, TqrReleaseToken& token) {
  if (MainAccess) {
    uint8_t* image = MainAccess->AllocateBlock(transaction, ownerId, token);
    // The main access did the work, so its results are copied for callers that read them from this
    // access.
    LastAllocated = qrGetLE32(image + 4);
    LastAllocatedZeroed = MainAccess->LastAllocatedZeroed;
    return image;
  }
  RequireWritable(*this);
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  uint8_t* h = HeaderImage;
  const uint32_t usable = File->UsableBlockSize;
  auto* factory = dynamic_cast<Tqr2xFileHeaderAccessFactory*>(File->HeaderFactory.get());
  uint32_t cached = qrGetLE32(h + 28);
  const uint32_t blockCount = qrGetLE32(h + 32);
  token = {};
  if (cached == 0) {
    // Refill from the map; a map block that empties is handed out itself.
    while (cached < kRefillTo && qrGetLE32(h + 24) != kNoBlock) {
      const uint32_t mapBlock = qrGetLE32(h + 24);
      if (mapBlock == 0 || mapBlock >= blockCount) RaiseCorruptHeader(File, "free-block map number out of range");
      FreeMapView map = OpenFreeMap(File, *Source, mapBlock, factory);
      // Entries are taken from the end of the map, so the rest stays dense. A pass ends with 15
      // cached numbers or with an empty map, which is returned at once.
      while (cached < kRefillTo && map.inUse > 0) {
        qrPutLE32(h + kCacheOffset + 4 * cached, qrGetLE32(map.image + 28 + 4 * (map.inUse - 1)));
        ++cached;
        --map.inUse;
      }
      qrPutLE32(map.image + 24, map.inUse);
      qrPutLE32(h + 28, cached);
      if (map.inUse == 0) {
        // The link to the next map must be read before GetNewBlock, which may clear the block that
        // holds it. The numbers already moved stay in the cache for the next calls.
        qrPutLE32(h + 24, qrGetLE32(map.image + 16));
        uint8_t* image = Source->GetNewBlock(mapBlock, token);
        qrPutLE32(image + 4, mapBlock);
        qrPutLE32(image + usable, static_cast<uint32_t>(ownerId));
        LastAllocated = mapBlock;
        LastAllocatedZeroed = true;
        return image;
      }
    }
  }
  uint32_t block;
  if (cached > 0) {
    block = qrGetLE32(h + kCacheOffset + 4 * (cached - 1));
    if (block == 0 || block >= blockCount) RaiseCorruptHeader(File, "cached free block number out of range");
    // The slot is cleared and the count lowered together, so unused cache slots hold 0.
    qrPutLE32(h + kCacheOffset + 4 * (cached - 1), 0);
    qrPutLE32(h + 28, cached - 1);
  } else {
    // A MaxBlockCount of 0 means no limit. The highest 32-bit value is refused because it marks
    // "no block" and the count would wrap to 0.
    if ((File->MaxBlockCount != 0 && blockCount >= File->MaxBlockCount) || blockCount == kNoBlock)
      throw EqrBaseFileHeaderAccessException(qrErrTableFull);
    // Numbers start at 0, so the count is the next number: with 8 blocks the new one is block 8
    // and the count becomes 9.
    block = blockCount;
    qrPutLE32(h + 32, blockCount + 1);
    Source->SetTransactionBlockCount(blockCount + 1);
  }
  uint8_t* image = Source->GetNewBlock(block, token);
  qrPutLE32(image + 4, block);
  qrPutLE32(image + usable, static_cast<uint32_t>(ownerId));
  LastAllocated = block;
  LastAllocatedZeroed = true;
  return image;
}

// The image must be writable and carry its own number, by which the block is listed as free. Its
// number goes into the cache, unless the block itself is turned into a new map.
void Tqr2xFileHeaderAccess::FreeBlock(TqrBaseTransaction* transaction, uint8_t* image) {
  if (MainAccess) return MainAccess->FreeBlock(transaction, image);
  RequireWritable(*this);
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  uint8_t* h = HeaderImage;
  const uint32_t usable = File->UsableBlockSize;
  const uint32_t block = qrGetLE32(image + 4);
  QR_CHECK(block != 0, "qrseHeaderAccess");
  auto* factory = dynamic_cast<Tqr2xFileHeaderAccessFactory*>(File->HeaderFactory.get());
  qrPutLE32(image + usable, 0);
  uint32_t cached = qrGetLE32(h + 28);
  // The cache is full, so numbers are moved into the first map until five are left, which makes
  // room for this block and the next ones.
  if (cached >= qrMaxCachedFreeBlocks) {
    bool becameMap = false;
    while (cached > kSpillTo) {
      const uint32_t first = qrGetLE32(h + 24);
      FreeMapView map{nullptr, 0, 0};
      if (first != kNoBlock) {
        map = OpenFreeMap(File, *Source, first, factory);
        // A full first map is left as it is, and a new map is put in front of it, so the head of
        // the chain is the one place to look for room.
        if (map.inUse >= map.capacity) map.image = nullptr;
      }
      if (!map.image) {
        // The freed block itself becomes the map, so no block has to be allocated while freeing
        // one; it can serve this way just once per call.
        QR_CHECK(!becameMap, "qrseHeaderAccess");
        FormatFreeMap(image, block, usable, first);
        qrPutLE32(h + 24, block);
        map = {image, (usable - 28) / 4, 0};
        becameMap = true;
      }
      while (cached > kSpillTo && map.inUse < map.capacity) {
        qrPutLE32(map.image + 28 + 4 * map.inUse, qrGetLE32(h + kCacheOffset + 4 * (cached - 1)));
        qrPutLE32(h + kCacheOffset + 4 * (cached - 1), 0);
        ++map.inUse;
        --cached;
      }
      qrPutLE32(map.image + 24, map.inUse);
    }
    qrPutLE32(h + 28, cached);
    // As a map the block is not entered as a free number too. CountFreeBlocks counts it with its
    // map, and AllocateBlock hands it out once it is empty.
    if (becameMap) return;
  }
  qrPutLE32(image, qrFreedBlockSignature);
  qrPutLE32(h + kCacheOffset + 4 * cached, block);
  qrPutLE32(h + 28, cached + 1);
  Source->DiscardBlock(block);
}

uint32_t Tqr2xFileHeaderAccess::CountFreeBlocks() {
  if (MainAccess) return MainAccess->CountFreeBlocks();
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  const uint8_t* h = HeaderImage;
  const uint32_t blockCount = qrGetLE32(h + 32);
  auto* factory = dynamic_cast<Tqr2xFileHeaderAccessFactory*>(File->HeaderFactory.get());
  uint64_t count = qrGetLE32(h + 28);
  // Each map is a distinct block, so a chain longer than the file loops.
  uint32_t maps = 0;
  for (uint32_t block = qrGetLE32(h + 24); block != kNoBlock;) {
    if (block == 0 || block >= blockCount || ++maps > blockCount)
      RaiseCorruptHeader(File, "free-block map chain out of range");
    // Fetched for reading, so counting works without a transaction; the checks of OpenFreeMap are
    // therefore repeated here.
    const uint8_t* image = Source->GetBlock(block, false);
    if (factory) factory->VerifyBlock(image, block, qrFreeMapOwnerId);
    if (qrGetLE32(image) != qrFreeMapSignature) RaiseCorruptBlock(File, block, "not a free-block map");
    const uint32_t inUse = qrGetLE32(image + 24);
    if (inUse > (File->UsableBlockSize - 28) / 4) RaiseCorruptBlock(File, block, "free-block map counts out of range");
    // The map block is free space as well: 5 cached numbers and one map with 11 entries make 17
    // free blocks.
    count += inUse + 1;
    block = qrGetLE32(image + 16);
  }
  // The header block cannot be free, so the sum must stay below the block count.
  if (count >= blockCount) RaiseCorruptHeader(File, "more free blocks than the file has");
  return static_cast<uint32_t>(count);
}


// Owners are sorted across the whole structure: first the directory in the header section, then
// the overflow blocks in chain order. Lookup and insertion both rely on this. A missing owner
// gives 0 if mayBeAbsent, otherwise a new header block or an error.
uint32_t Tqr2xFileHeaderAccess::ChildHeaderBlock(int32_t ownerId, bool create, bool mayBeAbsent) {
  QR_CHECK(ownerId > 0 && ownerId < qrOverflowOwnerId, "qrseHeaderAccess");
  const uint32_t owner = static_cast<uint32_t>(ownerId);
  auto* factory = dynamic_cast<Tqr2xFileHeaderAccessFactory*>(File->HeaderFactory.get());
  uint32_t off;
  try {
    off = GetSection("SubHeaders", qrSubHeadersSectionSize, create && ForWrite, true);
  } catch (const EqrBaseException& e) {
    if (e.ErrorCode != qrErrObjectNotFound) throw;
    if (mayBeAbsent) return 0;
    throw EqrBaseFileHeaderAccessException(qrErrCorruptHeader);
  }
  // The section holds pairs of owner and block, 8 bytes each, then the first overflow block's
  // number at 248 and the count of pairs at 252.
  uint8_t* dir = HeaderImage + off;
  const uint32_t inDir = dir[252];
  if (inDir > qrSubHeadersDirectoryEntries) RaiseCorruptHeader(File, "nested-table directory count out of range");
  // The greatest owner decides where to look. If the directory ends with owner 40, owner 12 can be
  // nowhere else, while 57 has to be in the overflow chain.
  if (inDir > 0 && owner <= qrGetLE32(dir + 8 * (inDir - 1))) {
    if (uint32_t b = FindChild(dir, inDir, owner)) return b;
  } else {
    uint32_t next = qrGetLE32(dir + 248);
    for (uint32_t guard = 0; next != 0; ++guard) {
      if (guard > qrGetLE32(HeaderImage + 32)) RaiseCorruptHeader(File, "overflow chain loops");
      uint8_t* img = Source->GetBlock(next, false);
      if (factory) factory->VerifyBlock(img, next, qrOverflowOwnerId);
      const uint32_t cap = qrGetLE16(img + 20), count = qrGetLE16(img + 22);
      if (qrGetLE32(img) != qrOverflowSignature || cap != (File->UsableBlockSize - 24) / 8 || count > cap)
        RaiseCorruptBlock(File, next, "not a child header overflow block");
      if (count > 0 && owner <= qrGetLE32(img + 24 + 8 * (count - 1))) {
        if (uint32_t b = FindChild(img + 24, count, owner)) return b;
        // This block is the first whose greatest owner reaches the wanted one, so later blocks
        // cannot hold it either.
        break;
      }
      next = qrGetLE32(img + 16);
    }
  }
  if (mayBeAbsent) return 0;
  if (!create || !ForWrite) throw EqrBaseFileHeaderAccessException(qrErrCorruptHeader);
  // A new nested header: its own section area, no encryption section.
  const uint32_t usable = File->UsableBlockSize;
  TqrReleaseToken token;
  uint8_t* header = AllocateBlock(nullptr, ownerId, token);
  PinnedBlock headerPin(header, token);
  // Has to be saved now, because allocating an overflow block further down overwrites
  // LastAllocated.
  const uint32_t headerBlock = LastAllocated;
  qrPutLE32(header, qrHeaderSignature2);
  qrPutLE16(header + qrSectionTopOffset, static_cast<uint16_t>(usable - 1));
  // Insert in order; full arrays pass their greatest entry down the chain.
  ChildEntry carried{};
  if (!InsertSorted(dir, inDir, qrSubHeadersDirectoryEntries, {owner, headerBlock}, &carried)) {
    dir[252] = static_cast<uint8_t>(inDir + 1);
    return headerBlock;
  }
  // Points to the field holding the next block number, in the directory at first and then at byte
  // 16 of an overflow block, so a new block is attached the same way in either place.
  uint8_t* link = dir + 248;
  for (;;) {
    const uint32_t next = qrGetLE32(link);
    // The chain ends here, so the carried entry starts a new overflow block with a count of 1.
    // Being the greatest so far, it belongs at the end.
    if (next == 0) {
      TqrReleaseToken overflowToken;
      uint8_t* img = AllocateBlock(nullptr, qrOverflowOwnerId, overflowToken);
      PinnedBlock overflowPin(img, overflowToken);
      const uint32_t b = LastAllocated;
      qrPutLE32(img, qrOverflowSignature);
      qrPutLE32(img + 16, 0);
      qrPutLE16(img + 20, static_cast<uint16_t>((usable - 24) / 8));
      qrPutLE16(img + 22, 1);
      qrPutLE32(img + 24, carried.owner);
      qrPutLE32(img + 28, carried.block);
      qrPutLE32(link, b);
      return headerBlock;
    }
    uint8_t* img = Source->GetBlock(next, true);
    if (factory) factory->VerifyBlock(img, next, qrOverflowOwnerId);
    const uint32_t cap = qrGetLE16(img + 20), count = qrGetLE16(img + 22);
    if (qrGetLE32(img) != qrOverflowSignature || cap != (usable - 24) / 8 || count > cap)
      RaiseCorruptBlock(File, next, "not a child header overflow block");
    ChildEntry passOn{};
    if (!InsertSorted(img + 24, count, cap, carried, &passOn)) {
      qrPutLE16(img + 22, static_cast<uint16_t>(count + 1));
      return headerBlock;
    }
    // The full block keeps its count and passes its greatest entry on, which is smaller than those
    // in the next block, so the order across blocks holds.
    carried = passOn;
    link = img + 16;
  }
}

// --- "QR!1" access -----------------------------------------------------------------------

void Tqr1xFileHeaderAccess::BeforeDestruction() {
  TqrCommonFileHeaderAccess::BeforeDestruction();
  Source = nullptr;
  OwnSource.reset();
}

void Tqr1xFileHeaderAccess::OpenImage(TqrBaseTransaction* transaction) {
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  if (OwnSource) RequireTransaction(*this, transaction);
  // Version 1 has no nested tables, so block 0 is the one header there is.
  HeaderImage = Source->GetBlock(0, ForWrite);
}

// Version 1 has six sections at fixed places, 256 bytes apart. The size and the permission for an
// existing section are not used, and an unknown name is refused even for writing.
uint32_t Tqr1xFileHeaderAccess::GetSection(std::string_view name, uint8_t size, bool forWrite, bool) {
  static constexpr std::pair<std::string_view, uint32_t> kFixed[] = {
      {"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768}, {"Record", 1024}, {"Blob", 1280}, {"Indices", 1536}};
  for (const auto& [n, offset] : kFixed) {
    if (!qrSameText(n, name)) continue;
    if (forWrite) RequireWritable(*this);
    return offset;
  }
  throw EqrBaseFileHeaderAccessException(qrErrNotSupported, "Custom HeaderSections are not supported in a v1 header");
}

// Free blocks form a chain through their own byte 16, with the head at byte 24 of the header. The
// head is reused first; with an empty chain the file grows by one block. The owner id is ignored.
uint8_t* Tqr1xFileHeaderAccess::AllocateBlock(TqrBaseTransaction*, int32_t, TqrReleaseToken& token) {
  RequireWritable(*this);
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  uint8_t* h = HeaderImage;
  token = {};
  const uint32_t blockCount = qrGetLE32(h + 32);
  const uint32_t first = qrGetLE32(h + 24);
  if (first != kNoBlock) {
    if (first == 0 || first >= blockCount) RaiseCorruptHeader(File, "free chain number out of range");
    uint8_t* image = Source->GetBlock(first, true);
    CheckOwnNumber(File, image, first, false);
    if (qrGetLE32(image) != qrFreedBlockSignature) RaiseCorruptBlock(File, first, "free chain block is not free");
    qrPutLE32(h + 24, qrGetLE32(image + 16));
    const uint32_t count = qrGetLE32(h + 28);
    qrPutLE32(h + 28, count ? count - 1 : 0);
    LastAllocated = first;
    // A reused block still holds its old contents, the freed mark and chain link included, so the
    // caller has to clear what it needs. Its token stays empty because the source keeps the pin.
    LastAllocatedZeroed = false;
    return image;
  }
  if ((File->MaxBlockCount != 0 && blockCount >= File->MaxBlockCount) || blockCount == kNoBlock)
    throw EqrBaseFileHeaderAccessException(qrErrTableFull);
  qrPutLE32(h + 32, blockCount + 1);
  Source->SetTransactionBlockCount(blockCount + 1);
  uint8_t* image = Source->GetNewBlock(blockCount, token);
  qrPutLE32(image + 4, blockCount);
  LastAllocated = blockCount;
  LastAllocatedZeroed = true;
  return image;
}

void Tqr1xFileHeaderAccess::FreeBlock(TqrBaseTransaction*, uint8_t* image) {
  RequireWritable(*this);
  uint8_t* h = HeaderImage;
  qrPutLE32(image, qrFreedBlockSignature);
  // The old head goes into the block before the head is replaced. With head 5, freeing block 9
  // makes 9 point to 5 and the head 9, so the next allocation returns 9.
  qrPutLE32(image + 16, qrGetLE32(h + 24));
  qrPutLE32(h + 24, qrGetLE32(image + 4));
  qrPutLE32(h + 28, qrGetLE32(h + 28) + 1);
}

// Walks the chain and does not rely on the count kept at byte 28. A chain that runs in a circle is
// caught when the count reaches the number of blocks.
uint32_t Tqr1xFileHeaderAccess::CountFreeBlocks() {
  QR_CHECK(Source != nullptr, "qrseHeaderAccess");
  const uint32_t blockCount = qrGetLE32(HeaderImage + 32);
  uint32_t count = 0;
  for (uint32_t block = qrGetLE32(HeaderImage + 24); block != kNoBlock; ++count) {
    if (block == 0 || block >= blockCount || count >= blockCount) RaiseCorruptHeader(File, "free chain out of range");
    const uint8_t* image = Source->GetBlock(block, false);
    if (qrGetLE32(image) != qrFreedBlockSignature) RaiseCorruptBlock(File, block, "free chain block is not free");
    block = qrGetLE32(image + 16);
  }
  return count;
}

// --- registration --------------------------------------------------------------------------

void qrRegisterHeaderFormats() {
  // Ties each signature to the factory class that handles it; call qrUnregisterHeaderFormats to
  // undo both.
  RegisterHeaderFormat(qrHeaderFormatClassOf<Tqr2xFileHeaderAccessFactory>(), qrHeaderSignature2);
  RegisterHeaderFormat(qrHeaderFormatClassOf<Tqr1xFileHeaderAccessFactory>(), qrHeaderSignature1);
}

void qrUnregisterHeaderFormats() {
  UnregisterHeaderFormat(qrHeaderFormatClassOf<Tqr1xFileHeaderAccessFactory>());
  UnregisterHeaderFormat(qrHeaderFormatClassOf<Tqr2xFileHeaderAccessFactory>());
}

}  // namespace qr
