/*
 * Keeps byte streams in a block file, each as a chain of linked blocks whose first block holds the
 * total length. A small section of the file header holds two block numbers: the chain of the DICT
 * stream, and the chain of a map from the other names to their first blocks. The methods by name
 * look up a block number there and hand it to the chain methods, which read, rewrite or free whole
 * chains; the map is itself stored as such a chain. Create must run first, since it finds the
 * section's offset that the methods by name rely on.
 */
#include "storage/tables/qrseStreamEngine.h"
#include "foundation/class_registry.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// Stream block fields.
constexpr uint32_t kStreamNext = 16;
// Set from the caller's kind tag in every block of a chain; nothing here checks it when reading.
constexpr uint32_t kKind = 20;
// Byte count of the whole stream, meaningful in the first block only; later blocks of a chain hold
// 0.
constexpr uint32_t kLength = 24;
// Number of the chain's first block, repeated in every block including the first itself, so that a
// link leading into another chain is noticed.
constexpr uint32_t kFirst = 28;

// This one name has its own header field and is never entered in the map, so each method by name
// tests for it before looking there.
bool IsDict(std::string_view name) { return qrSameText(name, "DICT"); }

// The header section's two fields.
uint8_t* DictField(TqrBaseFileHeaderAccess& header, uint32_t offset) { return header.HeaderImage + offset; }
// Sits right after the DICT field. Both fields hold a first block number, 0 meaning that nothing
// is stored, and the pointers are good only while the header is held.
uint8_t* MapField(TqrBaseFileHeaderAccess& header, uint32_t offset) { return header.HeaderImage + offset + 4; }

}  // namespace

// Given a transaction, the section is cleared, so both fields start at 0; doing that on a file
// that already has streams would lose the only references to their chains. Without one, just the
// offset is looked up.
void TqrSimpleStreamEngine::Create(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access,
                                   TqrBaseTransaction* transaction) {
  SetOwnerFrom(descriptor);
  access_ = access;
  const std::string name = descriptor ? descriptor->GetHeaderSection() : "Stream";
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(transaction, transaction != nullptr);
  if (transaction) {
    sectionOffset_ = header->GetSection(name, qrStreamSectionSize, true, false);
    std::memset(header->HeaderImage + sectionOffset_, 0, qrStreamSectionSize);
  } else {
    sectionOffset_ = header->GetSection(name, qrStreamSectionSize, false, true);
  }
}

void TqrSimpleStreamEngine::RaiseCorrupt(uint32_t block, const char* what) const {
  throw EqrseStreamEngineExcpetion(qrErrCorruptFile, "Stream block %d of %s: %s",
                                   {block, access_->GetFileName(), what});
}

PinnedBlock TqrSimpleStreamEngine::ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) {
  if (!access_->IsValidBlock(block, t))
    throw EqrseStreamEngineExcpetion(qrErrInvalidBlockNumber,
                                     "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                     {access_->GetFileName(), block});
  PinnedBlock pin = access_->GetBlock(t, block, static_cast<int32_t>(BlockOwnerID), forWrite);
  // A block must carry the stream signature and its own number, so a stale or misdirected link is
  // refused before its contents are used.
  if (qrGetLE32(pin.Image()) != qrStreamBlockSignature || qrGetLE32(pin.Image() + 4) != block)
    throw EqrseStreamEngineExcpetion(qrErrNotAStreamBlock,
                                     "Block just read from file is not a valid stream block [%s, block %d]",
                                     {access_->GetFileName(), block});
  return pin;
}

// Links the new block behind the previous one when given, whose image must still be pinned for
// writing. The block's number at byte 4 is already in place after allocation, which is why
// clearing starts at byte 8.
PinnedBlock TqrSimpleStreamEngine::NewBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header,
                                            uint8_t* previous) {
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(BlockOwnerID), token);
  PinnedBlock pin(image, token);
  std::memset(image + 8, 0, access_->GetUsableBlockSize() - 8);
  qrPutLE32(image, qrStreamBlockSignature);
  qrPutLE32(image + kStreamNext, qrStreamChainEnd);
  if (previous) qrPutLE32(previous + kStreamNext, qrGetLE32(image + 4));
  return pin;
}

std::vector<uint32_t> TqrSimpleStreamEngine::ChainBlocks(TqrBaseTransaction* t, uint32_t firstBlock) {
  std::vector<uint32_t> blocks;
  // A chain visits each block once; more steps than the file has blocks
  // means a cycle.
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  uint32_t head = 0;
  for (uint32_t block = firstBlock; block != qrStreamChainEnd;) {
    // Tested before each step: with a limit of 10, a chain of 10 blocks passes and an eleventh
    // step raises.
    if (blocks.size() >= limit) RaiseCorrupt(block, "the chain does not end");
    PinnedBlock pin = ReadBlock(t, block, false);
    // Every block names the chain's first block (a tail's too).
    if (blocks.empty()) head = qrGetLE32(pin.Image() + kFirst);
    if (qrGetLE32(pin.Image() + kFirst) != head) RaiseCorrupt(block, "not of this chain");
    blocks.push_back(block);
    block = qrGetLE32(pin.Image() + kStreamNext);
  }
  return blocks;
}

// The numbers are collected up front, so no link is read from a block already given back. The
// caller must clear or replace its own reference to the chain.
void TqrSimpleStreamEngine::FreeChain(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t firstBlock) {
  // Checked whole before the first block goes back.
  for (uint32_t block : ChainBlocks(t, firstBlock)) {
    PinnedBlock pin = ReadBlock(t, block, true);
    header.FreeBlock(t, pin.Image());
  }
}

// For chains whose first block the caller keeps; the header section's fields are left alone.
void TqrSimpleStreamEngine::FreeStream(TqrBaseTransaction* t, uint32_t firstBlock) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  FreeChain(t, *header, firstBlock);
}

// The target is emptied before anything is checked, so after an exception its old content is gone.
// On success it is positioned at its start.
void TqrSimpleStreamEngine::ReadStream(TqrBaseTransaction* t, uint32_t firstBlock, TStream& stream) {
  stream.SetSize(0);
  stream.SetPosition(0);
  const uint32_t data = access_->GetUsableBlockSize() - qrStreamBlockHeaderSize;
  const std::vector<uint32_t> blocks = ChainBlocks(t, firstBlock);
  uint32_t remaining = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    PinnedBlock pin = ReadBlock(t, blocks[i], false);
    if (i == 0) {
      remaining = qrGetLE32(pin.Image() + kLength);
      // Multiplied in 64 bits so a long chain cannot wrap. With 1000 data bytes per block and 3
      // blocks, a length of 3000 passes and 3001 raises before any byte is copied.
      if (uint64_t{remaining} > uint64_t{data} * blocks.size()) RaiseCorrupt(blocks[0], "length beyond its chain");
    }
    const uint32_t n = std::min(remaining, data);
    stream.WriteBuffer(pin.Image() + qrStreamBlockHeaderSize, static_cast<int32_t>(n));
    remaining -= n;
    if (remaining == 0) break;
  }
  if (remaining != 0) RaiseCorrupt(firstBlock, "chain shorter than its length");
  stream.SetPosition(0);
}

// When isNew is set, firstBlock receives the new number and the caller must store it. Otherwise
// the first block is kept and only the blocks behind it are replaced, so references to the stream
// stay valid.
void TqrSimpleStreamEngine::WriteChain(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t& firstBlock,
                                       TStream& stream, bool isNew, uint32_t kindTag) {
  const int64_t size = stream.GetSize();
  // Refused before any block is touched; the limit also keeps every count within the int32_t that
  // the stream calls take.
  if (size < 0 || size > 0x7FFFFFFF) RaiseCorrupt(firstBlock, "stream too large");
  const uint32_t data = access_->GetUsableBlockSize() - qrStreamBlockHeaderSize;
  stream.SetPosition(0);
  PinnedBlock pin;
  if (isNew) {
    pin = NewBlock(t, header, nullptr);
    firstBlock = qrGetLE32(pin.Image() + 4);
  } else {
    pin = ReadBlock(t, firstBlock, true);
    const uint32_t next = qrGetLE32(pin.Image() + kStreamNext);
    // The tail can be freed as a chain of its own, because the check compares its blocks with one
    // another and not with the tail's starting block. The link is then cut, or a shorter content
    // would still lead to freed blocks.
    if (next != qrStreamChainEnd) FreeChain(t, header, next);
    qrPutLE32(pin.Image() + kStreamNext, qrStreamChainEnd);
  }
  const uint32_t first = firstBlock;
  auto remaining = static_cast<uint32_t>(size);
  qrPutLE32(pin.Image() + kLength, remaining);
  // Runs at least once, so an empty stream still owns one block, with length 0. With 1000 data
  // bytes per block, 2500 bytes fill blocks of 1000, 1000 and 500, while 2000 bytes take exactly
  // two, as the end is tested before allocating.
  for (bool head = true;; head = false) {
    uint8_t* image = pin.Image();
    qrPutLE32(image + kKind, kindTag);
    qrPutLE32(image + kFirst, first);
    if (!head) qrPutLE32(image + kLength, 0);
    const uint32_t n = std::min(remaining, data);
    stream.ReadBuffer(image + qrStreamBlockHeaderSize, static_cast<int32_t>(n));
    // A kept first block may hold an older, longer content.
    std::memset(image + qrStreamBlockHeaderSize + n, 0, data - n);
    remaining -= n;
    if (remaining == 0) break;
    // The old block stays pinned until the assignment, so its link can be written while the new
    // one is being made.
    pin = NewBlock(t, header, image);
  }
}

void TqrSimpleStreamEngine::WriteStream(TqrBaseTransaction* t, uint32_t& firstBlock, TStream& stream, bool isNew,
                                        uint32_t kindTag) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  WriteChain(t, *header, firstBlock, stream, isNew, kindTag);
}

// --- the stream map ---------------------------------------------------------------------------

TqrSimpleStreamEngine::StreamMap TqrSimpleStreamEngine::ReadMap(TqrBaseTransaction* t, uint32_t mapBlock) {
  StreamMap map;
  if (mapBlock == 0) return map;
  qrOwned<TqrMemoryStream> content(qr::create<TqrMemoryStream>());
  ReadStream(t, mapBlock, *content);
  const auto* p = static_cast<const uint8_t*>(content->Memory());
  const auto size = static_cast<size_t>(content->GetSize());
  if (size < 4) RaiseCorrupt(mapBlock, "stream map without its count");
  const uint32_t count = qrGetLE32(p);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // The first test guards reading the length byte, the second the whole entry. A three-letter
    // name at offset 4 needs 1 + 3 + 4 bytes, so it ends at 12, where the next entry starts.
    if (at + 1 > size || at + 1 + p[at] + 4 > size) RaiseCorrupt(mapBlock, "stream map entry beyond its data");
    const size_t len = p[at];
    std::string name(reinterpret_cast<const char*>(p + at + 1), len);
    map.emplace_back(std::move(name), qrGetLE32(p + at + 1 + len));
    at += 1 + len + 4;
  }
  return map;
}

// Rewrites the whole map and updates the header field. An empty map is not stored at all: its
// chain is freed and the field goes back to 0.
void TqrSimpleStreamEngine::WriteMap(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, const StreamMap& map) {
  uint8_t* field = MapField(header, sectionOffset_);
  uint32_t mapBlock = qrGetLE32(field);
  if (map.empty()) {
    if (mapBlock) FreeChain(t, header, mapBlock);
    qrPutLE32(field, 0);
    return;
  }
  qrOwned<TqrMemoryStream> content(qr::create<TqrMemoryStream>());
  uint8_t word[4];
  qrPutLE32(word, static_cast<uint32_t>(map.size()));
  content->WriteBuffer(word, 4);
  for (const auto& [name, block] : map) {
    // The length is stored in a single byte, so a name must not exceed 255 characters.
    const auto len = static_cast<uint8_t>(name.size());
    content->WriteBuffer(&len, 1);
    content->WriteBuffer(name.data(), len);
    qrPutLE32(word, block);
    content->WriteBuffer(word, 4);
  }
  WriteChain(t, header, mapBlock, *content, mapBlock == 0, qrStreamKindMap);
  qrPutLE32(field, mapBlock);
}

// --- by name ----------------------------------------------------------------------------------

int32_t TqrSimpleStreamEngine::GetStreamNames(TqrBaseTransaction* t, std::vector<std::string>& names) {
  names.clear();
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  const uint32_t dict = qrGetLE32(DictField(*header, sectionOffset_));
  const uint32_t mapBlock = qrGetLE32(MapField(*header, sectionOffset_));
  // Both numbers are copied out first, so the header is let go before the map's blocks are read.
  header.reset();
  for (auto& entry : ReadMap(t, mapBlock)) names.push_back(std::move(entry.first));
  if (dict) names.emplace_back("DICT");
  return 0;
}

int32_t TqrSimpleStreamEngine::ReadStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  const uint32_t dict = qrGetLE32(DictField(*header, sectionOffset_));
  const uint32_t mapBlock = qrGetLE32(MapField(*header, sectionOffset_));
  header.reset();
  uint32_t first = 0;
  if (IsDict(name)) {
    first = dict;
  } else {
    for (const auto& [n, block] : ReadMap(t, mapBlock))
      if (qrSameText(n, name)) first = block;
  }
  // Covers a DICT never written as well as a name not in the map; the target stream has not been
  // touched yet.
  if (first == 0) return qrErrObjectNotFound;
  ReadStream(t, first, stream);
  return 0;
}

int32_t TqrSimpleStreamEngine::WriteStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) {
  if (name.size() > qrMaxStreamNameLength)
    throw EqrseStreamEngineExcpetion(qrErrInvalidName, "Stream name longer than %d characters: %s",
                                     {int(qrMaxStreamNameLength), name.substr(0, 40)});
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  if (IsDict(name)) {
    uint8_t* field = DictField(*header, sectionOffset_);
    uint32_t first = qrGetLE32(field);
    WriteChain(t, *header, first, stream, first == 0, qrStreamKindDict);
    qrPutLE32(field, first);
    return 0;
  }
  StreamMap map = ReadMap(t, qrGetLE32(MapField(*header, sectionOffset_)));
  // The binary search relies on the map being stored in qrCompareIdent order, which inserting at
  // the position found preserves.
  auto it = std::lower_bound(map.begin(), map.end(), name,
                             [](const auto& entry, std::string_view n) { return qrCompareIdent(entry.first, n) < 0; });
  if (it != map.end() && qrSameText(it->first, name)) {
    // The first block stays the same, so the map entry remains right and the map need not be
    // written.
    WriteChain(t, *header, it->second, stream, false, qrStreamKindUser);
    return 0;
  }
  uint32_t first = 0;
  // The chain is written before the map names it, so a failure here leaves the stored map as it
  // was.
  WriteChain(t, *header, first, stream, true, qrStreamKindUser);
  map.insert(it, {std::string(name), first});
  WriteMap(t, *header, map);
  return 0;
}

int32_t TqrSimpleStreamEngine::DeleteStreamByName(TqrBaseTransaction* t, std::string_view name) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  if (IsDict(name)) {
    uint8_t* field = DictField(*header, sectionOffset_);
    const uint32_t first = qrGetLE32(field);
    if (first == 0) return qrErrObjectNotFound;
    FreeChain(t, *header, first);
    qrPutLE32(field, 0);
    return 0;
  }
  StreamMap map = ReadMap(t, qrGetLE32(MapField(*header, sectionOffset_)));
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return qrSameText(entry.first, name); });
  if (it == map.end()) return qrErrObjectNotFound;
  FreeChain(t, *header, it->second);
  map.erase(it);
  // Removing the last name leaves the map empty, and its own chain is then freed too.
  WriteMap(t, *header, map);
  return 0;
}

}  // namespace qr
