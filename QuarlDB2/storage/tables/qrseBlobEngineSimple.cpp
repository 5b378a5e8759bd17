/*
 * Stores a BLOB as a singly linked chain of file blocks, with the first block's number as the BLOB
 * number. That block carries the kind and the total length. Ordinary content fills the chain in
 * order with each block but the last full, so an offset tells how many links to follow. File and
 * link BLOBs take a single block holding a name, and reading them goes to an external file or the
 * caller's callback. Existing blocks are fetched through ReadBlock, which checks them first.
 * Create must run before the other methods, as it sets the file access they share.
 */
#include "storage/tables/qrseBlobEngineSimple.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include <algorithm>
#include <cstring>
#include <map>

namespace qr {

namespace {

// Byte offsets within a block. The kind is a single byte, so the fields after it are unaligned and
// have to go through the little-endian helpers.
constexpr uint32_t kSimpleBlobKind = 16;
constexpr uint32_t kNext = 17;
constexpr uint32_t kSimpleBlobLength = 21;
// A 16-bit count of the data bytes in this block alone, while the length field holds the total for
// the whole BLOB and is kept in the first block. Capacity() must therefore fit in 16 bits.
constexpr uint32_t kSimpleBlobUsed = 25;
constexpr uint32_t kData = qrBlobBlockHeaderSize;

uint32_t UsedOf(const uint8_t* image) { return qrGetLE16(image + kSimpleBlobUsed); }
uint32_t NextOf(const uint8_t* image) { return qrGetLE32(image + kNext); }
uint32_t LengthOf(const uint8_t* image) { return qrGetLE32(image + kSimpleBlobLength); }

}  // namespace

// Picks the access of the file the descriptor names. Capacity and all block reads depend on it,
// and the transaction is not used.
void TqrSimpleBlobEngine::Create(TqrBaseBlobDescriptor& descriptor, const TqrBlockAccessList& accesses,
                                 TqrBaseTransaction*) {
  SetOwnerFrom(&descriptor);
  access_ = qrAccessOfFile(accesses, descriptor.GetFileNumber());
}

// Data bytes per block, the same for first and later blocks. Finding an offset in the chain relies
// on this being one fixed number.
uint32_t TqrSimpleBlobEngine::Capacity() const { return access_->GetUsableBlockSize() - kData; }

void TqrSimpleBlobEngine::Damaged(uint32_t block, const char* what) const {
  throw EqrSimpleBlobEngineException(qrErrBlobError, "BLOB block %d of %s is damaged: %s",
                                     {block, access_->GetFileName(), what});
}

// Raised for link BLOBs as well as file BLOBs, since neither kind has content in the chain that
// could be changed.
void TqrSimpleBlobEngine::ReadOnly(uint64_t blobNumber) const {
  throw EqrSimpleBlobEngineException(qrErrFieldReadOnly, "Cannot write to a file BLOB [%s, (%d)]",
                                     {access_->GetFileName(), blobNumber});
}

// Turns a BLOB number into a block number. The upper 32 bits must be zero before the cast, or
// 0x100000005 would silently become block 5. Zero and the chain-end marker are refused because
// neither can name a first block.
uint32_t TqrSimpleBlobEngine::FirstBlock(uint64_t blobNumber) const {
  if (blobNumber == 0 || (blobNumber >> 32) != 0 || blobNumber == qrBlobChainEnd)
    throw EqrSimpleBlobEngineException(qrErrInvalidBlobHandle, "Number is not a valid QuarlDB BLOB number [%s, (%d)]",
                                       {access_->GetFileName(), blobNumber});
  return static_cast<uint32_t>(blobNumber);
}

// Pins one block after checking it, for first and later chain blocks alike. The number is tested
// before the block is fetched, since it may come from a link stored in the file. The caller gets a
// block whose kind is known and whose used count fits, and can copy that many bytes without
// another bounds check.
PinnedBlock TqrSimpleBlobEngine::ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) {
  if (block == 0 || !access_->IsValidBlock(block, t))
    throw EqrSimpleBlobEngineException(qrErrInvalidBlockNumber,
                                       "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {access_->GetFileName(), block});
  PinnedBlock pin = access_->GetBlock(t, block, static_cast<int32_t>(BlockOwnerID), forWrite);
  const uint8_t* image = pin.Image();
  // The block stores its own number at byte 4, so a block that carries the signature but belongs
  // at another position is refused too.
  if (qrGetLE32(image) != qrBlobBlockSignature || qrGetLE32(image + 4) != block)
    throw EqrSimpleBlobEngineException(qrErrBlobError,
                                       "Block just read from file is not a valid BLOB data block [%s, %d]",
                                       {access_->GetFileName(), block});
  // Relies on the link kind having the highest value of the kinds; a new kind with a higher value
  // needs this test changed.
  if (image[kSimpleBlobKind] > qrBlobKindLink) Damaged(block, "unknown kind");
  if (UsedOf(image) > Capacity()) Damaged(block, "more bytes used than the block holds");
  return pin;
}

// Adds the length check that makes sense for a first block only. With the length capped here, the
// callers' sums of offset and length stay within the BLOB size limit.
PinnedBlock TqrSimpleBlobEngine::ReadFirst(TqrBaseTransaction* t, uint64_t blobNumber, bool forWrite) {
  const uint32_t block = FirstBlock(blobNumber);
  PinnedBlock pin = ReadBlock(t, block, forWrite);
  if (LengthOf(pin.Image()) > static_cast<uint64_t>(qrMaxBlobLength)) Damaged(block, "length of 2 GB or more");
  return pin;
}

// Allocates a block as an empty one: length and used count are zero from the clear, and the chain
// ends here. The caller links it into a chain or hands out its number.
PinnedBlock TqrSimpleBlobEngine::NewBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t kind) {
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(BlockOwnerID), token);
  PinnedBlock pin(image, token);
  // The clear starts at byte 8 to keep the block number at bytes 4 to 7, which AllocateBlock must
  // have left there: the create methods and WriteBlob read it back from the image.
  std::memset(image + 8, 0, access_->GetUsableBlockSize() - 8);
  qrPutLE32(image, qrBlobBlockSignature);
  image[kSimpleBlobKind] = kind;
  qrPutLE32(image + kNext, qrBlobChainEnd);
  return pin;
}

// Returns the block numbers in chain order, the first block in front, each one checked by
// ReadBlock. A file or link BLOB gives a list of one, so DeleteBlob needs no case for the kind.
std::vector<uint32_t> TqrSimpleBlobEngine::ChainBlocks(TqrBaseTransaction* t, uint64_t blobNumber) {
  std::vector<uint32_t> blocks;
  // A chain visits each block once; more steps than the file has blocks
  // means a cycle.
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  for (uint32_t block = FirstBlock(blobNumber); block != qrBlobChainEnd;) {
    if (blocks.size() >= limit) Damaged(block, "the chain does not end");
    PinnedBlock pin = ReadBlock(t, block, false);
    blocks.push_back(block);
    block = NextOf(pin.Image());
  }
  return blocks;
}

// Walks each BLOB's chain and collects faults as text instead of stopping at the first. The map is
// shared by the whole call, so a block used by two BLOBs is found as well as one used twice by the
// same BLOB.
std::vector<std::string> TqrSimpleBlobEngine::VerifyBlobs(TqrBaseTransaction* t,
                                                          const std::vector<TqrBlobToVerify>& blobs) {
  std::vector<std::string> faults;
  std::map<uint32_t, const TqrBlobToVerify*> chainOf;  // block -> the BLOB whose chain holds it
  const uint32_t capacity = Capacity();
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  for (const TqrBlobToVerify& blob : blobs) {
    uint32_t block = 0;
    // Captures block by reference, so a message names the block the walk has reached at that
    // moment.
    auto fault = [&](const std::string& what) {
      faults.push_back(Format("%s: BLOB %d: block %d: %s", {blob.Label, blob.Number, block, what}));
    };
    try {
      block = FirstBlock(blob.Number);
      uint8_t kind = 0;
      uint64_t length = 0, total = 0;
      for (uint32_t steps = 0;; ++steps) {
        PinnedBlock pin = steps == 0 ? ReadFirst(t, blob.Number, false) : ReadBlock(t, block, false);
        const uint8_t* image = pin.Image();
        // A chain that loops back also ends here, reported with the BLOB's own label, because its
        // earlier steps are already in the map.
        if (auto [at, added] = chainOf.emplace(block, &blob); !added) {
          fault(Format("also in the chain of %s", {at->second->Label}));
          break;
        }
        if (steps == 0) {
          kind = image[kSimpleBlobKind];
          length = LengthOf(image);
          // Called for the check alone: a name that runs past the block throws, and the catch
          // below turns that into a fault.
          if (kind == qrBlobKindFile) (void)FileNameOf(image);
          if (kind == qrBlobKindLink) (void)LinkOf(image);
        } else if (image[kSimpleBlobKind] != qrBlobKindOrdinary || LengthOf(image) != 0) {
          fault("a chain block that is not one (a first block's kind or length)");
        }
        const uint32_t next = NextOf(image);
        // Here kind is that of the first block. File and link BLOBs stop after one block and are
        // left out of the byte count below.
        if (kind != qrBlobKindOrdinary) {
          if (next != qrBlobChainEnd) fault("a file or link BLOB with a chain");
          break;
        }
        if (next != qrBlobChainEnd && UsedOf(image) != capacity) fault("a block inside the chain is not full");
        total += UsedOf(image);
        if (next == qrBlobChainEnd) break;
        if (steps + 1 >= limit) {
          fault("the chain does not end");
          break;
        }
        block = next;
      }
      if (kind == qrBlobKindOrdinary && total != length)
        fault(Format("the chain holds %d bytes, the BLOB's length is %d", {total, length}));
    } catch (const EqrBaseException& e) {
      fault(e.what());
    }
  }
  return faults;
}

// --- creation, names ----------------------------------------------------------------------------

void TqrSimpleBlobEngine::CreateBlob(TqrBaseTransaction* t, uint64_t& blobNumber) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  PinnedBlock pin = NewBlock(t, *header, qrBlobKindOrdinary);
  // The new first block's own number becomes the BLOB number, and it stays the same because
  // truncation keeps this block even at length 0.
  blobNumber = qrGetLE32(pin.Image() + 4);
}

void TqrSimpleBlobEngine::CreateFileBlob(TqrBaseTransaction* t, const std::string& fileName, uint64_t& blobNumber) {
  CheckFileBlobName(fileName);
  // The name's length is stored in 16 bits in front of it, hence both limits. The test comes
  // before the allocation, so a refused name uses up no block.
  if (fileName.size() > 0xFFFF || 2 + fileName.size() > Capacity())
    throw EqrSimpleBlobEngineException(qrErrInvalidName, "File BLOB name longer than a block holds: %s",
                                       {fileName.substr(0, 40)});
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  PinnedBlock pin = NewBlock(t, *header, qrBlobKindFile);
  uint8_t* image = pin.Image();
  const auto n = static_cast<uint32_t>(fileName.size());
  qrPutLE16(image + kData, static_cast<uint16_t>(n));
  std::memcpy(image + kData + 2, fileName.data(), n);
  // Not the size of the external file, which GetBlobLength asks for separately. The used count
  // stays 0 for this kind.
  qrPutLE32(image + kSimpleBlobLength, n + 1);
  blobNumber = qrGetLE32(image + 4);
}

// Stores a 32-bit name length, the name and then the two values, all in one block. A name of 5
// characters puts the values at data offsets 9 and 13 and takes 17 bytes, the n + 12 stored as
// length.
void TqrSimpleBlobEngine::CreateLinkBlob(TqrBaseTransaction* t, const std::string& name, uint64_t& blobNumber,
                                         uint32_t value1, uint32_t value2) {
  if (4 + name.size() + 8 > Capacity())
    throw EqrSimpleBlobEngineException(qrErrInvalidName, "Link BLOB name longer than a block holds: %s",
                                       {name.substr(0, 40)});
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  PinnedBlock pin = NewBlock(t, *header, qrBlobKindLink);
  uint8_t* image = pin.Image();
  const auto n = static_cast<uint32_t>(name.size());
  qrPutLE32(image + kData, n);
  std::memcpy(image + kData + 4, name.data(), n);
  qrPutLE32(image + kData + 4 + n, value1);
  qrPutLE32(image + kData + 8 + n, value2);
  qrPutLE32(image + kSimpleBlobLength, n + 12);
  blobNumber = qrGetLE32(image + 4);
}

std::string TqrSimpleBlobEngine::FileNameOf(const uint8_t* image) const {
  const uint32_t n = qrGetLE16(image + kData);
  if (2 + n > Capacity()) Damaged(qrGetLE32(image + 4), "file name beyond the block");
  return std::string(reinterpret_cast<const char*>(image + kData + 2), n);
}

TqrSimpleBlobEngine::Link TqrSimpleBlobEngine::LinkOf(const uint8_t* image) const {
  const uint32_t n = qrGetLE32(image + kData);
  // Widened to 64 bits before adding: a stored length near 2^32 would otherwise wrap around to a
  // small sum and pass.
  if (uint64_t{n} + 12 > Capacity()) Damaged(qrGetLE32(image + 4), "link name beyond the block");
  Link link;
  link.Name.assign(reinterpret_cast<const char*>(image + kData + 4), n);
  link.Value1 = qrGetLE32(image + kData + 4 + n);
  link.Value2 = qrGetLE32(image + kData + 8 + n);
  return link;
}

// Returns false and leaves name untouched when the BLOB is of another kind; an invalid number or
// damaged block throws.
bool TqrSimpleBlobEngine::GetFileBlobName(TqrBaseTransaction* t, std::string& name, uint64_t blobNumber) {
  PinnedBlock pin = ReadFirst(t, blobNumber, false);
  if (pin.Image()[kSimpleBlobKind] != qrBlobKindFile) return false;
  name = FileNameOf(pin.Image());
  return true;
}

bool TqrSimpleBlobEngine::GetLinkBlobInfo(TqrBaseTransaction* t, std::string& name, uint32_t& value1,
                                          uint32_t& value2, uint64_t blobNumber) {
  PinnedBlock pin = ReadFirst(t, blobNumber, false);
  if (pin.Image()[kSimpleBlobKind] != qrBlobKindLink) return false;
  Link link = LinkOf(pin.Image());
  name = std::move(link.Name);
  value1 = link.Value1;
  value2 = link.Value2;
  return true;
}

// --- length and reading -----------------------------------------------------------------------------

int32_t TqrSimpleBlobEngine::GetBlobLength(TqrBaseTransaction* t, int64_t& length, uint64_t blobNumber,
                                           TqrBlobLinkLengthCallback linkCallback, void* userData) {
  PinnedBlock pin = ReadFirst(t, blobNumber, false);
  const uint8_t* image = pin.Image();
  switch (image[kSimpleBlobKind]) {
    case qrBlobKindFile:
      return ExternalFileLength(FileNameOf(image), length);
    case qrBlobKindLink: {
      if (!linkCallback) return qrErrNotSupported;
      const Link link = LinkOf(image);
      // The link was copied out of the image above, so the block can be let go before the callback
      // runs code outside this engine.
      pin.Release();
      return linkCallback(userData, link.Name, length, link.Value1, link.Value2);
    }
    default:
      length = LengthOf(image);
      return 0;
  }
}

// Returns a code for a negative offset or a missing callback but throws for an invalid number or
// damage. A range past the end is cut short, and an offset at or past the end writes nothing and
// returns 0, so the caller has to look at the stream to learn how much came.
int32_t TqrSimpleBlobEngine::ReadBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, uint32_t count,
                                      TqrBlobLinkReadCallback linkCallback, void* userData, TStream& stream) {
  if (offset < 0) return qrErrInvalidBlobOffset;
  PinnedBlock pin = ReadFirst(t, blobNumber, false);
  const uint8_t* image = pin.Image();
  // Comes after ReadFirst, so a read of zero bytes still throws for an invalid BLOB number.
  if (count == 0) return 0;
  if (image[kSimpleBlobKind] == qrBlobKindFile) {
    const std::string name = FileNameOf(image);
    pin.Release();
    return ReadExternalFile(name, offset, count, stream);
  }
  if (image[kSimpleBlobKind] == qrBlobKindLink) {
    if (!linkCallback) return qrErrNotSupported;
    const Link link = LinkOf(image);
    pin.Release();
    return linkCallback(userData, link.Name, offset, stream, count, link.Value1, link.Value2);
  }
  const uint32_t length = LengthOf(image);
  if (offset >= length) return 0;
  auto remaining = static_cast<uint32_t>(std::min<int64_t>(count, length - offset));
  const uint32_t capacity = Capacity();
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  uint64_t before = 0;
  uint32_t block = qrGetLE32(image + 4);
  // Here before is the BLOB offset of the current block's first byte. With a capacity of 1000 and
  // a length of 2500, reading 500 bytes at 1800 skips block one, takes 200 bytes from position 800
  // of block two, then 300 from the start of block three.
  for (uint32_t steps = 0; remaining > 0; ++steps) {
    if (steps >= limit) Damaged(block, "the chain does not end");
    const uint32_t used = UsedOf(image);
    const uint32_t next = NextOf(image);
    // Every block but the last is full: offsets map to blocks directly.
    if (next != qrBlobChainEnd && used != capacity) Damaged(block, "a block inside the chain is not full");
    if (static_cast<uint64_t>(offset) < before + used) {
      const auto at = static_cast<uint32_t>(offset - before);
      const uint32_t n = std::min(used - at, remaining);
      stream.WriteBuffer(image + kData + at, static_cast<int32_t>(n));
      remaining -= n;
      offset += n;
    }
    before += used;
    if (remaining == 0) break;
    if (next == qrBlobChainEnd) Damaged(block, "the chain is shorter than the length");
    block = next;
    pin = ReadBlock(t, block, false);
    // The old pointer belonged to the previous pin, so it must be fetched again after each move.
    image = pin.Image();
  }
  return 0;
}

// --- changes ---------------------------------------------------------------------------------

void TqrSimpleBlobEngine::WriteBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, const void* data,
                                    uint32_t count) {
  PinnedBlock first = ReadFirst(t, blobNumber, true);
  if (first.Image()[kSimpleBlobKind] != qrBlobKindOrdinary) ReadOnly(blobNumber);
  const uint32_t length = LengthOf(first.Image());
  if (offset < 0 || offset > length)
    throw EqrSimpleBlobEngineException(qrErrInvalidBlobOffset,
                                       "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, "
                                       "length %d]",
                                       {access_->GetFileName(), blobNumber, offset, length});
  const int64_t newLength = std::max<int64_t>(length, offset + int64_t{count});
  if (newLength > qrMaxBlobLength) throw EqrSimpleBlobEngineException(qrErrBlobTooLarge);
  if (count == 0) return;
  const uint32_t capacity = Capacity();
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  // The blocks written stay pinned together until the end.
  std::vector<PinnedBlock> held;
  qrOwned<TqrBaseFileHeaderAccess> header;
  uint8_t* image = first.Image();
  uint64_t before = 0;
  // The block that holds the offset: full blocks before it.
  for (uint32_t steps = 0; static_cast<uint64_t>(offset) >= before + capacity; ++steps) {
    const uint32_t next = NextOf(image);
    if (UsedOf(image) != capacity) Damaged(qrGetLE32(image + 4), "a block inside the chain is not full");
    if (next == qrBlobChainEnd) break;  // the end of a full last block: a new block follows
    if (steps >= limit) Damaged(next, "the chain does not end");
    held.push_back(ReadBlock(t, next, true));
    image = held.back().Image();
    before += capacity;
  }
  const auto* from = static_cast<const uint8_t*>(data);
  uint32_t remaining = count;
  // Fills block by block. With a capacity of 1000 and a length of 1500, writing 700 bytes at 1500
  // puts 500 into block two from position 500, then appends a third block for the other 200; the
  // new length is 2200.
  for (;;) {
    auto at = static_cast<uint32_t>(offset - static_cast<int64_t>(before));
    if (at >= capacity) {
      // Past this block: the next one of the chain or a new one.
      const uint32_t next = NextOf(image);
      if (next != qrBlobChainEnd) {
        held.push_back(ReadBlock(t, next, true));
      } else {
        // Opened at the first block that has to be added, so a write that fits the existing chain
        // leaves the file header alone.
        if (!header) header = access_->OpenHeader(t, true);
        held.push_back(NewBlock(t, *header, qrBlobKindOrdinary));
        // Must come before image moves on: it still points to the old last block, whose link now
        // gets the new block's number.
        qrPutLE32(image + kNext, qrGetLE32(held.back().Image() + 4));
      }
      image = held.back().Image();
      before += capacity;
      at = 0;
    }
    const uint32_t n = std::min(capacity - at, remaining);
    std::memcpy(image + kData + at, from, n);
    // An overwrite inside the data keeps the bytes after it in use.
    qrPutLE16(image + kSimpleBlobUsed, static_cast<uint16_t>(std::max(UsedOf(image), at + n)));
    from += n;
    offset += n;
    remaining -= n;
    if (remaining == 0) break;
  }
  // The total is kept in the first block, which has stayed pinned for writing since the start.
  qrPutLE32(first.Image() + kSimpleBlobLength, static_cast<uint32_t>(newLength));
}

// Shortens only: a greater length is refused, and an equal one returns without a change. The
// blocks past the new end go back to the file.
void TqrSimpleBlobEngine::TruncateBlob(TqrBaseTransaction* t, int64_t newLength, uint64_t blobNumber) {
  PinnedBlock first = ReadFirst(t, blobNumber, true);
  uint8_t* image = first.Image();
  // Setting a file BLOB to the length its external file already has counts as done; any other
  // length is refused.
  if (image[kSimpleBlobKind] == qrBlobKindFile) {
    int64_t size = -1;
    if (ExternalFileLength(FileNameOf(image), size) == 0 && size == newLength) return;
    ReadOnly(blobNumber);
  }
  if (image[kSimpleBlobKind] == qrBlobKindLink) ReadOnly(blobNumber);
  const uint32_t length = LengthOf(image);
  if (newLength == length) return;
  if (newLength < 0 || newLength > length)
    throw EqrSimpleBlobEngineException(qrErrInvalidBlobLength,
                                       "Truncate length is greater than length of BLOB [%s, (%d), offset %d, length "
                                       "%d]",
                                       {access_->GetFileName(), blobNumber, newLength, length});
  const uint32_t capacity = Capacity();
  const auto kept = static_cast<uint32_t>(newLength);
  // The last block kept: the one holding byte kept - 1 (the first for 0).
  const uint32_t lastIndex = kept == 0 ? 0 : (kept - 1) / capacity;
  // Collected before the link is cut below, since afterwards the blocks to free could no longer be
  // reached from the first one.
  const std::vector<uint32_t> chain = ChainBlocks(t, blobNumber);
  if (lastIndex >= chain.size()) Damaged(chain.back(), "the chain is shorter than the length");
  // When the first block is also the last one kept, its existing pin is taken over instead of
  // reading the block again.
  PinnedBlock last = lastIndex == 0 ? std::move(first) : ReadBlock(t, chain[lastIndex], true);
  // An empty BLOB uses nothing of its first block, so the next write starts
  // at its beginning and reads see only what that write stored.
  qrPutLE16(last.Image() + kSimpleBlobUsed, static_cast<uint16_t>(kept - lastIndex * capacity));
  qrPutLE32(last.Image() + kNext, qrBlobChainEnd);
  if (lastIndex == 0) {
    qrPutLE32(last.Image() + kSimpleBlobLength, kept);
  } else {
    PinnedBlock head = ReadBlock(t, chain[0], true);
    qrPutLE32(head.Image() + kSimpleBlobLength, kept);
  }
  last.Release();
  if (lastIndex + 1 < chain.size()) {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
    for (size_t i = lastIndex + 1; i < chain.size(); ++i) {
      PinnedBlock pin = ReadBlock(t, chain[i], true);
      header->FreeBlock(t, pin.Image());
    }
  }
}

// Frees the blocks of any kind of BLOB. For a file BLOB this gives back the block with the name
// and does not touch the file it names.
void TqrSimpleBlobEngine::DeleteBlob(TqrBaseTransaction* t, uint64_t blobNumber) {
  // Checked whole before the first block goes back.
  const std::vector<uint32_t> chain = ChainBlocks(t, blobNumber);
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  for (uint32_t block : chain) {
    PinnedBlock pin = ReadBlock(t, block, true);
    header->FreeBlock(t, pin.Image());
  }
}

// Frees an ordinary BLOB of length 0 and returns true. File and link BLOBs count as not empty and
// are kept.
bool TqrSimpleBlobEngine::FreeBlobIfEmpty(TqrBaseTransaction* t, uint64_t blobNumber) {
  {
    // The inner scope ends this read pin before DeleteBlob fetches the same block for writing.
    PinnedBlock pin = ReadFirst(t, blobNumber, false);
    if (pin.Image()[kSimpleBlobKind] != qrBlobKindOrdinary || LengthOf(pin.Image()) != 0) return false;
  }
  DeleteBlob(t, blobNumber);
  return true;
}

}  // namespace qr
