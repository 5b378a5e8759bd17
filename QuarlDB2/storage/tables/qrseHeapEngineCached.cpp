/*
 * Stores variable-length items in data blocks of a file and keeps a chain of management blocks
 * that lists the data blocks with enough free space to be worth another look. Adding, resizing and
 * freeing first record the transaction with Begin, then call the block heap, whose change report
 * comes back through OnBlockChanged and updates the lists. The lists are mirrored in memory three
 * ways (by management block, by data block number, by free space), and these mirrors must change
 * together with the block images. EnsureCache has to run before the mirrors are read, because a
 * finished transaction level can make them stale.
 */
#include "storage/tables/qrseHeapEngineCached.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

constexpr const char* kCachedHeapModule = "qrseHeapEngineCached";
// Byte offsets in a management block, after the signature at 0 and the block's own number at 4:
// the next management block (0 ends the chain), a 16-bit entry count, then entries of 6 bytes, a
// 32-bit data block number followed by its 16-bit free space.
constexpr uint32_t kHeapNext = 16;
constexpr uint32_t kCount = 20;
constexpr uint32_t kEntries = 22;

}  // namespace

// The cast and the null test come first because the second check needs the block heap descriptor
// to find out which engine must accept it.
void TqrCachedHeapEngine::CheckDescriptor(TqrDictionaryItem& descriptor) {
  auto* heap = dynamic_cast<TqrBaseHeapDescriptor*>(&descriptor);
  if (!heap || !heap->GetBlockHeapDescriptor())
    throw ExceptionType(qrErrInvalidDescriptor, "A block heap descriptor is required");
  TqrBaseBlockHeapDescriptor* blockHeap = heap->GetBlockHeapDescriptor();
  CheckDescriptorOf<TqrBaseBlockHeapEngine>(blockHeap->GetEngine(), *blockHeap);
}

// Takes ownership of headerHandler at once, so a failed check still destroys it. The handler must
// be in place before the block heap is built, since the header size it reports goes into the block
// layout.
void TqrCachedHeapEngine::Create(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access,
                                 TqrObject* headerHandler) {
  qrOwned<TqrObject> handler(headerHandler);
  QR_CHECK(access && handler && handler->Is<TqrHeapHeaderHandler>(), kCachedHeapModule);
  handler_.reset(static_cast<TqrHeapHeaderHandler*>(handler.release()));
  handler_->HeapEngine = this;
  access_ = access;
  SetOwnerFrom(descriptor);
  if (!descriptor || !descriptor->GetBlockHeapDescriptor())
    throw ExceptionType(qrErrInvalidDescriptor, "A block heap descriptor is required");
  headerSize_ = handler_->GetHeaderSize();
  const uint32_t usable = access_->GetUsableBlockSize();
  blockHeap_ = TqrBaseBlockHeapEngine::CreateEngine(descriptor->GetBlockHeapDescriptor(), usable, headerSize_);
  // The block heap reports changes without naming a transaction; OnBlockChanged takes it from
  // current_, which is why the public item methods start with Begin.
  blockHeap_->OnBlockChanged = [this](uint8_t* block, uint16_t live, uint16_t chunk, uint16_t fragmented) {
    OnBlockChanged(block, live, chunk, fragmented);
  };
  // A usable size of 4096 gives (4096 - 22) / 6 = 679 entries per management block. The cap keeps
  // the number within the 16-bit count field.
  entriesPerManagement_ = static_cast<uint16_t>(std::min<uint32_t>((usable - kEntries) / 6, 0xFFFF));
}

void TqrCachedHeapEngine::BeforeDestruction() {
  blockHeap_.reset();
  handler_.reset();
  TqrBaseHeapEngine::BeforeDestruction();
}

// --- blocks and the cache -------------------------------------------------------------------

PinnedBlock TqrCachedHeapEngine::ReadHeapBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite,
                                               uint32_t signature) {
  // Zero ends the management chain and means "no block" in the searches, so it is refused here
  // even before the file is asked.
  if (block == 0 || !access_->IsValidBlock(block, t))
    throw ExceptionType(qrErrInvalidBlockNumber,
                        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                        {access_->GetFileName(), block});
  PinnedBlock pin = access_->GetBlock(t, block, static_cast<int32_t>(BlockOwnerID), forWrite);
  // The block must carry the expected kind's signature and its own number. This catches a stale
  // address that now leads to another kind of block, and an image that was written to the wrong
  // place.
  if (qrGetLE32(pin.Image()) != signature || qrGetLE32(pin.Image() + 4) != block)
    throw ExceptionType(qrErrNotAHeapBlock, "Block just read from file is not a valid heap block [%s, block %d]",
                        {access_->GetFileName(), block});
  return pin;
}

void TqrCachedHeapEngine::Damaged(uint32_t block, const char* what) const {
  throw ExceptionType(qrErrCorruptFile, "The heap of %s is damaged at block %d: %s",
                      {access_->GetFileName(), block, what});
}

// Keeps the original error code, so callers can still tell the cases apart, and adds the file and
// block that the block heap does not know.
void TqrCachedHeapEngine::RaiseInBlock(const EqrBaseException& e, uint32_t block) const {
  throw ExceptionType(e.ErrorCode, "%s [%s, block %d]", {e.GetErrorText(), access_->GetFileName(), block});
}

// Calls Begin so that a change the caller then makes through the block heap is reported under this
// transaction.
PinnedBlock TqrCachedHeapEngine::ReadDataBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) {
  Begin(t);
  return ReadHeapBlock(t, block, forWrite, qrHeapDataBlockSignature);
}

void TqrCachedHeapEngine::Begin(TqrBaseTransaction* t) { current_ = t; }

// Also resets cacheLoaded_, which forces the next EnsureCache to read the chain again.
void TqrCachedHeapEngine::ClearCache() {
  cache_.clear();
  byBlock_.Clear();
  byFree_.clear();
  firstWithRoom_ = NoManagementWithRoom;
  cacheLoaded_ = false;
}

void TqrCachedHeapEngine::EnsureCache(TqrBaseTransaction* t) {
  // A level that ended (committed or rolled back, also nested) may have taken
  // management-block changes with it: the cache is only trusted for the very
  // transaction state that loaded it.  Without a transaction (the committed
  // state, which any commit moves) it is never trusted.
  if (t && cacheLoaded_ && cacheTransaction_ == t && cacheNumber_ == t->TransactionNumber &&
      cacheEpoch_ == t->LevelEpoch)
    return;
  LoadCache(t);
}

// Walks the chain from the header and rebuilds the three mirrors. cacheLoaded_ is set last, so an
// exception half way leaves a partial cache that the next EnsureCache discards.
void TqrCachedHeapEngine::LoadCache(TqrBaseTransaction* t) {
  ClearCache();
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  uint32_t block = handler_->GetFirstManagementBlock(*header);
  header.reset();
  std::set<uint32_t> seen;
  while (block != 0) {
    // A block met twice means the chain is circular and would never end. The size limit keeps
    // management indexes below NoManagementWithRoom, which is reserved for "none".
    if (!seen.insert(block).second || cache_.size() >= NoManagementWithRoom)
      throw ExceptionType(qrErrCorruptFile, "The management chain of the heap in %s loops at block %d",
                          {access_->GetFileName(), block});
    PinnedBlock pin = ReadHeapBlock(t, block, false, qrHeapManagementBlockSignature);
    const uint8_t* image = pin.Image();
    const uint32_t count = qrGetLE16(image + kCount);
    if (count > entriesPerManagement_)
      throw ExceptionType(qrErrCorruptFile, "Management block %d of %s holds too many entries",
                          {block, access_->GetFileName()});
    const auto m = static_cast<uint32_t>(cache_.size());
    ManagementCache& mc = cache_.emplace_back(ManagementCache{block, {}});
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t data = qrGetLE32(image + kEntries + 6 * i);
      const uint16_t free = qrGetLE16(image + kEntries + 6 * i + 4);
      if (!access_->IsValidBlock(data, t))
        throw ExceptionType(qrErrCorruptFile, "Management block %d of %s lists block %d, outside the file",
                            {block, access_->GetFileName(), data});
      // A data block may have one entry only: byBlock_ holds a single position per block, so a
      // second entry could never be updated or removed.
      if (!byBlock_.Insert(data, Position{m, i}))
        throw ExceptionType(qrErrCorruptFile, "Data block %d is listed twice in the heap of %s",
                            {data, access_->GetFileName()});
      mc.Entries.emplace_back(data, free);
      byFree_.emplace(free, data);
    }
    block = qrGetLE32(image + kHeapNext);
  }
  RecomputeFirstWithRoom();
  cacheLoaded_ = true;
  cacheTransaction_ = t;
  cacheNumber_ = t ? t->TransactionNumber : 0;
  cacheEpoch_ = t ? t->LevelEpoch : 0;
}

// Compares the pointer alone, so the cache goes whatever level or number it was loaded under; a
// cache loaded under another transaction stays.
void TqrCachedHeapEngine::DropTransactionCache(TqrBaseTransaction* t) {
  if (cacheTransaction_ == t) ClearCache();
}

// Finds the lowest management block with a free entry slot, so new entries fill gaps near the
// start of the chain before it grows.
void TqrCachedHeapEngine::RecomputeFirstWithRoom() {
  firstWithRoom_ = NoManagementWithRoom;
  for (size_t m = 0; m < cache_.size(); ++m) {
    if (cache_[m].Entries.size() < entriesPerManagement_) {
      firstWithRoom_ = static_cast<uint16_t>(m);
      return;
    }
  }
}

// byFree_ is ordered by free space, then block number, so its last element has the most room; if
// that is too small, no listed block fits. With (120, 9), (300, 4) and (300, 7), a need of 200
// gives block 7 and a need of 301 gives 0. The cache must be current.
uint32_t TqrCachedHeapEngine::BestListedBlock(uint32_t need) const {
  if (byFree_.empty()) return 0;
  const auto& best = *byFree_.rbegin();
  return best.first >= need ? best.second : 0;
}

// --- data blocks ------------------------------------------------------------------------------

uint32_t TqrCachedHeapEngine::NewDataBlock(TqrBaseTransaction* t, PinnedBlock& pin) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  TqrReleaseToken token;
  uint8_t* image = header->AllocateBlock(t, static_cast<int32_t>(BlockOwnerID), token);
  PinnedBlock fresh(image, token);
  const uint32_t block = qrGetLE32(image + 4);
  try {
    // Clearing starts at offset 8 to keep the block number at offset 4, which ReadHeapBlock later
    // compares.
    std::memset(image + 8, 0, access_->GetUsableBlockSize() - 8);
    qrPutLE32(image, qrHeapDataBlockSignature);
    blockHeap_->InitBlock(image);
    handler_->InitDataBlock(t, *header, image);
  } catch (...) {
    // A block that could not be set up is handed back before the error goes on, as nothing refers
    // to it yet.
    header->FreeBlock(t, image);
    throw;
  }
  pin = std::move(fresh);
  return block;
}

// The handler sees the block while it is still allocated; after FreeBlock the image no longer
// belongs to the heap.
void TqrCachedHeapEngine::ReleaseBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint8_t* block) {
  handler_->ReleaseDataBlock(t, header, block);
  header.FreeBlock(t, block);
}

// --- the block heap's reports -----------------------------------------------------------------

void TqrCachedHeapEngine::OnBlockChanged(uint8_t* image, uint16_t liveCount, uint16_t freeChunk,
                                         uint16_t fragmented) {
  TqrBaseTransaction* t = current_;
  QR_CHECK(t != nullptr, kCachedHeapModule);
  const uint32_t free = uint32_t{freeChunk} + fragmented;
  QR_CHECK(free == blockHeap_->GetFreeSpace(image), kCachedHeapModule);
  const uint32_t block = qrGetLE32(image + 4);
  EnsureCache(t);
  if (const Position* listed = byBlock_.Find(block)) {
    // Copied, because RemoveEntry changes byBlock_ and would leave the pointer pointing at altered
    // data.
    const Position at = *listed;
    std::pair<uint32_t, uint16_t>& entry = cache_[at.first].Entries[at.second];
    if (entry.second == free) return;
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
    if (liveCount > 0 && free >= ListThreshold) {
      PinnedBlock m = ReadHeapBlock(t, cache_[at.first].Block, true, qrHeapManagementBlockSignature);
      // A count that differs from the mirror shows that the block was changed by someone else;
      // writing by the cached position could then overwrite another block's entry.
      if (qrGetLE16(m.Image() + kCount) != cache_[at.first].Entries.size())
        Damaged(cache_[at.first].Block, "a management block changed under the heap (shared with another)");
      qrPutLE16(m.Image() + kEntries + 6 * at.second + 4, static_cast<uint16_t>(free));
      // The free space is part of the set's key, so the old pair has to be erased while
      // entry.second still has the old value.
      byFree_.erase({entry.second, block});
      entry.second = static_cast<uint16_t>(free);
      byFree_.emplace(entry.second, block);
      return;
    }
    // The entry goes first, so the list does not name a block that has already been given back.
    RemoveEntry(t, *header, at);
    if (liveCount == 0) ReleaseBlock(t, *header, image);
    return;
  }
  // A block too full to be listed can lose its last item in one step, for example when a single
  // large item filled it. There is no entry to remove then.
  if (liveCount == 0) {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
    ReleaseBlock(t, *header, image);
    return;
  }
  if (free < ListThreshold) return;
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  AppendEntry(t, *header, block, static_cast<uint16_t>(free));
}

// Removes an entry by moving the last one into its place, in the image and in the mirrors alike,
// so entries stay dense and their order carries no meaning. Removing index 1 of A, B, C, D leaves
// A, D, C with a count of 3, and D's position becomes 1.
void TqrCachedHeapEngine::RemoveEntry(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, Position at) {
  ManagementCache& mc = cache_[at.first];
  PinnedBlock m = ReadHeapBlock(t, mc.Block, true, qrHeapManagementBlockSignature);
  uint8_t* image = m.Image();
  if (qrGetLE16(image + kCount) != mc.Entries.size())
    Damaged(mc.Block, "a management block changed under the heap (shared with another)");
  // Copies the pair, since its slot may be overwritten below.
  const auto [block, free] = mc.Entries[at.second];
  byBlock_.Erase(block);
  byFree_.erase({free, block});
  const auto last = static_cast<uint32_t>(mc.Entries.size() - 1);
  if (at.second != last) {
    mc.Entries[at.second] = mc.Entries[last];
    byBlock_.Set(mc.Entries[at.second].first, at);
    std::memcpy(image + kEntries + 6 * at.second, image + kEntries + 6 * last, 6);
  }
  mc.Entries.pop_back();
  std::memset(image + kEntries + 6 * last, 0, 6);
  qrPutLE16(image + kCount, static_cast<uint16_t>(last));
  // Unpinned here because FreeTrailingManagementBlocks may read this same block again and free it.
  m.Release();
  // NoManagementWithRoom is above every real index, so this also covers the case where all
  // management blocks were full.
  if (at.first < firstWithRoom_) firstWithRoom_ = static_cast<uint16_t>(at.first);
  // An empty block in the middle stays in the chain to be refilled; taking it out would shift the
  // indexes stored in byBlock_.
  if (mc.Entries.empty() && at.first + 1 == cache_.size()) FreeTrailingManagementBlocks(t, header);
}

void TqrCachedHeapEngine::AppendEntry(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header, uint32_t block,
                                      uint16_t free) {
  // Must come before the reference to the cache element is taken, because a new management block
  // grows cache_ and can move its elements.
  if (firstWithRoom_ == NoManagementWithRoom) NewManagementBlock(t, header);
  const uint32_t mi = firstWithRoom_;
  ManagementCache& mc = cache_[mi];
  PinnedBlock m = ReadHeapBlock(t, mc.Block, true, qrHeapManagementBlockSignature);
  uint8_t* image = m.Image();
  QR_CHECK(mc.Entries.size() < entriesPerManagement_, kCachedHeapModule);
  if (qrGetLE16(image + kCount) != mc.Entries.size())
    Damaged(mc.Block, "a management block changed under the heap (shared with another)");
  const auto ei = static_cast<uint32_t>(mc.Entries.size());
  qrPutLE32(image + kEntries + 6 * ei, block);
  qrPutLE16(image + kEntries + 6 * ei + 4, free);
  qrPutLE16(image + kCount, static_cast<uint16_t>(ei + 1));
  mc.Entries.emplace_back(block, free);
  (void)byBlock_.Insert(block, Position{mi, ei});
  byFree_.emplace(free, block);
  // The block only stops being the first with room when this entry filled it, so the search is not
  // needed otherwise.
  if (mc.Entries.size() == entriesPerManagement_) RecomputeFirstWithRoom();
}

uint32_t TqrCachedHeapEngine::NewManagementBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header) {
  // Indexes are 16 bits with 0xFFFF for "none": one more block could not be
  // told apart from it.
  if (cache_.size() >= NoManagementWithRoom)
    throw ExceptionType(qrErrTableFull, "The heap of %s has no room for another management block",
                        {access_->GetFileName()});
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(BlockOwnerID), token);
  PinnedBlock pin(image, token);
  const uint32_t block = qrGetLE32(image + 4);
  std::memset(image + 8, 0, access_->GetUsableBlockSize() - 8);
  qrPutLE32(image, qrHeapManagementBlockSignature);
  // The new block is linked at the tail: through the last block's next field, or through the
  // header when the chain is empty. Both must still be 0, or an existing chain would be cut off.
  if (!cache_.empty()) {
    PinnedBlock last = ReadHeapBlock(t, cache_.back().Block, true, qrHeapManagementBlockSignature);
    QR_CHECK(qrGetLE32(last.Image() + kHeapNext) == 0, kCachedHeapModule);
    qrPutLE32(last.Image() + kHeapNext, block);
  } else {
    QR_CHECK(handler_->GetFirstManagementBlock(header) == 0, kCachedHeapModule);
    handler_->SetFirstManagementBlock(header, block);
  }
  cache_.push_back(ManagementCache{block, {}});
  firstWithRoom_ = static_cast<uint16_t>(cache_.size() - 1);
  RecomputeFirstWithRoom();
  return block;
}

// Frees empty management blocks from the end backwards, then ends the chain at the last one kept.
// With 10 -> 20 -> 30 and both 20 and 30 empty, both are freed and 10 gets next 0. Callers must
// make sure that the last block is empty: if nothing is freed, the check on the next field fails.
void TqrCachedHeapEngine::FreeTrailingManagementBlocks(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header) {
  while (!cache_.empty() && cache_.back().Entries.empty()) {
    PinnedBlock m = ReadHeapBlock(t, cache_.back().Block, true, qrHeapManagementBlockSignature);
    header.FreeBlock(t, m.Image());
    cache_.pop_back();
  }
  if (!cache_.empty()) {
    PinnedBlock last = ReadHeapBlock(t, cache_.back().Block, true, qrHeapManagementBlockSignature);
    QR_CHECK(qrGetLE32(last.Image() + kHeapNext) != 0, kCachedHeapModule);
    qrPutLE32(last.Image() + kHeapNext, 0);
  } else {
    handler_->SetFirstManagementBlock(header, 0);
  }
  // The remembered index may belong to a block just freed; AppendEntry would then reach past the
  // end of cache_.
  if (firstWithRoom_ != NoManagementWithRoom && firstWithRoom_ >= cache_.size()) RecomputeFirstWithRoom();
}

// --- items ------------------------------------------------------------------------------------

uint8_t* TqrCachedHeapEngine::CopyPieces(uint8_t* to, uint32_t room, std::span<const TqrHeapPiece> pieces,
                                         const uint8_t* keep) {
  uint32_t at = 0;
  for (const TqrHeapPiece& p : pieces) {
    if (at >= room) break;
    const uint32_t n = std::min(p.Length, room - at);
    if (p.Data) {
      std::memcpy(to + at, p.Data, n);
    } else if (keep && keep != to) {
      std::memmove(to + at, keep + at, n);
    }
    at += n;
  }
  return to;
}

// Stores the item whole and returns its address, or 0 when it is empty or larger than one segment
// can be. The sum is 64 bits wide so that large piece lengths cannot wrap round to a small total.
uint64_t TqrCachedHeapEngine::AddItem(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces) {
  Begin(t);
  uint64_t total = 0;
  for (const TqrHeapPiece& p : pieces) total += p.Length;
  if (total == 0 || total > blockHeap_->MaxSegmentSpace) return 0;
  EnsureCache(t);
  PinnedBlock pin;
  uint32_t block = BestListedBlock(static_cast<uint32_t>(total));
  if (block != 0) {
    pin = ReadHeapBlock(t, block, true, qrHeapDataBlockSignature);
  } else {
    block = NewDataBlock(t, pin);
  }
  uint32_t segment = 0;
  uint8_t* data = nullptr;
  try {
    // Allocation triggers OnBlockChanged, which may change or remove the block's entry; the pin
    // keeps the image usable for the copy that follows.
    data = blockHeap_->AllocateSegment(pin.Image(), static_cast<uint32_t>(total), segment);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, block);
  }
  // A new block always has the room; a listed one has what its entry says
  // unless the entry is damaged.
  if (!data) Damaged(block, "listed with more free space than it holds");
  CopyPieces(data, static_cast<uint32_t>(total), pieces, nullptr);
  return qrHeapItemAddress(block, segment);
}

// Stores as much of the item as one block takes and reports the length in size, which is base plus
// a whole number of units. Returns 0 when even minimum exceeds the largest segment. Callers must
// compare size with the total to learn whether a rest remains.
uint64_t TqrCachedHeapEngine::AddItemPart(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces,
                                          bool wholeOrNothing, uint32_t unit, uint32_t base, uint32_t& size,
                                          uint32_t minimum) {
  Begin(t);
  size = 0;
  // Since the length chosen below is at least minimum, this guarantees at least one whole unit
  // after base.
  QR_CHECK(unit > 0 && minimum >= base + unit, kCachedHeapModule);
  uint64_t total = 0;
  for (const TqrHeapPiece& p : pieces) total += p.Length;
  uint64_t want = std::max<uint64_t>(total, minimum);
  const uint32_t max = blockHeap_->MaxSegmentSpace;
  EnsureCache(t);
  PinnedBlock pin;
  uint32_t block = 0;
  if (want <= max && !byFree_.empty()) {
    const auto& best = *byFree_.rbegin();
    // wholeOrNothing turns down a listed block that would cut the item short, and a new block is
    // then used instead.
    if (best.first >= minimum && !(wholeOrNothing && best.first < want)) {
      block = best.second;
      want = std::min<uint64_t>(want, best.first);
    }
  }
  if (block != 0) {
    pin = ReadHeapBlock(t, block, true, qrHeapDataBlockSignature);
  } else if (minimum <= max) {
    block = NewDataBlock(t, pin);
    want = std::min<uint64_t>(want, max);
  } else {
    return 0;
  }
  // With base 20, unit 50 and 333 bytes available, (333 - 20) / 50 gives 6 units and a size of
  // 320; the odd 13 bytes are not allocated.
  size = base + unit * ((static_cast<uint32_t>(want) - base) / unit);
  uint32_t segment = 0;
  uint8_t* data = nullptr;
  try {
    data = blockHeap_->AllocateSegment(pin.Image(), size, segment);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, block);
  }
  if (!data) Damaged(block, "listed with more free space than it holds");
  CopyPieces(data, size, pieces, nullptr);
  return qrHeapItemAddress(block, segment);
}

// Tries to resize within the block first and otherwise moves the item, so the returned address can
// differ from the old one. On 0 nothing fitted and the old item is still there. After a move the
// caller must not use image again, as freeing the block's last item gives the block back.
uint64_t TqrCachedHeapEngine::ResizeItem(TqrBaseTransaction* t, uint8_t* image, bool wholeOrNothing, uint32_t unit,
                                         uint32_t base, uint32_t& size, uint32_t minimum,
                                         std::span<const TqrHeapPiece> pieces, uint32_t segment) {
  Begin(t);
  size = 0;
  QR_CHECK(unit > 0, kCachedHeapModule);
  uint64_t total = 0;
  for (const TqrHeapPiece& p : pieces) total += p.Length;
  const uint64_t want = std::max<uint64_t>(total, minimum);
  QR_CHECK(want >= base && (want - base) % unit == 0, kCachedHeapModule);
  const uint32_t max = blockHeap_->MaxSegmentSpace;
  const uint32_t block = qrGetLE32(image + 4);
  const auto inPlace = static_cast<uint32_t>(std::min<uint64_t>(want, max));
  if (uint8_t* data = ResizeItemInPlace(t, image, segment, inPlace)) {
    size = inPlace;
    CopyPieces(data, size, pieces, data);
    return qrHeapItemAddress(block, segment);
  }
  // Another block: the pieces without data come from the old item.
  uint16_t oldLength = 0;
  const uint8_t* old = nullptr;
  try {
    old = blockHeap_->GetSegment(image, segment, oldLength);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, block);
  }
  // The old bytes are copied out because the new item may be allocated in this same block, and its
  // layout may change under the pointer. The padding with zeros lets a piece without data reach
  // past the old length without reading outside the buffer.
  std::vector<uint8_t> keep(old, old + oldLength);
  keep.resize(std::max<size_t>(keep.size(), static_cast<size_t>(want)));
  // The raised minimum meets the precondition of AddItemPart, which asks for room for at least one
  // unit.
  const uint64_t address = AddItemPart(t, pieces, wholeOrNothing, unit, base, size, std::max(minimum, base + unit));
  if (address == 0) return 0;
  uint16_t newLength = 0;
  PinnedBlock pin;
  uint8_t* data = GetItem(t, true, address, newLength, pin);
  uint32_t at = 0;
  // AddItemPart was given no old bytes to keep, so the pieces without data are filled in here, at
  // their unchanged offsets.
  for (const TqrHeapPiece& p : pieces) {
    if (at >= newLength) break;
    const uint32_t n = std::min<uint32_t>(p.Length, newLength - at);
    if (!p.Data) std::memcpy(data + at, keep.data() + at, n);
    at += n;
  }
  pin.Release();
  // Freed last, when the new copy is complete, so an earlier failure does not cost the old item.
  FreeItem(t, image, segment);
  return address;
}

// The upper 32 bits of the address are the block and the lower 32 the segment: 0x0000000500000003
// is segment 3 of block 5. The returned pointer lies inside the pinned block, so it is valid only
// while pin is held.
uint8_t* TqrCachedHeapEngine::GetItem(TqrBaseTransaction* t, bool forWrite, uint64_t address, uint16_t& length,
                                      PinnedBlock& pin) {
  Begin(t);
  const auto block = static_cast<uint32_t>(address >> 32);
  const auto segment = static_cast<uint32_t>(address);
  pin = ReadHeapBlock(t, block, forWrite, qrHeapDataBlockSignature);
  try {
    return blockHeap_->GetSegment(pin.Image(), segment, length);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, block);
  }
}

// Freeing the last item makes OnBlockChanged release the whole block, so the caller must not touch
// the image afterwards.
void TqrCachedHeapEngine::FreeItem(TqrBaseTransaction* t, uint8_t* block, uint32_t segment) {
  Begin(t);
  try {
    blockHeap_->FreeSegment(block, segment);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, qrGetLE32(block + 4));
  }
}

// A null result is not an error: ResizeItem takes it as the sign to move the item to another
// place.
uint8_t* TqrCachedHeapEngine::ResizeItemInPlace(TqrBaseTransaction* t, uint8_t* block, uint32_t segment,
                                                uint32_t length) {
  Begin(t);
  try {
    return blockHeap_->ResizeSegment(block, length, segment);
  } catch (const EqrBaseException& e) {
    RaiseInBlock(e, qrGetLE32(block + 4));
  }
}

// --- verification -----------------------------------------------------------------------------

std::vector<std::string> TqrCachedHeapEngine::Verify(TqrBaseTransaction* t, const std::vector<uint32_t>& knownBlocks,
                                                     uint32_t* managementBlocks, bool allKnown) {
  std::vector<std::string> faults;
  auto fault = [&](std::string_view fmt, const FormatArgs& args) { faults.push_back(Format(fmt, args)); };
  // The check reads the blocks afresh and leaves the engine's own cache as
  // it was, stale or not.
  struct Saved {
    TqrCachedHeapEngine& e;
    std::vector<ManagementCache> cache = std::move(e.cache_);
    BlockPositions byBlock = std::move(e.byBlock_);
    std::set<std::pair<uint16_t, uint32_t>> byFree = std::move(e.byFree_);
    uint16_t firstWithRoom = e.firstWithRoom_;
    bool loaded = e.cacheLoaded_;
    TqrBaseTransaction* transaction = e.cacheTransaction_;
    uint64_t number = e.cacheNumber_, epoch = e.cacheEpoch_;
    ~Saved() {
      e.cache_ = std::move(cache);
      e.byBlock_ = std::move(byBlock);
      e.byFree_ = std::move(byFree);
      e.firstWithRoom_ = firstWithRoom;
      e.cacheLoaded_ = loaded;
      e.cacheTransaction_ = transaction;
      e.cacheNumber_ = number;
      e.cacheEpoch_ = epoch;
    }
  } saved{*this};
  // Moved-from containers have no defined content, so they are emptied before use.
  ClearCache();
  try {
    LoadCache(t);
  } catch (const EqrBaseException& e) {
    faults.push_back(e.what());
    return faults;
  }
  if (managementBlocks) *managementBlocks = static_cast<uint32_t>(cache_.size());
  for (size_t m = 0; m < cache_.size(); ++m) {
    // RemoveEntry frees empty blocks at the end of the chain, so one found there is a fault, while
    // an empty one further forward is normal.
    if (cache_[m].Entries.empty() && m + 1 == cache_.size())
      fault("management block %d is empty and last", {cache_[m].Block});
  }
  const std::set<uint32_t> known(knownBlocks.begin(), knownBlocks.end());
  std::vector<uint32_t> dataBlocks(known.begin(), known.end());
  byBlock_.ForEach([&](uint32_t block, Position) {
    if (known.count(block)) return;
    if (allKnown)
      fault("listed block %d is no data block of the heap", {block});
    else
      dataBlocks.push_back(block);
  });
  for (uint32_t block : dataBlocks) {
    PinnedBlock pin;
    try {
      pin = ReadHeapBlock(t, block, false, qrHeapDataBlockSignature);
    } catch (const EqrBaseException& e) {
      // One unreadable block is noted and skipped, so the others are still checked.
      faults.push_back(e.what());
      continue;
    }
    uint32_t free = 0;
    uint32_t live = 0;
    try {
      free = blockHeap_->GetFreeSpace(pin.Image());
      uint16_t length = 0;
      for (uint32_t k = 0; blockHeap_->NextSegment(pin.Image(), k, length);) ++live;
      // What a later change would meet when it compacts the block shows now.
      blockHeap_->CheckLayout(pin.Image());
    } catch (const EqrBaseException& e) {
      faults.push_back(Format("data block %d: %s", {block, std::string(e.what())}));
      continue;
    }
    if (live == 0) fault("data block %d holds no item", {block});
    const Position* listed = byBlock_.Find(block);
    if (!listed) {
      // The same threshold that OnBlockChanged applies: unlisted space of this size would never be
      // found by a search.
      if (free >= ListThreshold) fault("data block %d has %d bytes free but is not listed", {block, free});
    } else {
      const uint16_t recorded = cache_[listed->first].Entries[listed->second].second;
      if (recorded != free) fault("data block %d is listed with %d bytes free, holds %d", {block, recorded, free});
      if (free < ListThreshold) fault("data block %d is listed with only %d bytes free", {block, free});
    }
  }
  return faults;
}

}  // namespace qr
