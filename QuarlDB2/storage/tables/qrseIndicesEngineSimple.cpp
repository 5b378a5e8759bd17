/*
 * Keeps the bookkeeping of a set of indices in one header block per file: parallel arrays of key
 * lengths, key counts, roots and block counts, with the index number as the slot. A four-byte
 * section in the file header holds that block's number, or 0xFFFFFFFF until the first index of the
 * file is added. The engine creates, checks and shifts these entries, while header access objects
 * read and write single ones through a lazily pinned page. Cached block numbers and a page held
 * across several writes avoid repeated lookups, so changes to the layout must drop or outdate
 * them.
 */
#include "storage/tables/qrseIndicesEngineSimple.h"
#include "dictionary/dictionary_item.h"
#include "dictionary/index_descriptors.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/registration_count.h"
#include "storage/block_access.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <atomic>
#include <cstring>

namespace qr {

namespace {

constexpr const char* kIndicesModule = "qrseIndicesEngineSimple";
constexpr uint32_t kArrays[] = {qrIndexHeaderKeyLengths, qrIndexHeaderKeyCounts, qrIndexHeaderRoots,
                                qrIndexHeaderBlockCounts};

// Moved by every new index header block, before its number is stored: a
// header block number kept from before is stale once this differs.
std::atomic<uint64_t> indexHeaderMoves{0};

[[noreturn]] void RaiseCorruptHeader() { throw EqrSimpleIndicesEngineException(qrErrCorruptHeader); }

// Header pages are pinned and changed through the block transaction, so an index transaction
// without one fails the check here.
TqrBaseTransaction* BlockTransactionOf(IqrIndexTransaction& t) {
  TqrBaseTransaction* bt = t.BlockTransaction();
  QR_CHECK(bt != nullptr, kIndicesModule);
  return bt;
}

// Key lengths take two bytes and the other arrays four, so slot 3 starts at byte 6 of the first
// array and at byte 12 of the others.
uint32_t EntrySize(uint32_t array) { return array == qrIndexHeaderKeyLengths ? 2 : 4; }

// Moves entries n + 1 .. 255 of every array down by one and clears 255.
void ShiftDown(uint8_t* image, uint32_t n) {
  for (uint32_t array : kArrays) {
    const uint32_t size = EntrySize(array);
    uint8_t* base = image + array;
    // Removing slot 254 moves a single entry, 255 to 254. For slot 255 nothing lies behind it, and
    // only the clearing below runs.
    if (n < qrIndexHeaderEntries - 1)
      std::memmove(base + n * size, base + (n + 1) * size, (qrIndexHeaderEntries - 1 - n) * size);
    // The vacated last slot gets the same values as in a new header block: root 0xFFFFFFFF,
    // everything else zero.
    uint8_t* last = base + (qrIndexHeaderEntries - 1) * size;
    if (array == qrIndexHeaderRoots)
      qrPutLE32(last, 0xFFFFFFFFu);
    else
      std::memset(last, 0, size);
  }
}

}  // namespace

// Allocates and clears a header block, then stores its number in the file header section at
// sectionOffset. The header must be open for writing under the same transaction.
uint32_t qrCreateIndexHeaderBlock(TqrBaseTransaction* transaction, TqrBaseFileHeaderAccess& header,
                                  uint32_t sectionOffset, int32_t ownerId) {
  indexHeaderMoves.fetch_add(1, std::memory_order_acq_rel);
  // The roots kept from the old header block are stale as well.
  qrNoteIndexHeaderWrite(*header.File);
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(transaction, ownerId, token);
  PinnedBlock pin(image, token);
  // The allocated image carries its own block number at offset 4.
  const uint32_t block = qrGetLE32(image + 4);
  qrPutLE32(image, qrIndexBlockSignature);
  std::memset(image + 36, 0, 4);
  // Each length is the distance to the next array, so the arrays must stay in this order without
  // gaps that matter. The last one has no successor and is sized by its entry count.
  std::memset(image + qrIndexHeaderKeyLengths, 0, qrIndexHeaderKeyCounts - qrIndexHeaderKeyLengths);
  std::memset(image + qrIndexHeaderKeyCounts, 0, qrIndexHeaderRoots - qrIndexHeaderKeyCounts);
  std::memset(image + qrIndexHeaderRoots, 0xFF, qrIndexHeaderBlockCounts - qrIndexHeaderRoots);
  std::memset(image + qrIndexHeaderBlockCounts, 0, qrIndexHeaderEntries * 4);
  qrPutLE32(header.HeaderImage + sectionOffset, block);
  return block;
}

// ---- engine ---------------------------------------------------------------------------

void TqrSimpleIndicesEngine::Create(TqrBaseIndicesDescriptor& descriptor, IqrIndexTransaction* t,
                                    std::vector<TqrBlockAccess*> blockAccesses) {
  // With a transaction the indices are created, without one they already exist and are only
  // checked.
  if (t) {
    TqrBaseTransaction* bt = BlockTransactionOf(*t);
    for (TqrBlockAccess* access : blockAccesses) {
      qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(bt, true);
      const uint32_t offset = header->GetSection(descriptor.GetSectionName(), 4, true, AllowExistingSections);
      // Written even if the section existed before, so that IndexAdded sees no header block and
      // allocates a fresh one.
      qrPutLE32(header->HeaderImage + offset, 0xFFFFFFFFu);
    }
  }
  TqrBaseIndicesEngine::Create(descriptor, t, std::move(blockAccesses));
  if (t) {
    for (int32_t i = 0; i < GetIndexCount(); ++i) IndexAdded(*t, i);
  } else {
    CheckOpened();
  }
}

// Rebuilds the section offsets in index order and compares each stored key length with that of the
// index's key engine. A mismatch means the descriptor does not fit the file and is raised as a
// corrupt header.
void TqrSimpleIndicesEngine::CheckOpened() {
  sectionOffsets_.clear();
  headerBlocks_.clear();
  for (int32_t i = 0; i < GetIndexCount(); ++i) {
    TqrBaseIndexEngine* index = GetIndexEngine(i);
    TqrBlockAccess* access = index->BlockAccess();
    QR_CHECK(access != nullptr, kIndicesModule);
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(nullptr, false);
    const uint32_t offset = header->GetSection(Descriptor().GetSectionName(), 4, false, true);
    sectionOffsets_.push_back(static_cast<uint16_t>(offset));
    const uint32_t block = qrGetLE32(header->HeaderImage + offset);
    // An index that already exists must have a header block, so the unset value is an error here,
    // while IndexAdded takes it as the cue to create one.
    if (block == 0xFFFFFFFFu) RaiseCorruptHeader();
    PinnedBlock pin = qrReadIndexBlock(nullptr, *access, OwnerId(), block, false);
    if (qrGetLE16(pin.Image() + qrIndexHeaderKeyLengths + 2 * static_cast<uint32_t>(i)) !=
        index->KeyEngine().KeyLength())
      RaiseCorruptHeader();
  }
}

// Fills slot number in the header block of the index's file. The first index of a file creates the
// block, later ones share it. The file header section must exist already.
void TqrSimpleIndicesEngine::IndexAdded(IqrIndexTransaction& t, int32_t number) {
  TqrBaseTransaction* bt = BlockTransactionOf(t);
  TqrBaseIndexEngine* index = GetIndexEngine(number);
  TqrBlockAccess* access = index->BlockAccess();
  QR_CHECK(access != nullptr && number < static_cast<int32_t>(qrIndexHeaderEntries), kIndicesModule);
  headerBlocks_.clear();  // a file may get its header block now
  qrNoteIndexHeaderWrite(*access->File);
  qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(bt, true);
  const uint32_t offset = header->GetSection(Descriptor().GetSectionName(), 4, false, true);
  if (sectionOffsets_.size() <= static_cast<size_t>(number)) sectionOffsets_.resize(static_cast<size_t>(number) + 1);
  sectionOffsets_[static_cast<size_t>(number)] = static_cast<uint16_t>(offset);
  uint32_t block = qrGetLE32(header->HeaderImage + offset);
  if (block == 0xFFFFFFFFu) block = qrCreateIndexHeaderBlock(bt, *header, offset, OwnerId());
  PinnedBlock pin = qrReadIndexBlock(bt, *access, OwnerId(), block, true);
  const uint32_t n = static_cast<uint32_t>(number);
  // The slot starts with no keys, no blocks and root 0xFFFFFFFF, whatever it held before.
  qrPutLE16(pin.Image() + qrIndexHeaderKeyLengths + 2 * n, index->KeyEngine().KeyLength());
  qrPutLE32(pin.Image() + qrIndexHeaderKeyCounts + 4 * n, 0);
  qrPutLE32(pin.Image() + qrIndexHeaderRoots + 4 * n, 0xFFFFFFFFu);
  qrPutLE32(pin.Image() + qrIndexHeaderBlockCounts + 4 * n, 0);
}

// Index numbers run across all files, so slot number is closed up in every file's header block,
// even where the index itself lies elsewhere. After removing 2, the former index 3 is found in
// slot 2 everywhere. The in-memory offsets are left to IndexForgotten.
void TqrSimpleIndicesEngine::IndexRemoved(IqrIndexTransaction& t, int32_t number) {
  TqrBaseTransaction* bt = BlockTransactionOf(t);
  headerBlocks_.clear();  // the numbers of the later indices move down
  // Every copy of the indices' pages and roots is stale, in whichever file.
  auto stale = [](TqrBlockAccess* access) {
    if (!access || !access->File) return;
    qrNoteIndexPageWrite(*access->File, true);
    qrNoteIndexHeaderWrite(*access->File);
  };
  for (int32_t f = 0; f < GetBlockAccessCount(); ++f) stale(GetBlockAccess(f));
  for (int32_t i = 0; i < GetIndexCount(); ++i) stale(GetIndexEngine(i)->BlockAccess());
  for (int32_t f = 0; f < GetBlockAccessCount(); ++f) {
    TqrBlockAccess* access = GetBlockAccess(f);
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(bt, true);
    uint32_t offset;
    try {
      offset = header->GetSection(Descriptor().GetSectionName(), 4, false, true);
    } catch (const EqrBaseFileHeaderAccessException&) {
      continue;  // a file without indices
    }
    const uint32_t block = qrGetLE32(header->HeaderImage + offset);
    // The section is there but no index has been added to this file, so there are no slots to
    // shift.
    if (block == 0xFFFFFFFFu) continue;
    PinnedBlock pin = qrReadIndexBlock(bt, *access, OwnerId(), block, true);
    ShiftDown(pin.Image(), static_cast<uint32_t>(number));
  }
}

// Erasing the offset moves those of later indices down by one, matching the shift IndexRemoved
// makes in the header blocks. A number without a stored offset is ignored.
void TqrSimpleIndicesEngine::IndexForgotten(int32_t number) {
  headerBlocks_.clear();
  if (static_cast<size_t>(number) < sectionOffsets_.size()) sectionOffsets_.erase(sectionOffsets_.begin() + number);
}

// Returns the number of the header block for the access's index, from the cache if transaction,
// transaction number, undo epoch, commit count and move counter all still match. Without a
// transaction the file header is read each time.
uint32_t TqrSimpleIndicesEngine::HeaderBlock(TqrBaseIndexHeaderAccess& access) {
  const auto n = static_cast<size_t>(access.IndexNumber);
  QR_CHECK(n < sectionOffsets_.size(), kIndicesModule);
  TqrBaseTransaction* t = access.Transaction;
  if (headerBlocks_.size() < sectionOffsets_.size()) headerBlocks_.resize(sectionOffsets_.size());
  HeaderBlockCache& c = headerBlocks_[n];
  uint64_t commits = 0;
  // Loaded before the file header is read: a block created in between leaves the cached entry with
  // an old counter, so it fails the next comparison instead of passing as current.
  const uint64_t moves = indexHeaderMoves.load(std::memory_order_acquire);
  if (t) {
    commits = t->BufferManager->CommitCount();
    if (c.Transaction == t && c.TransactionNumber == t->TransactionNumber && c.UndoEpoch == t->UndoEpoch &&
        c.Commits == commits && c.Moves == moves)
      return c.Block;
  }
  // Invalidated first, so that an exception from the reads below leaves no entry that could match.
  c.Transaction = nullptr;
  const uint32_t block = qrGetLE32(access.GetFileHeader().HeaderImage + sectionOffsets_[n]);
  if (block == 0xFFFFFFFFu) RaiseCorruptHeader();
  if (t) c = HeaderBlockCache{t, t->TransactionNumber, t->UndoEpoch, commits, moves, block};
  return block;
}

TqrBaseIndexHeaderAccess* TqrSimpleIndicesEngine::NewHeaderAccess() { return create<TqrSimpleIndicesHeaderAccess>(); }

// ---- header access ---------------------------------------------------------------------

void TqrSimpleIndicesEngine::HoldHeaderPages(bool on) noexcept {
  if (on) {
    ++held_.Depth;
    return;
  }
  if (held_.Depth > 0 && --held_.Depth == 0) held_ = HeldHeader{};
}

// Under a hold, the first call pins the block for writing and later calls for the same
// transaction, file and block share that image. Only one page is held at a time, so a request for
// another gets nullptr and the caller pins its own.
uint8_t* TqrSimpleIndicesEngine::HeldHeaderImage(TqrBaseTransaction* t, TqrBlockAccess& access, uint32_t block) {
  if (held_.Depth == 0 || !t) return nullptr;
  if (held_.Pin) {
    if (held_.Transaction == t && held_.File == access.File && held_.Block == block) return held_.Pin.Image();
    return nullptr;
  }
  PinnedBlock pin = qrReadIndexBlock(t, access, OwnerId(), block, true);
  held_.Transaction = t;
  held_.File = access.File;
  held_.Block = block;
  held_.Pin = std::move(pin);
  return held_.Pin.Image();
}

void TqrSimpleIndicesHeaderAccess::BeforeDestruction() {
  // A borrowed image belongs to the engine's held pin, and releasing it here would give up a pin
  // this object does not own.
  if (!borrowed_) token_.ReleaseImage(image_);
  image_ = nullptr;
  borrowed_ = false;
  TqrBaseIndexHeaderAccess::BeforeDestruction();
}

void TqrSimpleIndicesHeaderAccess::Reset() {
  if (!borrowed_) token_.ReleaseImage(image_);
  image_ = nullptr;
  borrowed_ = false;
  TqrBaseIndexHeaderAccess::Reset();
}

// Pins the header page on first use and keeps it until Reset or destruction. A borrowed image
// lasts only as long as the engine's hold, so it must not be used after the outermost hold ends.
uint8_t* TqrSimpleIndicesHeaderAccess::Image() {
  if (image_) return image_;
  QR_CHECK(IndexNumber >= 0 && IndexNumber < static_cast<int32_t>(qrIndexHeaderEntries), kIndicesModule);
  auto& engine = static_cast<TqrSimpleIndicesEngine&>(IndexEngine->IndicesEngine());
  const auto& offsets = engine.SectionOffsets();
  QR_CHECK(static_cast<size_t>(IndexNumber) < offsets.size(), kIndicesModule);
  const uint32_t block = engine.HeaderBlock(*this);
  // The held page is pinned for writing, so read accesses go past it and take their own pin.
  if (ForWrite) {
    if (uint8_t* held = engine.HeldHeaderImage(Transaction, *IndexEngine->BlockAccess(), block)) {
      image_ = held;
      borrowed_ = true;
      return image_;
    }
  }
  PinnedBlock pin = qrReadIndexBlock(Transaction, *IndexEngine->BlockAccess(), engine.OwnerId(), block, ForWrite);
  // Detaching passes the release duty to token_, otherwise the page would be released when pin
  // leaves scope.
  image_ = pin.Detach(token_);
  return image_;
}

// Works for the four-byte arrays only, not for key lengths. Index 5 is read at array + 20, and an
// unset root of 0xFFFFFFFF comes back as -1.
int32_t TqrSimpleIndicesHeaderAccess::Get(uint32_t array) {
  return static_cast<int32_t>(qrGetLE32(Image() + array + 4 * static_cast<uint32_t>(IndexNumber)));
}

void TqrSimpleIndicesHeaderAccess::Set(uint32_t array, int32_t value) {
  QR_CHECK(ForWrite, kIndicesModule);
  // Roots remembered from this file's header become stale with any entry written, not just with a
  // new root.
  qrNoteIndexHeaderWrite(*IndexEngine->BlockAccess()->File);
  qrPutLE32(Image() + array + 4 * static_cast<uint32_t>(IndexNumber), static_cast<uint32_t>(value));
}

// Read from the block itself rather than from a slot, so all indices sharing the header block get
// the same value.
uint64_t TqrSimpleIndicesHeaderAccess::GetLastTransaction() { return qrGetLE64(Image() + 8); }

// ---- registration ------------------------------------------------------------------------

namespace {
RegistrationCount indicesRegistrations;
}

void qrRegisterIndexEngines() {
  indicesRegistrations.Start([] {
    qrRegistryAdd(*TqrBaseIndicesEngine::GetRegistry(), qrDefaultEngineName, TqrSimpleIndicesEngine::StaticClass());
    qrRegisterBstarTreeIndexEngine();
  });
}

void qrUnregisterIndexEngines() {
  // Undoes the registrations in the reverse of the order in which they were made.
  indicesRegistrations.Stop([] {
    qrUnregisterBstarTreeIndexEngine();
    qrRegistryRemoveClass(*TqrBaseIndicesEngine::GetRegistry(), TqrSimpleIndicesEngine::StaticClass());
  });
}

}  // namespace qr
